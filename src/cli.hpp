// The command-line front end: checks the arguments and hands the one name
// to the conversion.
#pragma once

#include <string>
#include <vector>

namespace keldro {

// The version in the banner, "1.00" for 1.0.0: given by the build, from the
// one version number in CMakeLists.txt.
inline constexpr const char* version_text = KELDRO_VERSION_TEXT;

// Runs the program on `args` (program path first, as main's argv). No name:
// prints the banner and usage. More than one: refuses them. One: converts it.
// @return the exit status, always 0; failures are reported only as messages.
int run_cli(const std::vector<std::string>& args);

}  // namespace keldro
