#include "block_reader.hpp"

#include <utility>

#if KELDRO_READER_THREAD
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupts.hpp"
#endif

namespace keldro {

// What the caller and the reader thread share. It lives on the heap, owned
// by both, so that a BlockReader can be moved while its thread runs, and so
// that a thread left blocked in a read of a pipe (see stop_thread) frees it
// when that read returns.
struct BlockReader::Shared {
  explicit Shared(platform::InputFile f)
      : file(std::move(f)), size_at_open(file.size()), positionable(file.positionable()) {}

  unsigned char* buffer(std::size_t i) { return memory.get() + i * block_size; }

  platform::InputFile file;
  const std::uint64_t size_at_open;
  const bool positionable;
  // Left uninitialised: the reads fill what is used, and zeroing megabytes
  // to read one record of a small log would cost more than the rest.
  std::unique_ptr<unsigned char[]> memory;
  std::size_t buffers = 0;
  std::uint64_t next_start = 0;  // where the next block read starts

#if KELDRO_READER_THREAD
  // A run reads blocks from run_start on, block p of the run into buffer
  // p % buffer_count, until a block that is not full, or a stop. Whichever
  // side gets to a block first reads it: the thread ahead of the caller,
  // or, for a file that can be positioned, the caller itself when the
  // thread has not begun the block it needs. Where the second processor is
  // not really free (a shared host, another busy program), the caller then
  // goes on at the pace of one thread instead of waiting for a thread the
  // system is not running.
  //
  // Everything below is guarded by `mutex`: a block changes hands about a
  // thousand times per GiB, and an uncontended lock and a notify with
  // nobody waiting cost no system call.
  std::mutex mutex;
  std::condition_variable space;   // the thread waits for a buffer to come free
  std::condition_variable filled;  // the caller waits for the block the thread reads
  std::uint64_t run_start = 0;     // file offset of the run's first block
  std::uint64_t claimed = 0;       // blocks of the run whose reading has begun
  std::uint64_t released = 0;      // of those, given up by the caller
  std::uint64_t taken = 0;         // of those, handed out (caller's own)
  Block ready[buffer_count];       // what the thread read into each buffer
  std::uint64_t ready_for[buffer_count] = {};  // 1 + the block each holds, 0 for none
  bool ended = false;    // a block that is not full was read: nothing past it
  bool stop = false;
  bool done = false;     // the thread has left its run
  bool in_read = false;  // the thread is reading, outside the lock
  std::thread thread;
  bool running = false;  // `thread` has been started and not yet joined (caller's own)
  // Asked whether the thread goes on (caller's own): the one given, or a
  // GiveWayWhenOutrun made when a thread is first started on a file that
  // can be positioned.
  std::unique_ptr<ReadAheadPolicy> policy;
  // After the policy said no: where a thread is tried again (0: it is not),
  // and how many times the policy's blocks_before_retry() the next time.
  std::uint64_t retry_at = 0;
  std::uint64_t retry_times = 1;
#endif
};

namespace {

// Reads into `buffer`, the block at `start`, from byte `have` of it (the
// bytes before are there already) to its end or the end of the file.
Block fill(BlockReader::Shared& s, unsigned char* buffer, std::uint64_t start, std::size_t have) {
  constexpr std::size_t size = BlockReader::block_size;
  const platform::ReadResult got =
      s.positionable ? s.file.read_at(start + have, buffer + have, size - have)
                     : s.file.read_next(buffer + have, size - have);
  Block block{buffer, start, have + got.bytes, BlockEnd::more};
  if (block.size < size) {
    if (got.error) {
      block.end = BlockEnd::read_error;
    } else if (s.positionable && start + block.size < s.size_at_open) {
      block.end = BlockEnd::cut_short;
    } else {
      block.end = BlockEnd::end_of_file;
    }
  }
  // A cut that lands while the read runs can hand us the zeros the kernel
  // writes past the new end of a page-cache page, as if they were the log's.
  // The size is lowered before that happens, so asking for it after the read
  // tells: keep only the bytes below it. (Special files that report no size
  // had 0 at open and are never judged cut.)
  if (s.positionable && block.end != BlockEnd::read_error) {
    const std::uint64_t now = s.file.size();
    if (now < s.size_at_open && now < start + block.size) {
      block.size = now > start ? static_cast<std::size_t>(now - start) : 0;
      block.end = BlockEnd::cut_short;
    }
  }
  return block;
}

void allocate(BlockReader::Shared& s, std::size_t buffers) {
  if (s.buffers >= buffers) return;
  s.memory.reset(new unsigned char[buffers * BlockReader::block_size]);
  s.buffers = buffers;
}

#if KELDRO_READER_THREAD
// @return the file offset `times` * `blocks` blocks past `from`, at least one
// block past it, and the end of all offsets where that would not fit (a
// policy that never wants a thread again may say so with a huge count).
std::uint64_t retry_after(std::uint64_t from, std::uint64_t times, std::uint64_t blocks) {
  const std::uint64_t most = (UINT64_MAX - from) / BlockReader::block_size;
  blocks = blocks == 0 ? 1 : blocks;
  if (blocks > most / times) return UINT64_MAX;
  return from + times * blocks * BlockReader::block_size;
}

void read_ahead(BlockReader::Shared& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.space.wait(lock, [&] {
      return s.stop || s.ended || s.claimed < s.released + BlockReader::buffer_count;
    });
    if (s.stop || s.ended) break;
    // Said under the lock, before the read: the caller stopping us learns
    // whether a read may be under way (see stop_thread).
    s.in_read = true;
    const std::uint64_t p = s.claimed++;
    lock.unlock();
    const std::size_t buffer = static_cast<std::size_t>(p % BlockReader::buffer_count);
    const Block block = fill(s, s.buffer(buffer), s.run_start + p * BlockReader::block_size, 0);
    lock.lock();
    s.in_read = false;
    s.ready[buffer] = block;
    s.ready_for[buffer] = p + 1;
    if (block.end != BlockEnd::more) s.ended = true;
    s.filled.notify_one();
  }
  s.done = true;
}
#endif

}  // namespace

