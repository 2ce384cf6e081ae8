#pragma once
// The browser token: the secret the website sends in its first message on
// the browser channel, so that only a page this machine's user was given the
// token for can drive the agent. It lives in `browser.token` in the state
// directory as 64 lowercase hexadecimal digits; `agent token` prints it and
// `agent token --rotate` replaces it. The running agent reads it once at
// start-up, so a rotation reaches the agent at its next start.
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::token {

inline constexpr std::string_view kFileName = "browser.token";

// `state_dir`/browser.token.
std::filesystem::path file_in(const std::filesystem::path& state_dir);

// 32 bytes of the operating system's entropy as 64 lowercase hexadecimal
// digits; "reading from the system CSPRNG" over the system's error.
Result<std::string> generate();

// The token kept in `state_dir`, created (with the directory, "creating
// {dir}") when the file does not exist. An existing file is trimmed of
// surrounding white space and refused when it cannot be inspected
// ("inspecting {path}") or read ("reading {path}"), when it grants anything
// to the group or other accounts ("... is readable by other accounts (mode
// 644) ...", advising a rotation), or when what is left is not exactly 64
// bytes ("... does not contain a well-formed token; ..."). A refused file is
// left as it is. Of several processes creating the token at once, all end
// with the one that was placed first. The file is read and first created
// through `files`.
Result<std::string> load_or_create(const core::io::FileSystem& files, const std::filesystem::path& state_dir);

// Writes a new token to `state_dir` (created when missing; its error comes
// without context) in one rename, owner-only whatever the old file allowed,
// so a file refused for its permissions is cured. Gives the new token.
Result<std::string> rotate(const std::filesystem::path& state_dir);

}  // namespace nimbrel::agent::token
