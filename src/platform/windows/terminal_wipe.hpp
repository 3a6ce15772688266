// The progress line's last wipe, as the console's control handler makes it.
// Internal to src/platform/windows/.
#pragma once

namespace keldro::platform {

// Wipes the progress line shown, if any, under the lock it is drawn under,
// and draws none after: the main thread goes on until the process ends, a
// moment later, and must not draw the line again meanwhile.
void wipe_progress_for_good();

}  // namespace keldro::platform
