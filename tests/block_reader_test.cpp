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

// A policy whose answers the test sets: yes to its first `yes` questions,
// then no. What it was told is kept where the test can read it after the
// reader, which owns the policy, is gone.
struct Told {
  std::size_t asked = 0;
  std::size_t begun = 0;  // of those, after a block the thread had begun
};
class Scripted final : public ReadAheadPolicy {
 public:
  Scripted(std::size_t yes, std::shared_ptr<Told> told) : yes_(yes), told_(std::move(told)) {}
  bool go_on(bool thread_had_begun) override {
    ++told_->asked;
    if (thread_had_begun) ++told_->begun;
    return told_->asked <= yes_;
  }

 private:
  std::size_t yes_;
  std::shared_ptr<Told> told_;
};

// A policy that says no to its first `noes` questions, then yes, and has a
// thread tried again `retry` blocks after a no.
class NoAtFirst final : public ReadAheadPolicy {
 public:
  NoAtFirst(std::size_t noes, std::uint64_t retry) : noes_(noes), retry_(retry) {}
  bool go_on(bool) override { return ++asked_ > noes_; }
  std::uint64_t blocks_before_retry() const override { return retry_; }

 private:
  std::size_t noes_;
  std::uint64_t retry_;
  std::size_t asked_ = 0;
};

BlockReader open_reader(const std::string& path, std::size_t yes, std::shared_ptr<Told> told) {
  auto file = platform::InputFile::open(path);
  EXPECT_TRUE(file.has_value());
  return BlockReader(std::move(*file), BlockReader::Mode::read_ahead,
                     std::make_unique<Scripted>(yes, std::move(told)));
}

constexpr bool threads = KELDRO_READER_THREAD != 0;

TEST(BlockReader, WhereThePolicySaysNoTheCallerReadsOnAlone) {
  // The caller reads on from the block after the one at which the policy
  // said no: the same blocks, none twice, none left out, wherever that is.
  // The first block of a run is not asked about: the thread has only just
  // been started then.
  // (Eight full blocks: the thread, at most two ahead, is still short of
  // the end when the policy says no.)
  const Bytes bytes = pattern(8 * block + 300);
  const testing_support::TempFile file(bytes, ".bin");
  std::vector<Seen> expected;
  for (std::size_t at = 0; at < 8 * block; at += block) expected.push_back({at, block, BlockEnd::more});
  expected.push_back({8 * block, 300, BlockEnd::end_of_file});
  // yes to this many questions, then no
  for (const std::size_t yes : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5}}) {
    SCOPED_TRACE(yes);
    const auto told = std::make_shared<Told>();
    BlockReader reader = open_reader(file.path(), yes, told);
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < yes + 2; ++i) {
      const Block b = reader.next();
      seen.push_back({b.start, b.size, b.end});
      EXPECT_EQ(reader.reading_ahead(), threads && i < yes + 1) << "after block " << i;
    }
    EXPECT_EQ(told->asked, threads ? yes + 1 : 0);
    const std::vector<Seen> rest = read_all(reader, bytes);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(told->asked, threads ? yes + 1 : 0) << "asked again after it said no";
  }
}

