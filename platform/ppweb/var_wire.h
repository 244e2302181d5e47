#ifndef PPWEB_VAR_WIRE_H_
#define PPWEB_VAR_WIRE_H_

// Vars as bytes, between the module and its page (host/web/var_wire.mjs is
// the page's end). A value is a tag byte and its body, little endian:
//   0 undefined, 1 null, 2 false, 3 true,
//   4 int32 (4 bytes), 5 double (8 bytes),
//   6 string (u32 length, UTF-8 bytes),
//   7 array (u32 count, values),
//   8 dictionary (u32 count, then per entry: u32 length, UTF-8 key, value),
//   9 resource (i32 id; the page sees {"$resource": id}).
// Any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ppapi/cpp/var.h"

namespace pp {
namespace web {

std::vector<uint8_t> EncodeVar(const Var& var);

// False when |data| is not one whole value (nothing is trusted).
bool DecodeVar(const uint8_t* data, size_t size, Var* var);

}  // namespace web
}  // namespace pp

#endif  // PPWEB_VAR_WIRE_H_
