#include "block_reader.hpp"

#include <utility>

#if KELDRO_READER_THREAD
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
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
  // One run of the thread reads blocks from next_start on, block p into
  // buffer p % buffer_count, until a block that is not full, or a stop.
  //
  // A block changes hands through the two counters alone, so that neither
  // side makes a system call while the other keeps up. A side that finds
  // nothing to do spins a little, then sleeps on `changed` after saying so
  // in its `*_waits` flag; the other side takes the mutex and wakes it only
  // then. (Each side stores its counter or flag, then loads the other's, all
  // sequentially consistent: one of them always sees the other.)
  std::atomic<std::uint64_t> produced{0};  // blocks read in this run
  std::atomic<std::uint64_t> released{0};  // of those, given up by the caller
  std::uint64_t taken = 0;                 // of those, handed out (caller's own)
  Block ready[buffer_count];  // block p, written before produced passes p
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};     // the run has read its last block or was stopped
  std::atomic<bool> in_read{false};  // the thread is in (or about to start) a read
  std::atomic<bool> caller_waits{false};
  std::atomic<bool> reader_waits{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
  bool running = false;  // `thread` has been started and not yet joined (caller's own)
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
// Tells the processor that this is a wait loop (fewer wasted cycles, and on
// x86 no penalty for the loop's exit). `rep; nop` is PAUSE, and a NOP on
// processors older than it.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ __volatile__("rep; nop" ::: "memory");
#elif defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Returns once `ready()` holds: at once, after a short spin (about as long
// as reading part of a block takes), or after sleeping until woken.
template <class Ready>
void await(BlockReader::Shared& s, std::atomic<bool>& waits, Ready ready) {
  constexpr int spins = 4096;
  for (int i = 0; i < spins; ++i) {
    if (ready()) return;
    spin_pause();
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  waits.store(true);
  s.changed.wait(lock, ready);
  waits.store(false);
}

// After a change that `waits`'s side may be sleeping on.
void wake(BlockReader::Shared& s, const std::atomic<bool>& waits) {
  if (!waits.load()) return;
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.changed.notify_all();
}

void read_ahead(BlockReader::Shared& s) {
  for (;;) {
    await(s, s.reader_waits, [&] {
      return s.stop.load() || s.produced.load() < s.released.load() + BlockReader::buffer_count;
    });
    // Said before stop is looked at, so that the caller stopping us knows
    // whether a read may be under way (see stop_thread).
    s.in_read.store(true);
    if (s.stop.load()) break;
    const std::uint64_t p = s.produced.load(std::memory_order_relaxed);  // ours alone
    const std::uint64_t start = s.next_start;
    const std::size_t buffer = static_cast<std::size_t>(p % BlockReader::buffer_count);
    const Block block = fill(s, s.buffer(buffer), start, 0);
    s.ready[buffer] = block;
    s.next_start = start + BlockReader::block_size;
    s.in_read.store(false);
    s.produced.store(p + 1);
    wake(s, s.caller_waits);
    if (block.end != BlockEnd::more) break;
  }
  s.in_read.store(false);
  s.done.store(true);
  wake(s, s.caller_waits);
}
#endif

}  // namespace

BlockReader::BlockReader(platform::InputFile file, Mode mode)
    : shared_(std::make_shared<Shared>(std::move(file))), mode_(mode) {
#if !KELDRO_READER_THREAD
  mode_ = Mode::same_thread;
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
  return shared_->running && !shared_->done.load();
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
  s.stop.store(true);
  // A read of a file on disk returns soon; one of a pipe waits for its
  // writer, which may never write again. Rather than hang until then, let
  // the thread finish that read on its own: it holds its share of the
  // buffers and the file, and frees them when it ends.
  const bool leave_it = leaving == Leaving::allowed && s.in_read.load() && !s.positionable;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.changed.notify_all();
  }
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
  if (mode_ == Mode::read_ahead) {
    Shared& s = *shared_;
    if (!s.running) {
      allocate(s, buffer_count);
      s.produced.store(0);
      s.released.store(0);
      s.taken = 0;
      s.done.store(false);
      s.stop.store(false);
      s.in_read.store(false);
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
      s.released.store(s.taken);  // the block held is given up
      wake(s, s.reader_waits);
      await(s, s.caller_waits, [&] { return s.produced.load() > s.taken; });
      held_buffer_ = static_cast<std::size_t>(s.taken % buffer_count);
      held_ = s.ready[held_buffer_];
      ++s.taken;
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
