/*
 * Drives the cluster record through its text form and its file form. A `RunningCluster` built by
 * `three()` is turned into text by `write_record` and back by `read_record`, and the tests compare
 * the result as a whole value. Altered copies of that text check the refusals, and
 * `containers_named` then has to pull container names out of the same raw text, with no parse
 * behind it. The fixture tests repeat this on disk through `RecordFile`, where `resume` gives back
 * a cluster, or a line that says why there is none, and leaves the file untouched.
 */
#include "nimbrelctl-agent/clusterdriver/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-agent/clusterdriver/kept.h"
#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::clusterdriver {
namespace {

using protocol::msg::RankStarted;
using testing::kAlpha;
using testing::kBeta;
using testing::kGamma;

// Builds one planned rank; the fixed 3 matches the three ranks that `three()` puts together.
ResolvedRank rank(std::uint16_t r, const protocol::NodeId& node, std::string name, DialTarget target) {
  // The parameters hold one number and one string, so a round trip has to keep the two kinds
  // apart: 9000 must not come back as "9000".
  cluster::RankAssignment a{node, r, 3, "10.0.0.1", 29500, "duo", "hash-1", {{"port", 9000}, {"tp", "auto"}}};
  return ResolvedRank{std::move(a), protocol::DisplayName(std::move(name)), target};
}

// Takes an IPv4 or an IPv6 literal. The port is fixed at 34334, which the tests below look for in
// the written text.
DialTarget peer(const char* ip) { return DialTarget::at(fleet::SocketAddress(boost::asio::ip::make_address(ip), 34334)); }

// A cluster with this node's rank, an IPv4 and an IPv6 machine, and a row
// gone from `started` as after a stop that did not stop everything.
RunningCluster three() {
  // Ranks 0, 1 and 2 are planned, but only 0 and 2 have a started row. The closing `true` is
  // `tearing_down`, so a test that wants a commit under way has to clear it first.
  return RunningCluster{
      {rank(0, kAlpha, "alpha", DialTarget::local()), rank(1, kBeta, "beta", peer("10.0.0.2")),
       rank(2, kGamma, "gamma", peer("fd00:99::3"))},
      {RankStarted{kAlpha, protocol::DisplayName("alpha"), 0, "nimbrel-duo-rank0", "http://10.0.0.1:9000"},
       RankStarted{kGamma, protocol::DisplayName("gamma"), 2, "nimbrel-duo-rank2", std::nullopt}},
      std::string(32, 'e'),
      true};
}

TEST(ClusterRecord, ReadsBackWhatItWrote) {
  const RunningCluster cluster = three();
  const std::string text = write_record(cluster);
  // Pins the layout as well as the content: the format number comes first, then the epoch,
  // indented by two spaces. Tests below edit the text by exact substrings and depend on this
  // layout.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": 1,\n  \"epoch\": \"eeee")) << text;
  // An IPv6 address is written in brackets, since its own colons would otherwise run into the one
  // before the port.
  EXPECT_NE(text.find("\"peer\": \"[fd00:99::3]:34334\""), std::string::npos) << text;
  auto back = read_record(text);
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(*back, cluster);
}

TEST(ClusterRecord, KeepsACommitUnderWayAndWhenATeardownBeganAndReadsRecordsWithoutThem) {
  RunningCluster committing = three();
  committing.tearing_down = false;
  committing.committing = true;
  EXPECT_EQ(read_record(write_record(committing)), committing);
  RunningCluster stopping = three();
  stopping.stopping_since = 1750000000;
  EXPECT_EQ(read_record(write_record(stopping)), stopping);

  // As an earlier agent wrote it, found by an upgrade while its cluster runs.
  std::string earlier = write_record(three());
  // Cuts the two members out as whole lines, with indent and trailing comma, so that what remains
  // is still valid JSON. The assertion stops the test before `erase` is handed `npos`, which would
  // throw.
  for (const char* member : {"  \"committing\": false,\n", "  \"stopping_since\": 0,\n"}) {
    ASSERT_NE(earlier.find(member), std::string::npos) << earlier;
    earlier.erase(earlier.find(member), std::string_view(member).size());
  }
  // A missing `committing` reads as false and a missing `stopping_since` as 0, the values
  // `three()` already has, so the shortened record equals the full one.
  EXPECT_EQ(read_record(earlier), three());
}

TEST(ClusterRecord, RefusesWhatItCannotReadAndStillNamesItsContainers) {
  const std::string whole = write_record(three());
  struct Case {
    std::string what;
    std::string text;
    std::string why;  // the start of the refusal
    std::vector<std::string> containers;
  };
  std::string later = whole;
  // 11 is the length of `"format": 1`, so only the number changes and the rest of the record stays
  // well formed.
  later.replace(later.find("\"format\": 1"), 11, "\"format\": 2");
  std::string unreadable_peer = whole;
  unreadable_peer.replace(unreadable_peer.find("10.0.0.2:34334"), 14, "10.0.0.2");
  RunningCluster unplanned_machine = three();
  // Drops gamma's planned rank but keeps its started row, so the row has no rank to belong to.
  unplanned_machine.ranks.pop_back();
  RunningCluster unplanned_rank = three();
  // Alpha's row now claims rank 1, which the plan gives to beta. Machine and rank must match
  // together; finding each somewhere in the plan is not enough.
  unplanned_rank.started.front().rank = 1;
  const std::vector<std::string> both = {"nimbrel-duo-rank0", "nimbrel-duo-rank2"};
  const std::vector<Case> cases = {
      {"cut short", whole.substr(0, whole.rfind("\"endpoint\"")), "", both},
      {"a later format", later, "it is in format 2, and this agent reads format 1 only", both},
      {"a peer without its port", unreadable_peer, "`10.0.0.2` is not a peer address", both},
      {"no record at all", "[]", "", {}},
      {"not JSON", "\x01 nimbrel-x-rank1 nimbrel-x-rank1", "", {"nimbrel-x-rank1"}},
      // Neither asked about nor stopped, were it taken as it is.
      {"a started row on a machine without a rank", write_record(unplanned_machine),
       "it counts nimbrel-duo-rank2 on gamma as started, but its plan has no rank 2 on that machine", both},
      {"a started row for another rank of its machine", write_record(unplanned_rank),
       "it counts nimbrel-duo-rank0 on alpha as started, but its plan has no rank 1 on that machine", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_record(c.text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().joined().starts_with(c.why)) << read.error().joined();
    // The names come from the raw text, so they are found even where `read_record` gave nothing. A
    // name that occurs twice is listed once.
    EXPECT_EQ(containers_named(c.text, 10), c.containers);
  }
}

// Names are picked out in one pass whatever the text: a name as long as the
// file once crashed the start, and a file full of names took a minute.
TEST(ClusterRecord, ContainerNamesArePickedOutInOnePass) {
  const std::string recipe64(64, 'r');
  const std::string letters(50'000, 'a');
  struct Case {
    std::string what;
    std::string text;
    std::size_t most;
    std::vector<std::string> containers;
  };
  std::string many;
  for (int i = 0; i < 20'000; ++i) many += fmt::format("nimbrel-m{}-rank{} ", i, i % 7);
  // Names come back in order of first appearance, up to `most`. The recipe part runs as far as it
  // can: in `nimbrel-a-rank1-rank22b` the recipe is `a-rank1`, the rank is 22 and the `b` is left
  // over. A recipe may have 64 characters but not 65, and at most five digits count as the rank,
  // so 1234567 gives 12345. A prefix that leads to no name must not hide a real name further on.
  const std::vector<Case> cases = {
      {"one name, twice", "x nimbrel-duo-rank1, nimbrel-duo-rank1.", 10, {"nimbrel-duo-rank1"}},
      {"the longest recipe a rank follows", "nimbrel-a-rank1-rank22b", 10, {"nimbrel-a-rank1-rank22"}},
      {"a recipe id at its longest", "nimbrel-" + recipe64 + "-rank3", 10, {"nimbrel-" + recipe64 + "-rank3"}},
      {"a recipe longer than a recipe id", "nimbrel-" + recipe64 + "r-rank3", 10, {}},
      {"a rank of more than 16 bits", "nimbrel-duo-rank1234567", 10, {"nimbrel-duo-rank12345"}},
      {"no recipe", "nimbrel--rank1 nimbrel-rank1", 10, {}},
      {"fifty thousand letters", "nimbrel-" + letters, 10, {}},
      {"fifty thousand letters, then a name", "nimbrel-" + letters + "nimbrel-x-rank1", 10, {"nimbrel-x-rank1"}},
      {"prefixes end to end", std::string("nimbrel-") + std::string(30'000, '-') + "nimbrel-y-rank0", 10,
       {"nimbrel-y-rank0"}},
      {"more than asked for", many, 3, {"nimbrel-m0-rank0", "nimbrel-m1-rank1", "nimbrel-m2-rank2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(containers_named(c.text, c.most), c.containers);
  }
}

class RecordFileTest : public ::testing::Test {
 protected:
  nimbrel::testing::TempDir dir;
  // Declared after `dir` because members are initialised in declaration order and this one needs
  // the directory's path.
  RecordFile file{nimbrel::testing::real_files(), dir.path()};
};

TEST_F(RecordFileTest, IsOwnerOnlyAndGoesOnceRemoved) {
  EXPECT_EQ(file.path(), dir.path() / "cluster.json");
  // With no file there is neither a cluster nor a line: a missing record is the ordinary case and
  // is not reported.
  const Resumed none = file.resume();
  EXPECT_FALSE(none.cluster);
  EXPECT_FALSE(none.line);

  ASSERT_TRUE(file.save(three()));
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Resumed found = file.resume();
  EXPECT_EQ(found.cluster, three());
  EXPECT_EQ(found.line, resumed_line(three(), file.path()));

  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(std::filesystem::exists(file.path()));
  EXPECT_TRUE(file.remove()) << "a record already gone is removed";
}

TEST_F(RecordFileTest, ARecordItCannotReadIsSaidOnceAndLeftAsItWas) {
  const std::string whole = write_record(three());
  const std::string cut = whole.substr(0, whole.rfind("\"endpoint\""));
  dir.write("cluster.json", cut);
  const Resumed found = file.resume();
  EXPECT_FALSE(found.cluster);
  ASSERT_TRUE(found.line);
  const std::string start = "cluster: could not read " + file.path().string() + " (";
  EXPECT_TRUE(found.line->starts_with(start)) << *found.line;
  EXPECT_TRUE(found.line->ends_with(
      "), so the cluster it records is neither supervised nor stopped by this agent; it names nimbrel-duo-rank0, "
      "nimbrel-duo-rank2: stop those containers on the machines of that launch (`docker rm -f NAME`), then remove "
      "the file, which is left as it was\n"))
      << *found.line;
  EXPECT_EQ(std::count(found.line->begin(), found.line->end(), '\n'), 1);
  EXPECT_EQ(nimbrel::testing::read_file(file.path()), cut);

  // Valid JSON, but with no names in it, so the line falls back to the general naming pattern.
  dir.write("cluster.json", "{}");
  EXPECT_TRUE(file.resume().line->ends_with(
      "no container names could be made out of it: stop the containers named nimbrel-<recipe>-rank<N> on the "
      "machines of that launch (`docker rm -f NAME`), then remove the file, which is left as it was\n"));
}

// Whatever stands in the record's place, the start goes on at once with one
// short line, and the file is left as it was found.
TEST_F(RecordFileTest, DamagedRecordsAreRefusedWithoutWaitingOrReadingOn) {
  RunningCluster unplanned = three();
  unplanned.ranks.pop_back();
  std::string names_under_the_bound;
  // Stops 64 bytes short of the limit. One more entry is at most 26 bytes, even with a ten-digit
  // number, so the text stays under it.
  for (int i = 0; names_under_the_bound.size() < kMaxRecordBytes - 64; ++i)
    names_under_the_bound += fmt::format("nimbrel-n{}-rank1 ", i);
  std::string names_over_the_bound;
  // An entry is at least 19 bytes, so the text passes 3.8 million bytes, well over 1 MiB. Its case
  // expects no names, although the text is full of them.
  for (int i = 0; i < 200'000; ++i) names_over_the_bound += fmt::format("\"nimbrel-n{}-rank1\" ", i);
  const std::string valid = write_record(three());

  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> place;
    std::string why;    // inside the line's brackets
    std::string names;  // what the line says of the containers
  };
  // The inner lambda copies `t`, since it is stored in the case table and runs after this call has
  // returned.
  auto text = [&](std::string t) { return [this, t](const std::filesystem::path&) { dir.write("cluster.json", t); }; };
  const std::string none = "no container names could be made out of it";
  const std::string link = "it is a symbolic link, not a regular file";
  // A blocking open of a FIFO waits for a writer and /dev/zero has no end, so reading either would
  // hang the start. Where many names are found, the line lists eight, n0 to n7, and then says "and
  // more".
  const std::vector<Case> cases = {
      {"a name of fifty thousand letters", text("nimbrel-" + std::string(50'000, 'a')),
       "expected ident at line 1 column 2", none},
      {"a FIFO",
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file", none},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       link, none},
      {"a link to a record", [&](const std::filesystem::path& p) {
         // The target is a valid record, so the refusal can only come from the link itself.
         std::filesystem::create_symlink(dir.write("elsewhere.json", valid), p);
       }, link, none},
      {"two hundred thousand names", text(names_over_the_bound), "it is larger than 1 MiB", none},
      {"a megabyte of names", text(names_under_the_bound), "expected ident at line 1 column 2",
       "it names nimbrel-n0-rank1, nimbrel-n1-rank1, nimbrel-n2-rank1, nimbrel-n3-rank1, nimbrel-n4-rank1, "
       "nimbrel-n5-rank1, nimbrel-n6-rank1, nimbrel-n7-rank1 and more: stop those containers, and the others it "
       "names, on"},
      {"a started row on a machine without a rank", text(write_record(unplanned)),
       "it counts nimbrel-duo-rank2 on gamma as started, but its plan has no rank 2 on that machine",
       "it names nimbrel-duo-rank0, nimbrel-duo-rank2: stop those containers on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's entry, since `mkfifo` and `create_symlink` fail on a path that
    // exists. For a link this removes the link, not its target.
    std::filesystem::remove(file.path());
    c.place(file.path());
    struct stat before {};
    // `lstat` looks at the link itself, where `stat` would follow it to its target.
    ASSERT_EQ(::lstat(file.path().c_str(), &before), 0);
    const Resumed found = file.resume();
    EXPECT_FALSE(found.cluster);
    ASSERT_TRUE(found.line);
    const std::string start = "cluster: could not read " + file.path().string() + " (" + c.why + "), ";
    EXPECT_TRUE(found.line->starts_with(start)) << found.line->substr(0, 400);
    EXPECT_NE(found.line->find(c.names), std::string::npos) << found.line->substr(0, 400);
    EXPECT_LT(found.line->size(), 1000u);
    struct stat after {};
    ASSERT_EQ(::lstat(file.path().c_str(), &after), 0);
    // The same inode and mode show that the entry was not replaced, nor its type or permissions
    // changed.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// A record written through a link would land wherever the link points.
TEST_F(RecordFileTest, ASaveReplacesALinkInItsPlaceAndLeavesWhatItPointsAtAlone) {
  const std::filesystem::path theirs = dir.write("elsewhere/theirs", "theirs");
  std::filesystem::create_symlink(theirs, file.path());
  ASSERT_TRUE(file.save(three()));
  EXPECT_FALSE(std::filesystem::is_symlink(file.path()));
  EXPECT_EQ(nimbrel::testing::read_file(theirs), "theirs");
  // `resume` refuses links, so reading the cluster back also shows that a regular file now stands
  // there.
  EXPECT_EQ(file.resume().cluster, three());
}

}  // namespace
}  // namespace nimbrel::agent::clusterdriver
