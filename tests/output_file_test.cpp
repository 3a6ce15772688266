// How the CSV is written: an existing one replaced only by a finished run,
// written in place where replacing is not safe.
#include "platform/output_file.hpp"
#include "platform/unfinished_name.hpp"
#include "platform_seams.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace keldro::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFile;
using testing_support::contents;
using testing_support::put;
using testing_support::leftovers;

// The names a run will try, in turn, once the draws are seeded with `seed`.
std::vector<std::string> names_tried(const std::string& csv, std::uint64_t seed, int count) {
  seed_unfinished_names(seed);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(unfinished_name(csv, next_unfinished_random()));
  seed_unfinished_names(seed);
  return names;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

enum class Before { none, old_csv, hard_link };
enum class End { close, close_failing, abandon };

TEST(OutputFile, ReplacesAnExistingCsvOnlyWhenTheRunSucceeds) {
  struct Case {
    Before before;
    End end;
    bool keeps_partial;
    bool result;           // of close() or abandon()
    const char* csv;       // afterwards
  };
  // before            end                  keeps partial  result  csv
  const Case cases[] = {
      {Before::none, End::close, true, true, "new"},
      {Before::none, End::abandon, true, true, "new"},         // the lines before a failure stay
      {Before::none, End::close_failing, true, false, "new"},
      {Before::old_csv, End::close, false, true, "new"},
      {Before::old_csv, End::abandon, false, true, "old"},     // untouched by a failed run
      {Before::old_csv, End::close_failing, false, false, "old"},
      {Before::hard_link, End::close, true, true, "new"},      // in place: both names see it
      {Before::hard_link, End::abandon, true, true, "new"},
  };
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before) * 10 + static_cast<int>(c.end));
    const TempFile csv({}, ".CSV");
    const TempFile other({}, ".other");
    std::remove(other.path().c_str());
    if (c.before == Before::none) std::remove(csv.path().c_str());
    if (c.before != Before::none) put(csv.path(), "old");
    if (c.before == Before::hard_link) fs::create_hard_link(csv.path(), other.path());
    {
      auto out = OutputFile::create(csv.path(), *source);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->keeps_partial_output(), c.keeps_partial);
      // Until the end, an old CSV still holds its old lines.
      if (c.before == Before::old_csv) {
        EXPECT_EQ(contents(csv.path()), "old");
      }
      std::string text = "new";
      ASSERT_TRUE(out->write(bytes(text), text.size()));
      if (c.end == End::close_failing) OutputFileSeams::fail_next_close(*out);
      EXPECT_EQ(c.end == End::abandon ? out->abandon() : out->close(), c.result);
    }
    EXPECT_EQ(contents(csv.path()), c.csv);
    if (c.before == Before::hard_link) {
      EXPECT_EQ(contents(other.path()), c.csv);
    }
    EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
  }
}

TEST(OutputFile, DestroyedUnfinishedLeavesTheOldCsv) {
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  const TempFile csv({}, ".CSV");
  put(csv.path(), "old");
  {
    auto out = OutputFile::create(csv.path(), *source);
    ASSERT_TRUE(out.has_value());
    std::string text = "new";
    ASSERT_TRUE(out->write(bytes(text), text.size()));
    EXPECT_FALSE(leftovers(csv.path()).empty());  // the new lines are beside it
  }
  EXPECT_EQ(contents(csv.path()), "old");
  EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
}

