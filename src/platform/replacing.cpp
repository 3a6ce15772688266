// How the CSV is opened and put in place, on Windows and POSIX alike: in
// place or through an unfinished file, a new CSV or a replacement, replaced
// or copied into, and what a failed or interrupted run leaves. The steps
// are the system's (replacing.hpp); where the systems differ, a step's
// outcome says so.
#include <optional>
#include <string>
#include <utility>

#include "platform/interrupt_watch.hpp"
#include "platform/output_file.hpp"
#include "platform/replacing.hpp"
#include "platform/unfinished_name.hpp"

namespace keldro::platform {

namespace {

// Makes a new unfinished file beside the CSV `name` and shows it to the
// interrupt handler before any interrupt can come in between. Like mkstemp:
// many random names, so that leftovers of killed runs never stand in the
// way. @return made, with `file` and `temp` set, or why not.
Made make_watched_unfinished(const std::string& name, bool replacing, FileHandle& file,
                             std::string& temp) {
  if (!can_watch(name)) return Made::failed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = unfinished_name(name, next_unfinished_random());
    const UnfinishedFileLock held;
    const Made made = make_unfinished(temp, replacing, file);
    if (made == Made::made) {
      watch(temp, name, !replacing);
      return made;
    }
    if (made != Made::name_taken) return made;
  }
  return Made::failed;
}

}  // namespace

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  std::string name(utf8_name);
  // From here on the interrupts end the run through the handler: where the
  // CSV is written in place, the write under way then finishes, and the
  // file ends in a whole line.
  watch_interrupts();
  // Nothing is made under the name itself before the run ends: whether a
  // file can be made in the folder is learnt by making the unfinished one.
  // An existing file is opened without truncating: whether it is the log
  // itself, and whether it is safe to replace, is known only once it is
  // open.
  FileHandle old;
  FileIdentity log_id;
  const Found found = open_old(name, source, old, log_id);
  if (found == Found::failed) return std::nullopt;
  const bool existed = found == Found::file;
  if (existed) {
    switch (standing_of(old, name, source)) {
      case Standing::the_log:
        return std::nullopt;
      case Standing::device:  // /dev/null or NUL cannot be truncated, and need not be
        return OutputFile(std::move(old), FileHandle(), std::move(name), std::string());
      case Standing::in_place:
        if (!empty_in_place(old)) return std::nullopt;
        return OutputFile(std::move(old), FileHandle(), std::move(name), std::string());
      case Standing::replaceable:
        break;
    }
  }
  FileHandle temp;
  std::string temp_name;
  const Made made = make_watched_unfinished(name, existed, temp, temp_name);
  if (made != Made::made) {
    // Only a folder where no new file may be made at all, with the CSV
    // itself writable, is written in place. No room for one (no inode, a
    // quota, a full FAT folder, a name too long) fails here, before
    // anything is changed.
    if (!existed || made != Made::not_permitted || !empty_in_place(old)) return std::nullopt;
    return OutputFile(std::move(old), FileHandle(), std::move(name), std::string());
  }
  hold_while_writing(old);
  OutputFile output(std::move(temp), std::move(old), std::move(name), std::move(temp_name));
  output.new_file_ = !existed;
  output.log_ = log_id;
  return output;
}

bool OutputFile::close_new_file() {
  // No earlier file to keep: the lines take the name whatever happened.
  // After a success they replace whatever another run left there meanwhile
  // (the newest whole CSV wins); only a failed rename leaves them under the
  // unfinished name.
  bool ok = flush_file(handle_.get());
  ok = close_written() && ok;
  bool renamed;
  {
    const UnfinishedFileLock held;
    renamed = move_over(temp_name_, name_);
    unwatch(temp_name_);
  }
  if (renamed) flush_folder(name_);
  return ok && renamed;
}

bool OutputFile::close() {
  finished_ = true;
  if (!replacing_) return close_written();
  if (new_file_) return close_new_file();
  const FileHandle::Native unfinished = handle_.get();
  FileHandle& old = existing_;
  bool renamable = false;
  FileIdentity old_id;
  const OldCsv state = ready_old(name_, log_, unfinished, old, renamable, old_id);
  if (state == OldCsv::gone) {
    // The old CSV was removed while the lines were written: they take the
    // name as a new CSV's do, with a new file's mode.
    give_new_file_mode(unfinished);  // else it stays private: nothing lost
    new_file_ = true;
    {
      // An interrupt from here on gives the lines the name too.
      const UnfinishedFileLock held;
      watch_as_new_csv();
    }
    return close_new_file();
  }
  bool ok = state == OldCsv::ready && flush_file(unfinished);
  // Kept past the close for a copy: a close that fails has lost some of the
  // lines, and then nothing is put in place.
  const FileHandle kept = keep_for_copy(unfinished);
  ok = close_written() && ok;
  bool renamed = false;
  bool kept_temp = false;
  {
    const UnfinishedFileLock held;
    if (ok && renamable) {
      before_replace(old);
      const Replaced replaced = replace(temp_name_, name_);
      renamed = replaced == Replaced::done;
      if (replaced == Replaced::refused) {
        reopen_after_refusal(name_, log_, old_id, old);
      } else if (replaced == Replaced::failed) {
        ok = false;
        // A driver that lost the old CSV in the failed rename: the new lines
        // are then all there is, and stay.
        kept_temp = name_lost(name_);
      }
      ok = ok && (renamed || old.is_open());
    }
    if (ok && !renamed) {
      // The new file cannot be what the old one was, or cannot take its
      // place: the lines go into the old one instead. The unfinished file
      // goes only once that copy is whole. One cut short has spoilt the old
      // file, and one that could not be begun for want of a sure
      // reservation leaves it as it was: either way the unfinished file
      // then holds the only whole copy of the lines, and stays. No room for
      // the copy leaves the old file as it was, and the unfinished file
      // goes.
      const Copy copy = copy_into(kept, temp_name_, old);
      ok = copy == Copy::done;
      kept_temp = copy == Copy::failed || copy == Copy::cannot_reserve;
      if (ok) remove_file(temp_name_);
    }
    if (!ok && !kept_temp) remove_file(temp_name_);
    unwatch(temp_name_);
  }
  old = FileHandle();
  if (renamed) flush_folder(name_);
  return ok;
}

bool OutputFile::abandon() {
  if (std::exchange(finished_, true)) return true;
  if (!replacing_) return close_written();
  const bool closed = close_written();
  existing_ = FileHandle();
  {
    const UnfinishedFileLock held;
    leave_after_failure(temp_name_, name_, new_file_);
    unwatch(temp_name_);
  }
  // Where an old CSV stays as it was, a lost close lost nothing.
  return new_file_ ? closed : true;
}

}  // namespace keldro::platform
