// The command-line front end: checks the arguments and hands the one name
// to the conversion.
#pragma once

#include <string>
#include <vector>

namespace keldro {

inline constexpr const char* version_text = "1.00";

// Runs the program on `args` (program path first, as main's argv). No name:
// prints the banner and usage. More than one: refuses them. One: converts it.
// @return the exit status, always 0; failures are reported only as messages.
int run_cli(const std::vector<std::string>& args);

}  // namespace keldro
