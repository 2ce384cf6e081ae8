#pragma once
// The head's record of the cluster it runs, kept in its state directory so
// that an agent that restarts (an upgrade, a crash, a ctrl-c) goes on
// supervising the cluster and can still stop it: its ranks are the engine
// and keep running through the restart. The driver replaces the record
// whenever the running cluster changes and removes it once nothing of the
// cluster runs.
//
// The file, `cluster.json`, is owner-only and replaced whole, like the pins.
// It is the agent's own: a symbolic link in its place is neither read nor
// written through (a save replaces the link), and only a regular file of
// bounded size is read, so that nothing put there can hang, crash or flood
// an agent's start.
// One JSON object, members in this order:
//   "format"        1
//   "epoch"         the ceremony that started the cluster
//   "tearing_down"  true once the cluster is being torn down
//   "committing"    true while the commit that starts it is under way
//   "preparing"     true while it holds only a prepare that waits for its
//                   commit (no rank started; each may hold a reservation)
//   "stopping_since" when a teardown first failed to stop the ranks left,
//                   in Unix seconds (0: not known)
//   "ranks"         the plan's ranks in rank order, each {"assignment": a
//                   RankAssignment, "name": the machine's display name,
//                   "peer": null for this node, else "addr:port" of the
//                   machine's peer listener ("[addr]:port" for IPv6)}
//   "started"       the ranks still counted as running, each as the website
//                   sees it: {"node", "name", "rank", "container",
//                   "endpoint"}
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/clusterdriver/resolve.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::clusterdriver {

inline constexpr std::string_view kRecordFile = "cluster.json";
// The only format this agent writes and reads.
inline constexpr std::uint32_t kRecordFormat = 1;
// A record holds a few hundred bytes a rank; a larger file is no record.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;
// How many containers the line about an unreadable record names at most.
inline constexpr std::size_t kContainersNamed = 8;

std::string write_record(const RunningCluster& cluster);
// The cluster a record's text holds. Refuses another format, whatever the
// JSON reader refuses, with its text, and a record at odds with itself: a
// started row for a rank its plan does not hold would be neither supervised
// nor stopped.
Result<RunningCluster> read_record(std::string_view text);

// The rank containers ("nimbrel-…-rankN") a record's text names, in order
// and each once, at most `most` of them, picked out of the text itself: a
// file cut short or otherwise unreadable still gives what it can. One pass
// over the text, however it reads.
std::vector<std::string> containers_named(std::string_view text, std::size_t most);

// Where the driver keeps its record; the driver's tests keep it in memory.
class ClusterRecord {
 public:
  virtual ~ClusterRecord() = default;
  virtual Status save(const RunningCluster& cluster) const = 0;
  // A record that is not there is removed already.
  virtual Status remove() const = 0;
  // Whether anything stands in the record's place, readable or not.
  virtual Result<bool> present() const = 0;
};

// What an agent found at start: the cluster to supervise again, and the
// line that says so or says why the record could not be read. Neither when
// there is no record; no line for a commit that never finished or a prepare
// never committed, whose first supervision pass says what became of it.
struct Resumed {
  std::optional<RunningCluster> cluster;
  std::optional<std::string> line;  // ends in a line feed
  // A record that could not be read: why no launch may start while it is in
  // place, since the launch's first save would replace it, and what to do.
  std::optional<std::string> unreadable;
};

// The record in `state_dir`.
class RecordFile final : public ClusterRecord {
 public:
  // `files` must outlive the record.
  RecordFile(const core::io::FileSystem& files, const std::filesystem::path& state_dir);

  const std::filesystem::path& path() const { return path_; }
  Status save(const RunningCluster& cluster) const override;
  Status remove() const override;
  Result<bool> present() const override;

  // Reads the record at start. One that cannot be read is left where it is:
  // its line names the file, why, the first containers that can be made out
  // of it, and what to do; so does the refusal of launches while it stays.
  Resumed resume() const;

 private:
  const core::io::FileSystem* files_;
  std::filesystem::path path_;
};

}  // namespace nimbrel::agent::clusterdriver
