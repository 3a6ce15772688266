// Reading a file front to back in large blocks into buffers the program
// owns, ahead of its user in a thread of its own where one can be started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform.hpp"

namespace keldro {

// What comes after the bytes of a block.
enum class BlockEnd : unsigned char {
  more,         // the block is full; the file goes on in the next block
  end_of_file,  // the file ended there (a file still growing may hold more later)
  read_error,   // reading failed there
  cut_short,    // the file ended before the size it had at open: another
                // program cut it while it was read
};

// Bytes of the file from `start` on, and what follows them. The data stays
// valid until the next call of BlockReader::next, restart_at or read_on.
struct Block {
  const unsigned char* data = nullptr;
  std::uint64_t start = 0;  // file offset of data[0], a multiple of block_size
  std::size_t size = 0;     // bytes held: block_size when end is more
  BlockEnd end = BlockEnd::more;
};

// Tells, from looks at how long the caller and the reader thread have
// waited to run, whether another busy program shares the processors: then
// two threads cost more processor time than they save. Each look gives
// totals since the threads started; what counts is how much they grew
// between looks far enough apart to mean something.
class BusyWatch {
 public:
  // Both threads' waits to run added up (ns; -1 where the system does not
  // tell) and when they were read (ns on a steady clock).
  struct Look {
    std::int64_t waited_ns;
    std::int64_t at_ns;
  };
  // Spans shorter than this say more of one wake-up than of the machine.
  static constexpr std::int64_t min_span_ns = 5'000'000;
  // Busy where the waits grew by more than busy_num / busy_den of a span
  // over spans_in_a_row spans in a row. Measured on an idle 2-core machine,
  // the waits come to under 5 % of most 5 ms spans, but to 60 % or more of
  // one now and then (the thread's start, the system's own work); beside a
  // program that keeps one processor busy, to 40 % to 140 % of each.
  static constexpr std::int64_t busy_num = 1;
  static constexpr std::int64_t busy_den = 3;
  static constexpr unsigned spans_in_a_row = 3;

  // Takes one look. A look less than min_span_ns after the last one
  // counted waits for the next; one whose wait is unknown starts afresh.
  // @return whether the processors have been found busy (once found, they
  // stay so).
  bool look(Look now);

  // @return whether the processors have been found busy.
  bool busy() const { return busy_; }

  // @return the look the block reader takes: the calling thread's wait to
  // run and that of thread `other` (a platform::this_thread_id() of this
  // process; -1 for one not begun yet, which has waited nothing it could
  // tell) added up, and the time (platform::wait_clock_ns()). The wait is
  // -1 where the system does not tell.
  static Look look_at_threads(std::int64_t other);

 private:
  Look last_{-1, 0};
  unsigned in_a_row_ = 0;
  bool busy_ = false;
};

// Hands out a file's blocks in file order. Every block is read with the same
// boundaries and the same calls whether or not a thread reads ahead, so the
// same file gives the same blocks, outcomes included, either way.
//
// With Mode::read_ahead a thread fills up to `buffer_count` - 1 blocks past
// the one in use while the caller works on it. The thread stops after a
// block that is not full (end of file, read error, cut) and starts again
// when the caller asks past it. When no thread can be started, or the
// program is built without threads (KELDRO_READER_THREAD off), the caller's
// own thread reads each block when it is asked for. Where the system keeps
// the two threads waiting to run (another busy program shares the
// processors: two threads then cost more processor time than they save;
// Linux tells it), the rest of a file that can be positioned is read in
// the caller's thread, as on one processor.
//
// Memory: buffer_count blocks with a thread, one without. Move-only.
class BlockReader {
 public:
  static constexpr std::size_t block_size = std::size_t{1} << 20;
  static constexpr std::size_t buffer_count = 3;

  enum class Mode { same_thread, read_ahead };

  // Reads `file` from offset 0; nothing is read before the first next().
  BlockReader(platform::InputFile file, Mode mode);
  ~BlockReader();
  BlockReader(BlockReader&&) noexcept;
  BlockReader& operator=(BlockReader&&) noexcept;
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Gives up the block returned before and returns the one after it (the
  // first: the one at offset 0, or where restart_at put the reading).
  // After a block that was not full, first reads on into it (a file still
  // growing may have more); if it is still not full, returns it again:
  // nothing lies past the end of a file, a read error or a cut.
  Block next();

  // For a file that can be positioned: the next block returned starts at
  // `offset`, a multiple of block_size. Blocks read ahead are dropped.
  void restart_at(std::uint64_t offset);

  // When the block returned last ended at end_of_file, reads on into it
  // from where it ended: the file may have grown since. @return that block,
  // as long as it now is (unchanged when it ended otherwise).
  Block read_on();

  // @return whether a thread is reading ahead now (for tests).
  bool reading_ahead() const;

  // Makes the next next() act as if the processors had been found busy:
  // the thread stops and the caller reads on alone (for tests).
  void find_processors_busy_for_test();

  // How the caller looks at the threads' waits to run, given the reader
  // thread's platform::this_thread_id() (-1 before it has begun). By
  // default the system's counts of both threads and a steady clock; tests
  // give their own. Set before the first next().
  using LookAtProcessors = BusyWatch::Look (*)(std::int64_t reader_thread);
  void look_at_processors_for_test(LookAtProcessors look);

  const platform::InputFile& file() const;

  // The file, the buffers and the state the reader thread shares with the
  // caller (defined with the code).
  struct Shared;

 private:
  // Whether a thread blocked in a read of a pipe may be left to finish it
  // on its own, rather than waited for: only when the caller is done.
  enum class Leaving { forbidden, allowed };
  void stop_thread(Leaving leaving);
  Block read_in_this_thread();

  std::shared_ptr<Shared> shared_;  // the reader thread holds it too
  Mode mode_;
  Block held_;          // the block returned last
  std::size_t held_buffer_ = 0;
};

}  // namespace keldro
