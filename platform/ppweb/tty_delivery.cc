#include "ppplatform/tty.h"

namespace pp {
namespace platform {

// The web terminal (platform/nacl_io/web) calls its output handler on the
// writing thread: what was written reached the page's queue already.
void WaitForTtyDelivery() {}

}  // namespace platform
}  // namespace pp
