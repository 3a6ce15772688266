// The command-line front end: checks the arguments and hands the one name
// to the conversion; and what it shares with the drop target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "platform/process.hpp"
#include "progress_line.hpp"

namespace keldro {

// The version in the banner, "1.00" for 1.0.0: given by the build, from the
// one version number in CMakeLists.txt.
inline constexpr const char* version_text = KELDRO_VERSION_TEXT;

// @return the banner line both programs open with when given no log, LF
// included.
inline std::string banner() {
  return std::string("Zelmar KVL data --> Plumora CSV data conversion  Ver") + version_text + "\n";
}

// Runs the conversion of the log `name`, with a progress line on a
// terminal's standard error while it is long, and prints its report: the
// messages are the only outcome the caller sees.
inline void convert_log(std::string_view name) {
  ProgressLine progress;
  const RunReport report = run_conversion(name, &progress);
  progress.finish();
  platform::write_console(report_text(report));
}

// Runs the program on `args` (program path first, as main's argv). No name:
// prints the banner and usage. More than one: refuses them. One: converts it.
// @return the exit status, always 0; failures are reported only as messages.
int run_cli(const std::vector<std::string>& args);

}  // namespace keldro
