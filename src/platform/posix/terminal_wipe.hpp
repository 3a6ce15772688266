// The progress line's wipe, as the signal handler makes it. Internal to
// src/platform/posix/.
#pragma once

namespace keldro::platform {

// Wipes the progress line shown, if any, with one write of the buffer made
// ready when it was drawn; `from_terminal` (the key, not kill(1), sent
// `signal_number`): puts the terminal's echo of Ctrl+C or Ctrl+\ back,
// which the wipe covered. Async-signal-safe.
void wipe_progress_on_signal(int signal_number, bool from_terminal);

}  // namespace keldro::platform
