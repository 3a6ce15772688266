// The browser front end: what the page's worker calls in the WebAssembly
// module. Like the command line it only hands a name to the conversion and
// passes on its report; the worker has laid the log out under the name the
// conversion derives from it (web/keldro.js).
#include <emscripten/bind.h>

#include <string>

#include "convert.hpp"

namespace keldro {
namespace {

// What the page shows for one log: the console text and whether a CSV was
// made in full.
struct WebReport {
  std::string text;  // the two summary lines, or the message that says what failed
  bool converted;    // the scan reached the end of the log and the CSV is whole
};

// @return the name the conversion derives from `typed` with `extension`
// ("KVL" or "CSV"), or "" when it refuses the name (too long).
std::string derived_name(const std::string& typed, const std::string& extension) {
  return derive_name(typed, extension).value_or(std::string());
}

// Converts the log named by `typed`, as the program run on that name would.
WebReport convert(const std::string& typed) {
  const RunReport report = run_conversion(typed);
  return {report_text(report), report.status == RunStatus::done};
}

}  // namespace
}  // namespace keldro

EMSCRIPTEN_BINDINGS(keldro) {
  emscripten::value_object<keldro::WebReport>("WebReport")
      .field("text", &keldro::WebReport::text)
      .field("converted", &keldro::WebReport::converted);
  emscripten::function("derivedName", &keldro::derived_name);
  emscripten::function("convert", &keldro::convert);
}