TEST(BlockReader, ThePolicyIsAskedOnlyOfAThreadReadingAFile) {
  // A pipe cannot be read on from a block: its thread goes on whatever the
  // policy would say, and it is never asked. Nor is it where no thread reads.
  constexpr std::size_t blocks = 7;
  const Bytes bytes = pattern(blocks * block + 300);
  std::vector<Seen> expected;
  for (std::size_t at = 0; at < blocks * block; at += block) expected.push_back({at, block, BlockEnd::more});
  expected.push_back({blocks * block, 300, BlockEnd::end_of_file});
  const testing_support::TempFile file(bytes, ".bin");
  struct Case {
    const char* what;
    bool pipe;
    BlockReader::Mode reading;
    std::size_t yes;
    std::size_t asked;  // with a thread
  };
  // what                       pipe   reading                            yes  asked
  const Case cases[] = {
      {"a file, yes to all",      false, BlockReader::Mode::read_ahead,     99,  blocks},
      {"a file, one thread",      false, BlockReader::Mode::same_thread,    99,  0},
#ifndef _WIN32
      {"a pipe, no to all",       true,  BlockReader::Mode::read_ahead,     0,   0},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = file.path();
    std::thread writer;
#ifndef _WIN32
    if (c.pipe) {
      std::signal(SIGPIPE, SIG_IGN);
      path = testing_support::temp_path("keldro_policy_pipe");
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
    const auto told = std::make_shared<Told>();
    {
      auto opened = platform::InputFile::open(path);
      ASSERT_TRUE(opened.has_value());
      BlockReader reader(std::move(*opened), c.reading, std::make_unique<Scripted>(c.yes, told));
      const std::vector<Seen> seen = read_all(reader, bytes);
      EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(told->asked, threads ? c.asked : 0);
    if (writer.joinable()) writer.join();
    if (c.pipe) std::remove(path.c_str());
  }
}

#if defined(__linux__) && defined(CPU_COUNT)
// Keeps the calling thread, and the threads it starts (they inherit it),
// first in first out at the lowest real-time priority for as long as this
// lives: on one processor, a thread it starts then runs only when the
// caller sleeps. ok() says whether it could (it takes root, or
// CAP_SYS_NICE).
class RunFirst {
 public:
  RunFirst() {
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    ok_ = pthread_getschedparam(pthread_self(), &policy_, &param_) == 0 &&
          pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~RunFirst() {
    if (ok_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  RunFirst(const RunFirst&) = delete;
  RunFirst& operator=(const RunFirst&) = delete;
  bool ok() const { return ok_; }

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool ok_ = false;
};

TEST(BlockReader, AThreadKeptFromRunningIsToldOfAndGivenUp) {
  // One processor, and a caller the system runs first: the thread begins
  // no block while the caller reads on (a sanitizer that lets a new thread
  // start before pthread_create returns gives it time for the three
  // buffers, no more). The policy is told so at each block, and the
  // default one gives way once the caller has read `limit` blocks itself.
  if (!threads) GTEST_SKIP() << "SKIPPED: built without a reader thread";
  constexpr std::size_t blocks = 24;
  constexpr std::size_t head_start = BlockReader::buffer_count;
  const Bytes bytes = pattern(blocks * block);
  const testing_support::TempFile file(bytes, ".bin");
  std::vector<Seen> expected;
  for (std::size_t at = 0; at < blocks * block; at += block) expected.push_back({at, block, BlockEnd::more});
  struct Case {
    const char* what;
    bool default_policy;
  };
  const Case cases[] = {{"a policy that always says yes", false}, {"the default policy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto told = std::make_shared<Told>();
    std::vector<Seen> seen;
    std::size_t last_read_ahead = 0;  // the last block after which a thread read ahead
    {
      const testing_support::OneProcessor pinned;
      ASSERT_TRUE(pinned.ok());
      const RunFirst first;
      if (!first.ok()) GTEST_SKIP() << "SKIPPED: no real-time priority to be had here (needs root)";
      auto opened = platform::InputFile::open(file.path());
      ASSERT_TRUE(opened.has_value());
      BlockReader reader(std::move(*opened), BlockReader::Mode::read_ahead,
                         c.default_policy ? nullptr : std::make_unique<Scripted>(99, told));
      for (std::size_t i = 0; i < blocks; ++i) {
        const Block b = reader.next();
        seen.push_back({b.start, b.size, b.end});
        if (reader.reading_ahead()) last_read_ahead = i;
      }
    }
    EXPECT_EQ(seen, expected);
    if (c.default_policy) {
      EXPECT_LT(last_read_ahead, head_start + GiveWayWhenOutrun::limit) << "the thread was not given up";
    } else {
      EXPECT_EQ(told->asked, blocks - 1);
      EXPECT_LE(told->begun, head_start) << "told that the thread had begun blocks it never ran to";
      EXPECT_EQ(last_read_ahead, blocks - 1) << "a policy that says yes keeps the thread";
    }
  }
}
#endif

TEST(GiveWayWhenOutrun, TheThreadGivesWayOnceTheCallerReadsHalfOfSixteen) {
  // One letter per block handed out: b, the thread had begun it; c, the
  // caller read it itself. After a no the rule counts afresh (for the
  // thread tried again later).
  static_assert(GiveWayWhenOutrun::window == 16 && GiveWayWhenOutrun::limit == 8,
                "the table below is written for this rule");
  struct Case {
    const char* what;
    std::string blocks;
    std::vector<int> noes;  // the blocks at which it says no
  };
  const std::string many_b(40, 'b');
  // what                                   blocks                                      noes
  const Case cases[] = {
      {"the thread always ahead",             many_b,                                     {}},
      {"a slow start: seven in a row",        "ccccccc" + many_b,                         {}},
      {"seven in sixteen, spread",            "cbcbcbcbcbcbcbbb" + many_b,                {}},
      {"one now and then",                    "cbbbcbbbcbbbcbbbcbbbcbbbcbbbcbbb",         {}},
      {"eight in a row",                      "cccccccc" + many_b,                        {7}},
      {"eight within sixteen",                "cbcbcbcbcbcbcbbc",                         {15}},
      {"eight over seventeen: one fell out",  "c" + std::string(15, 'b') + "ccccccc" + many_b, {}},
      {"a stall of twenty: afresh after a no", "bbbb" + std::string(20, 'c') + many_b,   {11, 19}},
      {"the ones before a no count no more",  "ccccccccccccccc" + many_b,                 {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GiveWayWhenOutrun rule;
    std::vector<int> noes;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      if (!rule.go_on(c.blocks[i] == 'b')) noes.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(noes, c.noes);
  }
}

TEST(BlockReader, AThreadIsTriedAgainLaterTwiceAsLateEachTime) {
  // The policy says no at the second block and at the first it is asked
  // about after that: the caller reads blocks_before_retry() blocks alone,
  // then a thread reads ahead again, is told no again, and the caller reads
  // twice as many alone. No block is lost or read twice on the way.
  constexpr std::size_t retry = 5;
  constexpr std::size_t blocks = 2 + retry + 2 + 2 * retry + 6;
  const Bytes bytes = pattern(blocks * block);
  const testing_support::TempFile file(bytes, ".bin");
  // The first no at block 1 (its first question), the second at block
  // 2 + retry + 1 (the second of the new run, its first question there).
  auto opened = platform::InputFile::open(file.path());
  ASSERT_TRUE(opened.has_value());
  BlockReader reader(std::move(*opened), BlockReader::Mode::read_ahead,
                     std::make_unique<NoAtFirst>(2, retry));
  std::vector<std::size_t> read_ahead_after;  // the blocks after which a thread read ahead
  std::vector<Seen> seen;
  std::vector<Seen> expected;
  for (std::size_t i = 0; i < blocks; ++i) {
    const Block b = reader.next();
    seen.push_back({b.start, b.size, b.end});
    expected.push_back({i * block, block, BlockEnd::more});
    EXPECT_TRUE(std::equal(b.data, b.data + b.size,
                           bytes.begin() + static_cast<std::ptrdiff_t>(b.start)));
    if (reader.reading_ahead()) read_ahead_after.push_back(i);
  }
  EXPECT_EQ(seen, expected);
  if (!threads) GTEST_SKIP() << "SKIPPED: built without a reader thread";
  // Read ahead after block 0, then after the second run's first block,
  // then after the third run's blocks (up to the last few, where the thread,
  // two blocks ahead, may have reached the end and be done).
  const std::size_t second = 2 + retry;
  const std::size_t third = second + 2 + 2 * retry;
  ASSERT_GE(read_ahead_after.size(), 4u);
  EXPECT_EQ(read_ahead_after[0], 0u);
  EXPECT_EQ(read_ahead_after[1], second);
  EXPECT_EQ(read_ahead_after[2], third);
  EXPECT_EQ(read_ahead_after[3], third + 1);
}

TEST(BlockReader, HowLongAfterANoIsThePolicysToSay) {
  // No at the first question (block 1), yes after: the caller reads
  // blocks_before_retry() blocks alone from block 2 on (0 counts as 1; a
  // count past the largest file means never), then a thread reads ahead
  // again.
  constexpr std::size_t blocks = 12;
  const Bytes bytes = pattern(blocks * block);
  const testing_support::TempFile file(bytes, ".bin");
  struct Case {
    std::uint64_t retry;
    std::vector<std::size_t> read_ahead_after;  // the first 3 after which a thread read ahead
  };
  const Case cases[] = {
      {0, {0, 3, 4}},
      {2, {0, 4, 5}},
      {UINT64_MAX, {0}},
      {UINT64_MAX / 3, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    auto opened = platform::InputFile::open(file.path());
    ASSERT_TRUE(opened.has_value());
    BlockReader reader(std::move(*opened), BlockReader::Mode::read_ahead,
                       std::make_unique<NoAtFirst>(1, c.retry));
    std::vector<std::size_t> read_ahead_after;
    std::vector<Seen> seen;
    std::vector<Seen> expected;
    // The last few blocks are left out: the thread, two ahead, may be done.
    for (std::size_t i = 0; i + 3 < blocks; ++i) {
      const Block b = reader.next();
      seen.push_back({b.start, b.size, b.end});
      expected.push_back({i * block, block, BlockEnd::more});
      if (reader.reading_ahead() && read_ahead_after.size() < 3) {
        read_ahead_after.push_back(i);
      }
    }
    EXPECT_EQ(seen, expected);
    if (threads) {
      EXPECT_EQ(read_ahead_after, c.read_ahead_after);
    }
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
