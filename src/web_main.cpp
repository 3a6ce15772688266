// The browser front end: what the page's worker calls in the WebAssembly
// module. Like the command line it only hands a name to the conversion and
// passes on its report; the worker has laid the log out under the name the
// conversion derives from it (web/keldro.js).
#include <emscripten.h>
#include <emscripten/bind.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "convert.hpp"

namespace keldro {
namespace {

// @return the name the conversion derives from `typed` with `extension`
// ("KVL" or "CSV"), or "" when it refuses the name (too long).
std::string derived_name(const std::string& typed, const std::string& extension) {
  return derive_name(typed, extension).value_or(std::string());
}

}  // namespace
}  // namespace keldro

// Converts the log named by `typed` (UTF-8), as the program run on that name
// would. Its reads of the log wait for the browser, so the page calls it
// through Asyncify (ccall with async), which embind's calls cannot do.
// @return a string from malloc, the caller's to free: '1' when the scan
// reached the end of the log and the CSV is whole, else '0', then the
// console text (the two summary lines, or the message that says what
// failed); null when out of memory.
extern "C" EMSCRIPTEN_KEEPALIVE char* keldro_convert(const char* typed) {
  const keldro::RunReport report = keldro::run_conversion(typed);
  const std::string text = keldro::report_text(report);
  auto* out = static_cast<char*>(std::malloc(text.size() + 2));
  if (out == nullptr) return nullptr;
  out[0] = report.status == keldro::RunStatus::done ? '1' : '0';
  std::memcpy(out + 1, text.c_str(), text.size() + 1);
  return out;
}

EMSCRIPTEN_BINDINGS(keldro) {
  emscripten::function("derivedName", &keldro::derived_name);
}