// Files left by killed runs (or put there by anyone) where the unfinished
// file would go are never written: the run draws other names, as mkstemp
// does, however many are taken. Only when every name it tries is taken does
// it give up, before anything is changed.
TEST(OutputFile, NamesTakenBesideTheCsvAreNeverWritten) {
  struct Case {
    int taken;        // of the names the run tries first
    bool old_csv;
    bool opens;
  };
  // taken  old CSV  opens
  const Case cases[] = {
      {1, true, true},
      {10, true, true},
      {99, true, true},
      {99, false, true},
      {100, true, false},
      {100, false, false},
  };
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    SCOPED_TRACE(c.old_csv);
    const TempFile csv({}, ".CSV");
    if (c.old_csv) {
      put(csv.path(), "old");
    } else {
      std::remove(csv.path().c_str());
    }
    const std::vector<std::string> placed = names_tried(csv.path(), 7u + static_cast<unsigned>(c.taken), c.taken);
    for (const std::string& name : placed) put(name, "placed in advance");
    {
      auto out = OutputFile::create(csv.path(), *source);
      ASSERT_EQ(out.has_value(), c.opens);
      if (out) {
        EXPECT_FALSE(out->keeps_partial_output() && c.old_csv);  // not written in place
        std::string text = "new";
        ASSERT_TRUE(out->write(bytes(text), text.size()));
        EXPECT_TRUE(out->close());
      }
    }
    EXPECT_EQ(fs::exists(csv.path()), c.opens || c.old_csv);
    if (fs::exists(csv.path())) {
      EXPECT_EQ(contents(csv.path()), c.opens ? "new" : "old");
    }
    for (const std::string& name : placed) {
      EXPECT_EQ(contents(name), "placed in advance");
      std::remove(name.c_str());
    }
    EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
  }
}

// The unfinished file's name: short, a plain DOS name, never longer than the
// CSV's own name, whatever the folder.
TEST(OutputFile, UnfinishedNamesFitWhereTheCsvFits) {
  struct Case {
    const char* csv;
    std::uint64_t random;
    const char* name;
  };
  // CSV                          random   unfinished name
  const Case cases[] = {
      {"trip.CSV", 0, "KL000000"},
      {"trip.CSV", 1, "KL100000"},
      {"trip.CSV", 35 + 36 * 10, "KLZA0000"},
      {"a-long-name-of-a-survey.CSV", 2176782335u, "KLZZZZZZ"},  // 36^6 - 1
      {"logs/trip.CSV", 0, "logs/KL000000"},
      {"C:\\logs\\lake.CSV", 0, "C:\\logs\\KL000000"},
      {"a.CSV", 0, "KL000"},
      {"ab.CSV", 37, "KL1100"},
      {".CSV", 0, "KL00"},
      {"dir/.CSV", 0, "dir/KL00"},
#ifdef _WIN32
      {"D:trip.CSV", 0, "D:KL000000"},  // drive D's current folder, not ours
#else
      {"D:trip.CSV", 0, "KL000000"},  // a colon is just a character here
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    EXPECT_EQ(unfinished_name(c.csv, c.random), c.name);
  }
  // Consecutive draws differ.
  seed_unfinished_names(1);
  EXPECT_NE(unfinished_name("trip.CSV", next_unfinished_random()),
            unfinished_name("trip.CSV", next_unfinished_random()));
}

// Two runs at once over the same name, neither finding a CSV before: one
// that fails must not take the name from one that finished meanwhile.
TEST(OutputFile, FailedRunLeavesAnotherRunsNewCsvAlone) {
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  for (const End end : {End::abandon, End::close}) {
    SCOPED_TRACE(static_cast<int>(end));
    const TempFile csv({}, ".CSV");
    std::remove(csv.path().c_str());
    auto out = OutputFile::create(csv.path(), *source);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(fs::exists(csv.path()));  // nothing under the name until the end
    std::string text = "partial\r\n";
    ASSERT_TRUE(out->write(bytes(text), text.size()));
    put(csv.path(), "the other run's whole CSV");
    if (end == End::abandon) {
      EXPECT_TRUE(out->abandon());
      EXPECT_EQ(contents(csv.path()), "the other run's whole CSV");
    } else {
      EXPECT_TRUE(out->close());  // the newest whole CSV wins
      EXPECT_EQ(contents(csv.path()), text);
    }
    EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
  }
}

#ifdef _WIN32
// Another program opens the CSV without sharing its deletion while the new
// lines are written: no rename can replace it then, so they are copied into
// it, and the temporary file goes only after that.
TEST(OutputFile, CsvHeldOpenByAnotherProgramIsCopiedInto) {
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  const TempFile csv({}, ".CSV");
  put(csv.path(), "old lines, longer than the new");
  auto out = OutputFile::create(csv.path(), *source);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->keeps_partial_output());
  const std::wstring wide(csv.path().begin(), csv.path().end());
  const HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::string text = "new";
  ASSERT_TRUE(out->write(bytes(text), text.size()));
  EXPECT_TRUE(out->close());
  CloseHandle(reader);
  EXPECT_EQ(contents(csv.path()), "new");
  EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
}
#endif

