/*
 * Runs `refuse_writable_by_others` over a table of modes for a state directory and the peers.json
 * inside it. For each row the directory, and the file if the row has one, is made afresh and given
 * its mode, and a refusal is compared with the whole expected text. The write bit for group or for
 * others is what causes a refusal; read bits do not.
 */
#include "nimbrelctl-agent/statefiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel::agent::statefiles {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

std::string dir_refusal(const fs::path& dir, unsigned mode) {
  return fmt::format("{0} is writable by other accounts (mode {1:o}). If no one else could have written to it, make "
                     "it private with `chmod 700 {0}`; otherwise remove it and pair this machine again, since another "
                     "account may have put in a pin of its own.",
                     dir.string(), mode);
}

std::string file_refusal(const fs::path& file, unsigned mode) {
  return fmt::format("{0} is writable by other accounts (mode {1:o}). If no one else could have written to it, make "
                     "it private with `chmod 600 {0}`; otherwise remove it and pair again with the machines it held, "
                     "since another account may have put in a pin of its own.",
                     file.string(), mode);
}

// Reading is no threat; writing by anyone but the owner is, for the
// directory and for the pins alike.
TEST(RefuseWritableByOthers, ATableOfModes) {
  struct Case {
    mode_t dir;
    std::optional<mode_t> pins;  // none: no peers.json yet
    bool dir_refused;
    bool pins_refused;
  };
  // 0720 and 0702 set a single write bit, for the group and for others. In the last row both are
  // writable, and the refusal names the directory: it takes precedence over the file.
  const Case cases[] = {
      {0700, std::nullopt, false, false}, {0700, 0600, false, false}, {0755, 0644, false, false},
      {0500, 0400, false, false},         {0770, 0600, true, false},  {0777, std::nullopt, true, false},
      {0702, 0600, true, false},          {0720, 0600, true, false},  {0700, 0620, false, true},
      {0700, 0602, false, true},          {0700, 0666, false, true},  {0777, 0666, true, false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "state";
    fs::create_directory(dir);
    const fs::path pins = dir / "peers.json";
    if (c.pins) {
      tmp.write("state/peers.json", "[]");
      ASSERT_EQ(::chmod(pins.c_str(), *c.pins), 0);
    }
    // Comes after peers.json is written, since a directory of mode 0500 takes no new files from an
    // ordinary owner. The mode goes back to 0700 before any assertion on the result can leave the
    // loop, so the contents can be deleted.
    ASSERT_EQ(::chmod(dir.c_str(), c.dir), 0);
    const Status checked = refuse_writable_by_others(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string label = fmt::format("dir {:o}, pins {}", c.dir, c.pins ? fmt::format("{:o}", *c.pins) : "none");
    if (c.dir_refused) {
      ASSERT_FALSE(checked) << label;
      EXPECT_EQ(checked.error().joined(), dir_refusal(dir, c.dir)) << label;
      EXPECT_EQ(checked.error().kind(), ErrorKind::PermissionDenied);
    } else if (c.pins_refused) {
      ASSERT_FALSE(checked) << label;
      EXPECT_EQ(checked.error().joined(), file_refusal(pins, *c.pins)) << label;
    } else {
      // The streamed part is evaluated only on failure, so `error()` is not called on a success.
      EXPECT_TRUE(checked) << label << ": " << checked.error().joined();
    }
  }
}

}  // namespace
}  // namespace nimbrel::agent::statefiles