bool GiveWayWhenOutrun::go_on(bool thread_had_begun) {
  static_assert(window <= 32 && limit <= window, "the blocks are kept as bits of 32");
  read_by_caller_ = (read_by_caller_ << 1 | (thread_had_begun ? 0u : 1u)) &
                    static_cast<std::uint32_t>((std::uint64_t{1} << window) - 1);
  unsigned read = 0;
  for (std::uint32_t bits = read_by_caller_; bits != 0; bits &= bits - 1) ++read;
  if (read < limit) return true;
  read_by_caller_ = 0;  // a thread started again later starts afresh
  return false;
}

BlockReader::BlockReader(platform::InputFile file, Mode mode,
                         [[maybe_unused]] std::unique_ptr<ReadAheadPolicy> policy)
    : shared_(std::make_shared<Shared>(std::move(file))), mode_(mode) {
#if KELDRO_READER_THREAD
  shared_->policy = std::move(policy);
#else
  mode_ = Mode::same_thread;  // and no policy to ask
#endif
}

BlockReader::~BlockReader() { stop_thread(Leaving::allowed); }

BlockReader::BlockReader(BlockReader&& other) noexcept
    : shared_(std::move(other.shared_)),
      mode_(other.mode_),
      held_(std::exchange(other.held_, Block{})),
      held_buffer_(other.held_buffer_) {}

BlockReader& BlockReader::operator=(BlockReader&& other) noexcept {
  if (this != &other) {
    stop_thread(Leaving::allowed);
    shared_ = std::move(other.shared_);
    mode_ = other.mode_;
    held_ = std::exchange(other.held_, Block{});
    held_buffer_ = other.held_buffer_;
  }
  return *this;
}

const platform::InputFile& BlockReader::file() const { return shared_->file; }

bool BlockReader::reading_ahead() const {
#if KELDRO_READER_THREAD
  if (!shared_->running) return false;
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return !shared_->done;
#else
  return false;
#endif
}

void BlockReader::stop_thread([[maybe_unused]] Leaving leaving) {
#if KELDRO_READER_THREAD
  if (!shared_) return;  // moved from
  Shared& s = *shared_;
  if (!s.running) return;
  s.running = false;
  bool in_read = false;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
    in_read = s.in_read;
    s.space.notify_one();
  }
  // A read of a file on disk returns soon; one of a pipe waits for its
  // writer, which may never write again. Rather than hang until then, let
  // the thread finish that read on its own: it holds its share of the
  // buffers and the file, and frees them when it ends.
  const bool leave_it = leaving == Leaving::allowed && in_read && !s.positionable;
  if (leave_it) {
    s.thread.detach();
    shared_.reset();
  } else {
    s.thread.join();
  }