#ifndef _WIN32
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// While the lines are written, the unfinished file that will replace an
// old CSV is private: the old CSV's readers may not be the folder's.
TEST(OutputFile, NewCsvTakesTheUmaskAndAReplacedOneKeepsItsMode) {
  struct Case {
    mode_t umask;
    int old_mode;  // -1: no CSV before
    mode_t mode;
    mode_t unfinished;  // the unfinished file's while it is written
  };
  // umask   old mode  mode after  unfinished
  const Case cases[] = {
      {022, -1, 0644, 0644},
      {027, -1, 0640, 0640},
      {0, -1, 0666, 0666},
      {022, 0640, 0640, 0600},
      {077, 0664, 0664, 0600},
      {0, 0600, 0600, 0600},
      {0, 0666, 0666, 0600},
      {022, 04751, 04751, 0600},  // set-user-ID and set-group-ID bits kept too
      {022, 02640, 02640, 0600},
  };
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_mode);
    SCOPED_TRACE(c.umask);
    const TempFile csv({}, ".CSV");
    std::remove(csv.path().c_str());
    if (c.old_mode >= 0) {
      put(csv.path(), "old");
      ASSERT_EQ(::chmod(csv.path().c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    const mode_t saved = ::umask(c.umask);
    auto out = OutputFile::create(csv.path(), *source);
    ::umask(saved);
    ASSERT_TRUE(out.has_value());
    const std::vector<std::string> unfinished = leftovers(csv.path());
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(mode_of(unfinished[0]), c.unfinished);
    EXPECT_TRUE(out->close());
    EXPECT_EQ(mode_of(csv.path()), c.mode);
  }
}

// Replacing another user's file would make it ours: it is written in place,
// and keeps its owner. Only root can give a file away to test this.
TEST(OutputFile, AnotherUsersCsvIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user's";
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  const TempFile csv({}, ".CSV");
  put(csv.path(), "old");
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::chown(csv.path().c_str(), nobody, nobody), 0);
  struct stat before {};
  ASSERT_EQ(::stat(csv.path().c_str(), &before), 0);
  {
    auto out = OutputFile::create(csv.path(), *source);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->keeps_partial_output());
    std::string text = "new";
    ASSERT_TRUE(out->write(bytes(text), text.size()));
    EXPECT_TRUE(out->close());
  }
  struct stat after {};
  ASSERT_EQ(::stat(csv.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, nobody);
  EXPECT_EQ(contents(csv.path()), "new");
  EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
}

TEST(OutputFile, LinksAreWrittenThroughNeverReplaced) {
  const TempFile log(testing_support::make_log(1));
  auto source = InputFile::open(log.path());
  ASSERT_TRUE(source.has_value());
  const TempFile csv({}, ".CSV");
  const TempFile target({}, ".target");
  std::remove(csv.path().c_str());
  put(target.path(), "old");
  fs::create_symlink(target.path(), csv.path());
  // A link put in advance at the temporary file's name, to a file of ours.
  const TempFile victim({}, ".victim");
  put(victim.path(), "victim");
  const std::string placed = names_tried(target.path(), 3, 1)[0];
  fs::create_symlink(victim.path(), placed);
  for (const std::string& name : {csv.path(), target.path()}) {
    SCOPED_TRACE(name);
    auto out = OutputFile::create(name, *source);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->keeps_partial_output(), name == csv.path());
    std::string text = "new " + name;
    ASSERT_TRUE(out->write(bytes(text), text.size()));
    EXPECT_TRUE(out->close());
    EXPECT_TRUE(fs::is_symlink(csv.path()));
    EXPECT_EQ(contents(target.path()), text);
  }
  EXPECT_EQ(contents(victim.path()), "victim");
  EXPECT_TRUE(fs::is_symlink(placed));
  std::remove(placed.c_str());
}
#endif

}  // namespace
}  // namespace keldro::platform
