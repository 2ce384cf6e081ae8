#include "nimbrelctl-agent/clusterdriver/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::clusterdriver {
namespace {

using protocol::msg::RankStarted;
using testing::kAlpha;
using testing::kBeta;
using testing::kGamma;

ResolvedRank rank(std::uint16_t r, const protocol::NodeId& node, std::string name, DialTarget target) {
  cluster::RankAssignment a{node, r, 3, "10.0.0.1", 29500, "duo", "hash-1", {{"port", 9000}, {"tp", "auto"}}};
  return ResolvedRank{std::move(a), protocol::DisplayName(std::move(name)), target};
}

DialTarget peer(const char* ip) { return DialTarget::at(fleet::SocketAddress(boost::asio::ip::make_address(ip), 34334)); }

// A cluster with this node's rank, an IPv4 and an IPv6 machine, and a row
// gone from `started` as after a stop that did not stop everything.
RunningCluster three() {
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
  EXPECT_TRUE(text.starts_with("{\n  \"format\": 1,\n  \"epoch\": \"eeee")) << text;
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
  for (const char* member : {"  \"committing\": false,\n", "  \"stopping_since\": 0,\n"}) {
    ASSERT_NE(earlier.find(member), std::string::npos) << earlier;
    earlier.erase(earlier.find(member), std::string_view(member).size());
  }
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
  later.replace(later.find("\"format\": 1"), 11, "\"format\": 2");
  std::string unreadable_peer = whole;
  unreadable_peer.replace(unreadable_peer.find("10.0.0.2:34334"), 14, "10.0.0.2");
  const std::vector<std::string> both = {"nimbrel-duo-rank0", "nimbrel-duo-rank2"};
  const std::vector<Case> cases = {
      {"cut short", whole.substr(0, whole.rfind("\"endpoint\"")), "", both},
      {"a later format", later, "it is in format 2, and this agent reads format 1 only", both},
      {"a peer without its port", unreadable_peer, "`10.0.0.2` is not a peer address", both},
      {"no record at all", "[]", "", {}},
      {"not JSON", "\x01 nimbrel-x-rank1 nimbrel-x-rank1", "", {"nimbrel-x-rank1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_record(c.text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().joined().starts_with(c.why)) << read.error().joined();
    EXPECT_EQ(containers_named(c.text), c.containers);
  }
}

class RecordFileTest : public ::testing::Test {
 protected:
  nimbrel::testing::TempDir dir;
  RecordFile file{nimbrel::testing::real_files(), dir.path()};
};

TEST_F(RecordFileTest, IsOwnerOnlyAndGoesOnceRemoved) {
  EXPECT_EQ(file.path(), dir.path() / "cluster.json");
  const Resumed none = file.resume();
  EXPECT_FALSE(none.cluster);
  EXPECT_FALSE(none.line);

  ASSERT_TRUE(file.save(three()));
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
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

  dir.write("cluster.json", "{}");
  EXPECT_TRUE(file.resume().line->ends_with(
      "no container names could be made out of it: stop the containers named nimbrel-<recipe>-rank<N> on the "
      "machines of that launch (`docker rm -f NAME`), then remove the file, which is left as it was\n"));
}

}  // namespace
}  // namespace nimbrel::agent::clusterdriver
