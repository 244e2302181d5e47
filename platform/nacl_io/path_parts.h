#ifndef NACL_IO_PATH_PARTS_H_
#define NACL_IO_PATH_PARTS_H_

// Text helpers shared by the Linux and the web file layers. Any thread.

#include <string>
#include <vector>

namespace nacl_io_paths {

// The non-empty pieces of |text| between |separator|s ("//a/b/" -> a, b).
inline std::vector<std::string> SplitParts(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The file system type that mount data names ("type=TEMPORARY,
// expected_size=1048576" -> "TEMPORARY"); "PERSISTENT" when it names none.
inline std::string MountTypeOption(const char* data) {
  std::string name = "PERSISTENT";
  for (const auto& option : SplitParts(data ? data : "", ',')) {
    if (option.compare(0, 5, "type=") == 0) name = option.substr(5);
  }
  return name;
}

}  // namespace nacl_io_paths

#endif  // NACL_IO_PATH_PARTS_H_
