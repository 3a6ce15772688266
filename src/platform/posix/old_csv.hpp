// What the old CSV keeps on POSIX when new lines replace it: its group,
// mode, ACL and user attributes given to the new file, or its very inode
// when the lines are copied into it. Internal to src/platform/posix/.
#pragma once

#include <sys/stat.h>

#include "platform/replacing.hpp"

namespace keldro::platform {

// Gives `fd` the permission bits `mode`. @return false only when it has
// per-file permissions and would not take them.
bool set_mode(int fd, mode_t mode);

// Gives the new file `to` what the old file `from` (described by `old`)
// has: its group, mode, access ACL and user.* extended attributes.
// @return false when any of them would not take: the new file is then not
// what the old one was, and must not replace it.
bool give_what_it_had(int to, int from, const struct stat& old);

// Copies all of file `from` into the open file `to`, cut to the copy's
// length, and flushes it. Every block the copy will write is reserved
// first; where that cannot be done for certain the copy is not begun.
// @return done; no_room or cannot_reserve with `to` unchanged (its bytes,
// size and times); failed with `to` spoilt.
Copy copy_file_into(int from, int to);

}  // namespace keldro::platform
