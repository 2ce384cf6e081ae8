/*
 * Tests the permission bits of the state directory and then of the pin file inside it, stopping at
 * the first refusal. Both tests share one helper, which is given the mode and the advice to print,
 * and a failed inspection is passed on unchanged.
 */
#include "nimbrelctl-agent/statefiles.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/secret_io.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::statefiles {
namespace fs = std::filesystem;
using core::io::display;

namespace {

// Read permission is not tested: 0755 has neither bit and passes, while 0775 has the group's and
// is refused.
constexpr unsigned kWritableByOthers = S_IWGRP | S_IWOTH;

Status refuse_if_writable(const fs::path& path, const struct stat& st, std::string_view private_mode,
                          std::string_view what_to_redo) {
  if ((st.st_mode & kWritableByOthers) == 0) return {};
  return fail(Error(fmt::format("{0} is writable by other accounts (mode {1:o}). If no one else could have written "
                                "to it, make it private with `chmod {2} {0}`; otherwise remove it and {3}, since "
                                "another account may have put in a pin of its own.",
                                display(path), secret_io::permission_bits(st), private_mode, what_to_redo),
                    ErrorKind::PermissionDenied));
}

}  // namespace

// The directory matters as much as the file, because whoever can write to it can replace a file
// whose own mode is 600.
Status refuse_writable_by_others(const fs::path& state_dir) {
  auto dir = secret_io::inspect(state_dir);
  if (!dir) return fail(std::move(dir.error()));
  if (*dir)
    if (Status open = refuse_if_writable(state_dir, **dir, "700", "pair this machine again"); !open) return open;
  const fs::path pins_file = state_dir / pins::kFileName;
  auto file = secret_io::inspect(pins_file);
  if (!file) return fail(std::move(file.error()));
  if (*file)
    if (Status open = refuse_if_writable(pins_file, **file, "600", "pair again with the machines it held"); !open)
      return open;
  return {};
}

}  // namespace nimbrel::agent::statefiles