#endif
}

Block BlockReader::next() {
  if (held_.data != nullptr && held_.end != BlockEnd::more) {
    // Past a block that was not full: the file may have grown into it. If
    // it has not, that block is all there is.
    if (held_.end == BlockEnd::end_of_file) read_on();
    if (held_.end != BlockEnd::more) return held_;
  }
#if KELDRO_READER_THREAD
  if (shared_->retry_at != 0 && shared_->next_start >= shared_->retry_at) {
    shared_->retry_at = 0;
    mode_ = Mode::read_ahead;
  }
  if (mode_ == Mode::read_ahead) {
    Shared& s = *shared_;
    if (!s.running) {
      allocate(s, buffer_count);
      // No thread runs now: nothing to lock against.
      s.run_start = s.next_start;
      s.claimed = 0;
      s.released = 0;
      s.taken = 0;
      for (std::uint64_t& holds : s.ready_for) holds = 0;
      s.ended = false;
      s.done = false;
      s.stop = false;
      s.in_read = false;
      // Made before the thread starts, so that a failed allocation leaves
      // no thread running without a policy to ask.
      if (s.positionable && !s.policy) s.policy = std::make_unique<GiveWayWhenOutrun>();
      try {
        // Ctrl+C and the kills are the main thread's to handle: the reader
        // starts with them held, for good.
        const platform::InterruptsHeld held;
        s.thread = std::thread([shared = shared_] { read_ahead(*shared); });
        s.running = true;
      } catch (const std::system_error&) {
        mode_ = Mode::same_thread;  // no thread to be had: read here instead
      }
    }
    if (s.running) {
      const std::uint64_t t = s.taken;
      held_buffer_ = static_cast<std::size_t>(t % buffer_count);
      bool thread_had_begun = true;
      {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.released = t;  // the block held is given up
        s.space.notify_one();
        if (s.ready_for[held_buffer_] == t + 1) {
          held_ = s.ready[held_buffer_];
        } else if (s.claimed == t && s.positionable) {
          // The thread has not begun it: read it here. (The blocks of a pipe
          // must be read in turn, by the thread.)
          thread_had_begun = false;
          s.claimed = t + 1;
          lock.unlock();
          held_ = fill(s, s.buffer(held_buffer_), s.run_start + t * block_size, 0);
          lock.lock();
          if (held_.end != BlockEnd::more) {
            s.ended = true;
            s.space.notify_one();
          }
        } else {
          s.filled.wait(lock, [&] { return s.ready_for[held_buffer_] == t + 1; });
          held_ = s.ready[held_buffer_];
        }
        ++s.taken;
      }
      // The first block of a run is the caller's to read: the thread has
      // only just been started.
      if (t > 0 && s.positionable && !s.policy->go_on(thread_had_begun)) {
        // The thread no longer pays: read on here, from the block after
        // this one (what the thread read ahead is dropped). What kept it
        // from running may pass (an idle processor that was slow to wake,
        // another program that ended), so a thread is tried again later,
        // twice as much later each time.
        stop_thread(Leaving::forbidden);
        mode_ = Mode::same_thread;
        s.next_start = held_.start + block_size;
        s.retry_at = retry_after(s.next_start, s.retry_times, s.policy->blocks_before_retry());
        if (s.retry_times < (std::uint64_t{1} << 32)) s.retry_times *= 2;
      }
      return held_;
    }
  }
#endif
  return read_in_this_thread();
}

Block BlockReader::read_in_this_thread() {
  Shared& s = *shared_;
  allocate(s, 1);
  held_buffer_ = 0;
  const std::uint64_t start = s.next_start;
  held_ = fill(s, s.buffer(held_buffer_), start, 0);
  s.next_start = start + block_size;
  return held_;
}

void BlockReader::restart_at(std::uint64_t offset) {
  stop_thread(Leaving::forbidden);
  shared_->next_start = offset;
  held_ = Block{};
}

Block BlockReader::read_on() {
  if (held_.data == nullptr || held_.end != BlockEnd::end_of_file) return held_;
  Shared& s = *shared_;
#if KELDRO_READER_THREAD
  // The run that read this block stopped after it; its thread is done.
  stop_thread(Leaving::forbidden);
#endif
  held_ = fill(s, s.buffer(held_buffer_), held_.start, held_.size);
  s.next_start = held_.start + block_size;
  return held_;
}

}  // namespace keldro
