// Blocks and their outcomes, with and without a thread reading ahead.
#include "block_reader.hpp"

#include "log_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace keldro {
namespace {

using testing_support::Bytes;

constexpr std::size_t block = BlockReader::block_size;

constexpr BlockReader::Mode both_ways[] = {BlockReader::Mode::same_thread,
                                           BlockReader::Mode::read_ahead};

const char* way(BlockReader::Mode reading) {
  return reading == BlockReader::Mode::read_ahead ? "thread reading ahead" : "same thread";
}

// Bytes that differ from block to block and within one.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / block);
  return bytes;
}

BlockReader open_reader(const std::string& path, BlockReader::Mode reading) {
  auto file = platform::InputFile::open(path);
  EXPECT_TRUE(file.has_value());
  return BlockReader(std::move(*file), reading);
}

struct Seen {
  std::uint64_t start;
  std::size_t size;
  BlockEnd end;
  friend bool operator==(const Seen& a, const Seen& b) {
    return a.start == b.start && a.size == b.size && a.end == b.end;
  }
};

// Takes blocks up to the first that is not full, checking each one's bytes
// against `bytes`. @return what each block was.
std::vector<Seen> read_all(BlockReader& reader, const Bytes& bytes) {
  std::vector<Seen> seen;
  for (;;) {
    const Block b = reader.next();
    seen.push_back({b.start, b.size, b.end});
    EXPECT_LE(b.start + b.size, bytes.size());
    if (b.start + b.size > bytes.size()) break;
    EXPECT_TRUE(std::equal(b.data, b.data + b.size,
                           bytes.begin() + static_cast<std::ptrdiff_t>(b.start)));
    if (b.end != BlockEnd::more || seen.size() > 100) break;
  }
  return seen;
}

TEST(BlockReader, EachBlockCarriesItsOutcome) {
  struct Case {
    std::size_t size;
  };
  // size
  const Case cases[] = {{0}, {1}, {512}, {block - 1}, {block}, {block + 1}, {3 * block + 100},
                        {7 * block}};
  for (const Case& c : cases) {
    // Full blocks, then the rest (maybe nothing) and the end of the file.
    std::vector<Seen> expected;
    for (std::size_t at = 0; at + block <= c.size; at += block) {
      expected.push_back({at, block, BlockEnd::more});
    }
    expected.push_back({c.size / block * block, c.size % block, BlockEnd::end_of_file});
    const Bytes bytes = pattern(c.size);
    const testing_support::TempFile file(bytes, ".bin");
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.size);
      SCOPED_TRACE(way(reading));
      BlockReader reader = open_reader(file.path(), reading);
      EXPECT_EQ(read_all(reader, bytes), expected);
      // Past the end there is nothing more, however often one asks.
      const Block again = reader.next();
      EXPECT_EQ(again.start, expected.back().start);
      EXPECT_EQ(again.end, BlockEnd::end_of_file);
      EXPECT_FALSE(reader.reading_ahead());
    }
  }
}

TEST(BlockReader, ThreadReadsAheadWhereThreadsCanBeHad) {
  // While the caller holds the first of seven blocks, the thread has at
  // most two more buffers to fill: it cannot have reached the end.
  const Bytes bytes = pattern(7 * block);
  const testing_support::TempFile file(bytes, ".bin");
  BlockReader reader = open_reader(file.path(), BlockReader::Mode::read_ahead);
  reader.next();
  EXPECT_EQ(reader.reading_ahead(), KELDRO_READER_THREAD != 0);
  BlockReader same = open_reader(file.path(), BlockReader::Mode::same_thread);
  same.next();
  EXPECT_FALSE(same.reading_ahead());
}

