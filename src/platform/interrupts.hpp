// Keeping Ctrl+C and the polite kills to the main thread, which alone may
// act on them (they end the run and tidy its CSV up).
#pragma once

namespace keldro::platform {

// Holds Ctrl+C and the polite kills (SIGINT, SIGTERM, SIGHUP, SIGQUIT) back
// in the calling thread for its lifetime; they arrive when it ends. A thread
// started meanwhile starts with them held, for good: start every thread
// under one, so that only the main thread ever handles them. Nothing on
// Windows (console events come on a thread of their own) or in the browser.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  // The signal mask before (a sigset_t; unused where there are no signals).
  [[maybe_unused]] alignas(16) unsigned char saved_[128];
};

}  // namespace keldro::platform
