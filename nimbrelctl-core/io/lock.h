#pragma once
// Exclusive advisory locks on a file (flock), for files that several
// processes change. A lock belongs to the open file, not to the process: two
// open files of one process exclude each other just as two processes do, and
// the kernel drops a lock when the file closes, also when its holder dies,
// so a crash never leaves one held. Releasing a lock is closing its Fd. The
// file is opened through FileSystem::open_lock_file (io/fs.h).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::io {

// Takes the exclusive lock on `file` if nobody holds it: false when another
// open file does (or a signal broke in), without waiting.
Result<bool> try_lock(const Fd& file);

// Waits for the exclusive lock on `file` as long as it takes.
Status lock(const Fd& file);

// For each of `files`, the id of a running process that has it open, if
// one has: what another program's lock file stands for (git holds its
// `.lock` files open while it writes them). Only the processes whose open
// files this account may look at are seen. A file that is not there is
// held by nobody. An error when the processes cannot be looked at at all,
// since then no file can be said to be free.
Result<std::vector<std::optional<pid_t>>> processes_holding(const std::vector<std::filesystem::path>& files);

}  // namespace nimbrel::core::io