TEST(BlockReader, BusyProcessorsLeaveTheRestToTheCaller) {
  // Where the system keeps the threads waiting to run, the caller reads on
  // alone from the block after the last one it was given: the same blocks,
  // none twice, none left out, whichever block it happens after.
  const Bytes bytes = pattern(6 * block + 300);
  const testing_support::TempFile file(bytes, ".bin");
  std::vector<Seen> expected;
  for (std::size_t at = 0; at < 6 * block; at += block) expected.push_back({at, block, BlockEnd::more});
  expected.push_back({6 * block, 300, BlockEnd::end_of_file});
  // busy after this many blocks
  for (const std::size_t after : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{6}}) {
    SCOPED_TRACE(after);
    BlockReader reader = open_reader(file.path(), BlockReader::Mode::read_ahead);
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < after; ++i) {
      const Block b = reader.next();
      seen.push_back({b.start, b.size, b.end});
    }
    reader.find_processors_busy_for_test();
    const Block b = reader.next();
    seen.push_back({b.start, b.size, b.end});
    EXPECT_FALSE(reader.reading_ahead()) << "with blocks left to read";
    if (b.end == BlockEnd::more) {
      const std::vector<Seen> rest = read_all(reader, bytes);
      seen.insert(seen.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST(BusyWatch, LooksDecideOnlyOverSpansLongEnoughAndInARow) {
  // Each look: {waited, at} (ms; the watch takes ns). Busy where both
  // threads' waits grow by more than a third of a span of 5 ms or more,
  // three spans in a row.
  static_assert(BusyWatch::min_span_ns == 5'000'000 && BusyWatch::spans_in_a_row == 3 &&
                    BusyWatch::busy_num * 3 == BusyWatch::busy_den,
                "the table below is written for this rule");
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> looks;
    bool busy;
  };
  // what                                   looks (waited, at ms)                             busy
  const Case cases[] = {
      {"idle: nothing waited",               {{0, 0}, {0, 5}, {0, 10}, {0, 15}, {0, 20}},        false},
      {"a wake-up's worth: a quarter",       {{0, 0}, {2, 8}, {4, 16}, {6, 24}, {8, 32}},        false},
      {"just a third is not more",           {{0, 0}, {2, 6}, {4, 12}, {6, 18}},                 false},
      {"kept waiting: a half",               {{0, 0}, {3, 6}, {6, 12}, {9, 18}},                 true},
      {"twice, then not, then twice",        {{0, 0}, {3, 6}, {6, 12}, {6, 18}, {9, 24}, {12, 30}}, false},
      {"twice, then not, then three times",  {{0, 0}, {3, 6}, {6, 12}, {6, 18}, {9, 24}, {12, 30}, {15, 36}}, true},
      {"short spans count together",         {{0, 0}, {2, 2}, {3, 5}, {5, 7}, {6, 10}, {8, 12}, {9, 15}}, true},
      {"short spans alone say nothing",      {{0, 0}, {4, 4}},                                   false},
      {"wake-ups a ms apart say nothing",    {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {3, 10}, {3, 20}}, false},
      {"unknown waits decide nothing",       {{-1, 0}, {-1, 5}, {-1, 10}, {-1, 15}},             false},
      {"an unknown wait starts afresh",      {{0, 0}, {3, 6}, {6, 12}, {-1, 14}, {12, 18}, {15, 24}}, false},
      {"once busy, stays so",                {{0, 0}, {3, 6}, {6, 12}, {9, 18}, {9, 24}, {-1, 30}}, true},
      {"a count that went back is no wait",  {{50, 0}, {0, 5}, {0, 10}, {0, 15}},                false},
      {"the first look only starts",         {{60, 100}, {63, 106}, {66, 112}},                 false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusyWatch watch;
    bool busy = false;
    for (const auto& [waited, at] : c.looks) {
      busy = watch.look({waited < 0 ? -1 : waited * 1'000'000, at * 1'000'000});
    }
    EXPECT_EQ(busy, c.busy);
    EXPECT_EQ(watch.busy(), c.busy);
  }
}

#if defined(__linux__) && defined(CPU_COUNT)
TEST(BusyWatch, TheLookAddsTheOtherThreadsWaitToTheCallers) {
  // On one processor: asleep, the caller waits for nothing while two
  // threads spin, and what the look counts is the other's wait, asked
  // after by its id; spinning beside them, the caller waits too, and a
  // thread not begun (-1) adds nothing.
  if (BusyWatch::look_at_threads(-1).waited_ns < 0) GTEST_SKIP() << "SKIPPED: this system does not tell";
  using Look = BusyWatch::Look;
  Look asleep[2] = {};
  Look spinning[2] = {};
  {
    const testing_support::OneProcessor pinned;
    ASSERT_TRUE(pinned.ok());
    const testing_support::Spinner other(platform::this_thread_id);
    const testing_support::Spinner another(platform::this_thread_id);
    asleep[0] = BusyWatch::look_at_threads(other.id());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asleep[1] = BusyWatch::look_at_threads(other.id());
    spinning[0] = BusyWatch::look_at_threads(-1);
    testing_support::spin_for(std::chrono::milliseconds(200));
    spinning[1] = BusyWatch::look_at_threads(-1);
  }
  // Some kernels (delay accounting switched off) write zeros there.
  if (asleep[1].waited_ns == 0 && spinning[1].waited_ns == 0) GTEST_SKIP() << "SKIPPED: this kernel counts no waits";
  EXPECT_GT(asleep[1].waited_ns - asleep[0].waited_ns, 60'000'000)
      << "ns waited in 200 ms by a thread beside a busy one, the caller asleep";
  EXPECT_GE(asleep[1].at_ns - asleep[0].at_ns, 200'000'000) << "ns of 200 ms asleep";
  EXPECT_GT(spinning[1].waited_ns - spinning[0].waited_ns, 60'000'000)
      << "ns the caller waited in 200 ms beside two busy threads";
}
#endif

// What the looks of the next test see: 5 ms more each time, and as much
// waited to run, nothing, or no count at all.
std::int64_t looks_taken = 0;
std::int64_t reader_ids_seen = 0;
BusyWatch::Look note_reader(std::int64_t reader_thread) {
  if (reader_thread >= 0) ++reader_ids_seen;
  return {0, ++looks_taken * BusyWatch::min_span_ns};
}
BusyWatch::Look busy_look(std::int64_t reader_thread) {
  const BusyWatch::Look look = note_reader(reader_thread);
  return {look.at_ns, look.at_ns};
}
BusyWatch::Look idle_look(std::int64_t reader_thread) { return note_reader(reader_thread); }
BusyWatch::Look untold_look(std::int64_t reader_thread) {
  return {-1, note_reader(reader_thread).at_ns};
}

TEST(BlockReader, WhatTheLooksSayDecidesWhetherTheThreadGoesOn) {
  // 56 blocks: the caller looks when the thread starts and every 16 blocks
  // handed out, so found busy at the fourth look (block 48: three spans in
  // a row) it reads on alone, and the thread, at most two blocks ahead, is
  // still short of the end. A pipe cannot be read on from a block, so its
  // thread goes on whatever the looks say.
  constexpr std::size_t blocks = 56;
  constexpr std::size_t looked_at = 49;  // blocks handed out when the test looks
  const Bytes bytes = pattern(blocks * block + 300);
  std::vector<Seen> expected;
  for (std::size_t at = 0; at < blocks * block; at += block) expected.push_back({at, block, BlockEnd::more});
  expected.push_back({blocks * block, 300, BlockEnd::end_of_file});
  const testing_support::TempFile file(bytes, ".bin");
  struct Case {
    const char* what;
    BlockReader::LookAtProcessors look;
    bool pipe;
    bool thread_goes_on;
  };
  // what                     look         pipe   thread goes on
  const Case cases[] = {
      {"busy",                  busy_look,   false, false},
      {"idle",                  idle_look,   false, true},
      {"not told",              untold_look, false, true},
#ifndef _WIN32
      {"busy, a pipe",          busy_look,   true,  true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    looks_taken = 0;
    reader_ids_seen = 0;
    std::string path = file.path();
    std::thread writer;
#ifndef _WIN32
    if (c.pipe) {
      std::signal(SIGPIPE, SIG_IGN);
      path = testing_support::temp_path("keldro_busy_pipe");
      std::remove(path.c_str());
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      writer = std::thread([&] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (std::size_t at = 0; at < bytes.size();) {
          const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
          if (put <= 0) break;
          at += static_cast<std::size_t>(put);
        }
        ::close(fd);
      });
    }
#endif
    {
      BlockReader reader = open_reader(path, BlockReader::Mode::read_ahead);
      reader.look_at_processors_for_test(c.look);
      std::vector<Seen> seen;
      for (std::size_t i = 0; i < looked_at; ++i) {
        const Block b = reader.next();
        seen.push_back({b.start, b.size, b.end});
        EXPECT_TRUE(std::equal(b.data, b.data + b.size,
                               bytes.begin() + static_cast<std::ptrdiff_t>(b.start)));
        // Time for the thread to begin and tell its id, even on a loaded
        // machine (else the caller would read each block itself).
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A build without threads reads in the caller's thread, looking at nothing.
      constexpr bool threads = KELDRO_READER_THREAD != 0;
      EXPECT_EQ(reader.reading_ahead(), threads && c.thread_goes_on);
      EXPECT_EQ(looks_taken, threads && !c.pipe ? 4 : 0);
      if (threads && platform::this_thread_id() >= 0 && !c.pipe) {
        EXPECT_GT(reader_ids_seen, 0) << "the looks were never told the reader thread";
      }
      const std::vector<Seen> rest = read_all(reader, bytes);
      seen.insert(seen.end(), rest.begin(), rest.end());
      EXPECT_EQ(seen, expected);
    }
    if (writer.joinable()) writer.join();
    if (c.pipe) std::remove(path.c_str());
  }
}

TEST(BlockReader, FileCutOrGrownAfterOpenIsToldFromItsEnd) {
  // The size at open decides: a file that ends before it was cut while it
  // was read; one that goes on past it has grown and is read to its end.
  struct Case {
    std::size_t size_at_open;
    std::size_t size_when_read;
    BlockEnd last_end;
  };
  // at open         when read          last block ends
  const Case cases[] = {
      {3 * block, 2 * block + 5, BlockEnd::cut_short},
      {3 * block, 2 * block, BlockEnd::cut_short},  // at a block's start
      {3 * block, 0, BlockEnd::cut_short},
      {block + 5, block + 4, BlockEnd::cut_short},
      {block, 4 * block + 3, BlockEnd::end_of_file},
      {0, 5, BlockEnd::end_of_file},
  };
  for (const Case& c : cases) {
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.size_at_open);
      SCOPED_TRACE(c.size_when_read);
      SCOPED_TRACE(way(reading));
      const Bytes bytes = pattern(std::max(c.size_at_open, c.size_when_read));
      const testing_support::TempFile file(
          Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.size_at_open)),
          ".bin");
      BlockReader reader = open_reader(file.path(), reading);
      std::filesystem::resize_file(file.path(), c.size_when_read);
      if (c.size_when_read > c.size_at_open) {
        std::fstream(file.path(), std::ios::binary | std::ios::in | std::ios::out)
            .seekp(static_cast<std::streamoff>(c.size_at_open))
            .write(reinterpret_cast<const char*>(bytes.data() + c.size_at_open),
                   static_cast<std::streamsize>(c.size_when_read - c.size_at_open));
      }
      const std::vector<Seen> seen = read_all(reader, bytes);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().start + seen.back().size, c.size_when_read);
      EXPECT_EQ(seen.back().end, c.last_end);
    }
  }
}

