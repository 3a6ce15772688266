// File names on Windows: counted in UTF-16 units, found whatever their
// letter case, and a drive's current folder.
#include "platform/files.hpp"
#include "platform/unfinished_name.hpp"
#include "platform/windows/native.hpp"

namespace keldro::platform {

std::size_t name_units(std::string_view utf8_name) { return utf16_from_wtf8(utf8_name).size(); }

// Windows file names ignore case: trip.kvl is trip.KVL already.
std::string with_extension_case_found(std::string_view utf8_name) {
  return std::string(utf8_name);
}

std::size_t own_name_start(std::string_view utf8_name) {
  const std::size_t after_folder = utf8_name.find_last_of("\\/") + 1;  // 0 without a folder
  // "D:trip.CSV" is in drive D's current folder, not in this one.
  if (after_folder == 0 && utf8_name.size() >= 2 && utf8_name[1] == ':') return 2;
  return after_folder;
}

}  // namespace keldro::platform
