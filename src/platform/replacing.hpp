// The system's calls under the CSV's replacement (replacing.cpp holds the
// policy: which route, what a failed run leaves). Each is one step with an
// outcome; where the systems differ, a step does nothing on one of them, or
// one of its outcomes never comes there. Names are UTF-8, made native here.
// Internal to src/platform/.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.hpp"
#include "platform/output_file.hpp"

namespace keldro::platform {

enum class Found { file, none, failed };

// Opens what stands under the CSV's `name` for writing, neither creating
// nor truncating it, into `old`; records the log's identity in `log_id`
// (POSIX). @return file; none when nothing stands there; failed when it
// cannot be opened (a folder, not permitted, an unusable name) or the log
// cannot be described.
Found open_old(std::string_view name, const InputFile& log, FileHandle& old,
               FileIdentity& log_id);

enum class Standing {
  the_log,      // the log itself (or cannot be told from it): refused
  device,       // a pipe or a device: written in place as it is
  in_place,     // a file that must keep its identity: emptied, written in place
  replaceable,  // a plain file of ours, one name, reached directly
};

// @return what the file `old`, opened under `name`, is to this run.
Standing standing_of(const FileHandle& old, std::string_view name, const InputFile& log);

// Empties the regular file `old`, to be written in place. @return false on
// failure.
bool empty_in_place(const FileHandle& old);

enum class Made { made, name_taken, not_permitted, failed };

// Makes the unfinished file `temp`, new and exclusive (a file or link put
// there in advance is never written): private where it will replace an old
// CSV (`replacing`), with a new file's mode otherwise; on Windows shared for
// deletion, so that the console handler can remove it while it is open.
// @return made, with `file` open for writing; name_taken; not_permitted
// (no new file may be made in the folder at all); failed (no room, ...).
Made make_unfinished(std::string_view temp, bool replacing, FileHandle& file);

// While the lines are written: POSIX lets the old CSV go (it is opened again
// at the end: see ready_old); Windows holds it open.
void hold_while_writing(FileHandle& old);

enum class OldCsv { ready, gone, unusable };

// At the end of a run that replaces the CSV `name`, gets the old file
// `old` ready, and gives the unfinished file `unfinished` what the old file
// has. POSIX opens it again (not through a link; never a pipe that would
// wait) and checks that it is still one to replace and not the log
// (`log_id`); Windows held it open all along. @return ready, with
// `renamable` false where the unfinished file could not be given all of
// it (the lines must then be copied into the old file) and `old_id` set;
// gone when the old CSV was removed meanwhile (POSIX); unusable when it is
// no longer one that may be replaced.
OldCsv ready_old(std::string_view name, const FileIdentity& log_id,
                 FileHandle::Native unfinished, FileHandle& old, bool& renamable,
                 FileIdentity& old_id);

// The old CSV went while the lines were written: the unfinished file gets a
// new file's mode (POSIX; ready_old never says gone on Windows).
void give_new_file_mode(FileHandle::Native unfinished);

// Flushes `file` to the disk. @return false on failure.
bool flush_file(FileHandle::Native file);

// @return a second way to read the unfinished file after its handle is
// closed, for a copy into the old CSV: POSIX duplicates the descriptor;
// Windows opens the file by name when it copies, and returns none.
FileHandle keep_for_copy(FileHandle::Native unfinished);

// Just before a rename over the old CSV: POSIX closes it (a FUSE driver
// renames a file that is still open out of the way first, and with no
// folder entry free for that the old CSV is lost); Windows holds it.
void before_replace(FileHandle& old);

enum class Replaced { done, refused, failed };

// Puts the unfinished file `temp` in place of the old CSV `name`, keeping
// what it has (Windows' ReplaceFileW keeps its ACL, then a plain rename).
// @return done; refused where the name can be written but not replaced
// (POSIX: a file mounted over it; Windows: a file held open without
// sharing its deletion), the lines to be copied into it instead; failed
// otherwise (POSIX only).
Replaced replace(std::string_view temp, std::string_view name);

// After a refused replace: `old` is the old CSV again, or closed when it is
// no longer the very file `old_id` (POSIX opens it again; Windows still
// holds it).
void reopen_after_refusal(std::string_view name, const FileIdentity& log_id,
                          const FileIdentity& old_id, FileHandle& old);

// @return whether nothing stands under `name` any more (POSIX: a driver
// that lost the old CSV in a failed rename).
bool name_lost(std::string_view name);

enum class Copy { done, no_room, cannot_reserve, failed };

// Copies the unfinished file (`kept` from keep_for_copy, or `temp` by name)
// into the old CSV `old`, cut to the copy's length, and flushes it: the old
// file keeps its identity, and so everything it had. The room is taken
// first, so that a full disk stops the copy before the old file is touched.
// @return done; no_room or cannot_reserve (the room cannot be taken for
// certain: POSIX) with `old` unchanged; failed with `old` spoilt.
Copy copy_into(const FileHandle& kept, std::string_view temp, const FileHandle& old);

// Moves `temp` to `name`, replacing whatever stands there (a new CSV's
// lines: the newest whole CSV wins). @return false on failure.
bool move_over(std::string_view temp, std::string_view name);

// Removes the file `name`, if it is there.
void remove_file(std::string_view name);

// Flushes the folder of `name`, so that a rename reaches the disk (POSIX;
// Windows renames write through).
void flush_folder(std::string_view name);

}  // namespace keldro::platform
