// Reading a file front to back in large blocks into buffers the program
// owns, ahead of its user in a thread of its own where one can be started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/files.hpp"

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

// Answers the one question a BlockReader asks while its thread reads ahead
// of a file that can be positioned: does the thread still pay? It is asked
// at each block handed out but the first of a run (the thread has only just
// been started then), and told whether the thread had at least begun that
// block. When it had not, the caller read the block itself: the thread was
// kept from running, most often by another busy program (on an idle
// processor it is ahead, or in the middle of the very block needed). Told
// no, the BlockReader reads on in the caller's thread, as on one
// processor, and tries a thread again blocks_before_retry() blocks later,
// twice as many after each no. A pipe's blocks are read by the thread
// alone: it is not asked. A policy lasts as long as its BlockReader, over
// all its runs.
class ReadAheadPolicy {
 public:
  virtual ~ReadAheadPolicy() = default;
  // @return whether the thread should go on reading ahead, after a block
  // that the thread had begun (`thread_had_begun`), or the caller read.
  virtual bool go_on(bool thread_had_begun) = 0;
  // @return how many blocks the caller reads alone after a no before a
  // thread is tried again (twice as many after each further no; 0 counts
  // as 1, and a count past the largest file means never).
  virtual std::uint64_t blocks_before_retry() const { return 1024; }
};

// The rule a BlockReader follows unless given another: the thread goes on
// until the caller has read `limit` of the last `window` blocks itself.
// Measured on a 2-core machine with a cached 1 GiB log (1,024 blocks): on
// an idle machine the caller read 0 to 2 of them itself in most runs, in
// short bursts (the thread waking late) in some, and in runs of about 40
// where something else held the second processor a few milliseconds;
// beside a program that keeps one core busy it read 180 to 410, in runs of
// 39 to 53, and the rule gives way within the first 35 blocks. On a
// virtual machine, where an idle processor can take a millisecond or more
// to wake, the rule still gave way in about a third of the idle runs: the
// thread tried again later is what keeps that cheap. (From
// an uncached log the caller read a third of them too, as the thread wakes
// late beside the disk: the kernel's own read-ahead then keeps one thread
// as fast. Under a CPU quota both threads stop at once, and the caller
// reads almost none: the quota is read from the start instead.)
class GiveWayWhenOutrun final : public ReadAheadPolicy {
 public:
  static constexpr unsigned window = 16;
  static constexpr unsigned limit = 8;
  // @return false at the hand-over at which `limit` of the last `window`
  // blocks were read by the caller; then counts afresh.
  bool go_on(bool thread_had_begun) override;

 private:
  std::uint32_t read_by_caller_ = 0;  // the last `window` blocks, newest in bit 0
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
// own thread reads each block when it is asked for. When the caller finds
// the thread has not begun the block it needs, it reads that block itself;
// where its ReadAheadPolicy then says the thread no longer pays, the next
// blocks are read in the caller's thread, as on one processor, until a
// thread is tried again (see ReadAheadPolicy).
//
// Memory: buffer_count blocks with a thread, one without. Move-only.
class BlockReader {
 public:
  static constexpr std::size_t block_size = std::size_t{1} << 20;
  static constexpr std::size_t buffer_count = 3;

  enum class Mode { same_thread, read_ahead };

  // Reads `file` from offset 0; nothing is read before the first next().
  // `policy` decides whether a thread reading ahead goes on (null: a
  // GiveWayWhenOutrun of its own).
  BlockReader(platform::InputFile file, Mode mode,
              std::unique_ptr<ReadAheadPolicy> policy = nullptr);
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