TEST(BlockReader, RestartDropsWhatWasReadAhead) {
  const Bytes bytes = pattern(6 * block + 9);
  const testing_support::TempFile file(bytes, ".bin");
  for (const BlockReader::Mode reading : both_ways) {
    SCOPED_TRACE(way(reading));
    BlockReader reader = open_reader(file.path(), reading);
    reader.next();
    // Back, forward past what a thread may have read, and past the end.
    const std::uint64_t starts[] = {0, 5 * block, 1 * block, 6 * block, 9 * block};
    for (const std::uint64_t start : starts) {
      SCOPED_TRACE(start);
      reader.restart_at(start);
      const Block b = reader.next();
      EXPECT_EQ(b.start, start);
      const std::size_t expected_size =
          start >= bytes.size() ? 0 : std::min(block, bytes.size() - static_cast<std::size_t>(start));
      ASSERT_EQ(b.size, expected_size);
      EXPECT_TRUE(std::equal(b.data, b.data + b.size,
                             bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(start, bytes.size()))));
      EXPECT_EQ(b.end, expected_size == block ? BlockEnd::more : BlockEnd::end_of_file);
    }
  }
}

#if defined(__GLIBC__) && KELDRO_READER_THREAD
// Where no thread can be started, the caller's own thread reads, with the
// same blocks. The child process asks for threads with a stack larger than
// the machine can give, so that creating one fails. It ends with _exit: exit
// would run the destructors of the parent's temporary folder.
TEST(BlockReaderDeathTest, ThreadThatCannotStartLeavesTheReadingToTheCaller) {
  const Bytes bytes = pattern(4 * block + 3);
  const testing_support::TempFile file(bytes, ".bin");
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Larger than any address space: the stack's mapping fails at once
        // (a merely large one can take qemu-user minutes to refuse).
        const std::size_t huge = SIZE_MAX - 0xFFFF;
        if (pthread_attr_setstacksize(&attr, huge) != 0 ||
            pthread_setattr_default_np(&attr) != 0) {
          ::_exit(3);
        }
        BlockReader reader = open_reader(file.path(), BlockReader::Mode::read_ahead);
        std::size_t blocks = 0;
        for (Block b = reader.next();; b = reader.next(), ++blocks) {
          if (reader.reading_ahead()) ::_exit(2);  // the thread started after all
          if (b.start + b.size > bytes.size() ||
              !std::equal(b.data, b.data + b.size,
                          bytes.begin() + static_cast<std::ptrdiff_t>(b.start))) {
            ::_exit(1);
          }
          if (b.end != BlockEnd::more) break;
        }
        ::_exit(blocks == 4 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

#ifndef _WIN32
// A pipe whose writer has gone quiet without closing it: a caller that is
// done (the CSV could not be written, say) must not wait for the writer
// because a thread is still reading. Without a thread nothing waits either.
TEST(BlockReader, DoneCallerDoesNotWaitForAQuietPipe) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = testing_support::temp_path("keldro_quiet_pipe");
  std::remove(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool reader_gone = false;
  bool waited_in_vain = false;
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    // One block and a little more, then quiet until the reader is gone.
    const Bytes bytes = pattern(block + 100);
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    std::unique_lock<std::mutex> lock(mutex);
    waited_in_vain = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return reader_gone; });
    ::close(fd);
  });
  {
    BlockReader reader = open_reader(path, BlockReader::Mode::read_ahead);
    const Block first = reader.next();
    EXPECT_EQ(first.size, block);
    // The thread, if any, now waits in a read for the rest of its block.
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    reader_gone = true;
  }
  changed.notify_all();
  writer.join();
  EXPECT_FALSE(waited_in_vain) << "the reader waited for the writer to close the pipe";
  std::remove(path.c_str());
}
#endif

}  // namespace
}  // namespace keldro
