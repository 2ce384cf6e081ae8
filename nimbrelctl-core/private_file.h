#pragma once
// Files that hold secrets: the node key, the pinned peers, the browser token.
// Every one is written here, never through FileSystem, so that each ends
// owner-only and is replaced whole or not at all.
#include <filesystem>
#include <string_view>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::private_file {

// Replaces the secret file at `path` with `bytes`. The new file is always
// 0600, whatever the file it replaces allowed: a secret must never inherit a
// group- or world-readable (or setuid) mode from an older file. The bytes go
// to a private temporary sibling (`.{name}.tmp{pid}.{n}`), are flushed to
// disk and renamed over the target, and the directory is flushed so the
// rename survives a crash. If `path` is a symbolic link, its destination is
// replaced and the link kept, unless `links` is NoFollow: then the link
// itself is replaced and whatever it points at is left alone. The directory
// must exist already.
Status write(const std::filesystem::path& path, std::string_view bytes, io::Links links = io::Links::Follow);

// Succeeds when the file grants nothing to the group or to other accounts.
Status verify(const std::filesystem::path& path);

}  // namespace nimbrel::core::private_file
