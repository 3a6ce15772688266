// The drop target, KELDRO-DROP.EXE: converts every log dropped on it in
// Explorer (or named to it), one after another, and keeps its window open
// until a key is pressed, so that the summaries can be read.
#pragma once

#include <string>
#include <vector>

namespace keldro {

// What the drop target prints after the last log, before it waits.
inline constexpr const char* drop_prompt = "Press any key to close this window . . .\n";

// Runs the drop target on `args` (program path first, as main's argv). Each
// name: prints it on a line of its own, converts it and prints the
// conversion's report, then an empty line. No name: prints the banner and how
// to use the drop target. Then prints drop_prompt and waits for a key
// (platform::wait_for_key).
// @return the exit status, always 0; failures are reported only as messages.
int run_drop(const std::vector<std::string>& args);

}  // namespace keldro
