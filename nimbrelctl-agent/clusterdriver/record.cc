/*
 * Converts the running cluster to and from its JSON record, and handles that record as a file.
 * Writing copies the cluster into a form that carries the format number and lets a schema lay out
 * the members. Reading goes the other way in stages: parse, check the format, read the members,
 * then check that they agree with each other. At start, a failure at any stage, or in reading the
 * file, ends in the same place, where container names are searched for in whatever raw text was
 * obtained, so that the user can still stop them by hand.
 */
#include "nimbrelctl-agent/clusterdriver/record.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrelctl-agent/clusterdriver/kept.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/fleet.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"
#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::agent::clusterdriver {
namespace {

// The file's own form: the running cluster under its format number.
struct Stored {
  // Members are filled by position in write_record, so their order here and there must change
  // together. Swapping two neighbouring flags would still compile and would store each under the
  // other's name.
  std::uint32_t format = kRecordFormat;
  std::string epoch;
  bool tearing_down = false;
  bool committing = false;
  bool preparing = false;
  std::uint64_t stopping_since = 0;
  std::vector<ResolvedRank> ranks;
  std::vector<protocol::msg::RankStarted> started;
};

}  // namespace
}  // namespace nimbrel::agent::clusterdriver

namespace nimbrel::protocol::json::codec {

using agent::clusterdriver::DialTarget;
using agent::clusterdriver::ResolvedRank;
using agent::clusterdriver::Stored;

// This node's rank is null; another machine's, its peer listener as text.
struct DialTargetC {
  using type = DialTarget;
  static Value write(const DialTarget& t) {
    // A target without a peer address is this node, and read turns the null back into a local
    // target.
    if (!t.peer) return Value();
    return Value(agent::fleet::socket_text(*t.peer));
  }
  static void put(std::string& out, const DialTarget& t) { json::write_to(out, write(t)); }
  static Read<DialTarget> read(const Value& v) {
    if (v.is_null()) return DialTarget::local();
    auto text = json::read_string(v);
    if (!text) return json::refuse(std::move(text.error()));
    // The last colon is the one before the port, also for IPv6: "[::1]:7000" splits into "[::1]"
    // and "7000".
    const std::size_t colon = text->rfind(':');
    std::uint16_t port = 0;
    const char* end = text->data() + text->size();
    if (colon != std::string::npos) {
      // A port past 65535 leaves `port` as it was: read as 0, it would be
      // dialled at a port nothing listens on.
      const auto [stop, ec] = std::from_chars(text->data() + colon + 1, end, port);
      // The number must reach the end of the text, so "7000x" is refused, as are an empty port and
      // 70000, which does not fit 16 bits. Each of these falls through to the refusal below.
      if (ec == std::errc{} && stop == end)
        if (auto addr = agent::clusterdriver::socket_address(std::string_view(*text).substr(0, colon), port))
          return DialTarget::at(*addr);
    }
    return json::refuse(fmt::format("`{}` is not a peer address", *text));
  }
};

using AssignmentC = Via<agent::cluster::RankAssignment, &agent::cluster::read_rank_assignment>;
using RankStartedC = Via<msg::RankStarted, &msg::read_rank_started>;

// Ties the members to their names in the file, where `target` is called "peer". Renaming one of
// the strings makes records already on disk unreadable under the same format number.
template <>
struct Schema<ResolvedRank> {
  using V = ResolvedRank;
  static constexpr std::string_view name = "ResolvedRank";
  static constexpr std::tuple fields{field<&V::assignment, AssignmentC>("assignment"),
                                     field<&V::name, DisplayNameC>("name"),
                                     field<&V::target, DialTargetC>("peer")};
};
// Defined before the schema of Stored, which uses it for the elements of "ranks".
struct ResolvedRankC : Record<ResolvedRank> {
  using type = ResolvedRank;
};

// Must follow the definition of Stored, whose members it points to, and precede the reads and
// writes below. A member added later has to be Defaulted too if records already written are to
// stay readable.
template <>
struct Schema<Stored> {
  using V = Stored;
  static constexpr std::string_view name = "ClusterRecord";
  static constexpr std::tuple fields{field<&V::format, U32>("format"),
                                     field<&V::epoch, Text>("epoch"),
                                     field<&V::tearing_down, Bool>("tearing_down"),
                                     // Absent from the records of earlier agents, which an
                                     // upgrade finds while their cluster runs.
                                     field<&V::committing, Bool, Presence::Defaulted>("committing"),
                                     field<&V::preparing, Bool, Presence::Defaulted>("preparing"),
                                     field<&V::stopping_since, U64, Presence::Defaulted>("stopping_since"),
                                     field<&V::ranks, List<ResolvedRankC>>("ranks"),
                                     field<&V::started, List<RankStartedC>>("started")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::agent::clusterdriver {

namespace json = protocol::json;
using StoredC = json::codec::Record<Stored>;
using core::io::display;

std::string write_record(const RunningCluster& cluster) {
  // The format number is the constant, not something taken from the cluster, so a saved record is
  // in the one format that read_record accepts.
  return json::write_pretty(
      StoredC::write(Stored{kRecordFormat, cluster.epoch, cluster.tearing_down, cluster.committing, cluster.preparing,
                            cluster.stopping_since, cluster.ranks, cluster.started}));
}

namespace {

// What the driver relies on beyond the record's form: every started row is
// one of the plan's ranks, which is how it is asked about and stopped; and a
// prepare, whose ranks are only released, has none started.
Status consistent(const RunningCluster& cluster) {
  // A prepare excludes the other two states, but a commit and a teardown may both be recorded at
  // once.
  if (cluster.preparing && (cluster.committing || cluster.tearing_down || !cluster.started.empty()))
    return fail("it records a prepare that waits for its commit, but also a cluster that was started",
                ErrorKind::InvalidInput);
  for (const auto& row : cluster.started) {
    // Node and rank must both match: with rank 1 planned on A, a started row for rank 1 on B is
    // refused. The reverse is not asked, since a planned rank without a started row may have
    // stopped or not have started yet.
    const bool planned = std::ranges::any_of(cluster.ranks, [&](const ResolvedRank& r) {
      return r.assignment.node == row.node && r.assignment.rank == row.rank;
    });
    if (!planned)
      return fail(fmt::format("it counts {} on {} as started, but its plan has no rank {} on that machine",
                              row.container, row.name.str(), row.rank),
                  ErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace

Result<RunningCluster> read_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(json::to_error(value.error()));
  // Asked first: another format need not have this one's members at all.
  if (value->type() == json::Type::Object)
    if (const json::Value* format = value->find("format")) {
      // A "format" that is no 32-bit number is not judged here but left to the full read below,
      // which meets the same member again.
      auto number = json::read_u32(*format);
      if (number && *number != kRecordFormat)
        return fail(fmt::format("it is in format {}, and this agent reads format {} only", *number, kRecordFormat),
                    ErrorKind::InvalidInput);
    }
  auto stored = StoredC::read(*value);
  if (!stored) return fail(json::to_error(stored.error()));
  // Filled by position in RunningCluster's own order, which differs from Stored's:
  // `stopping_since` comes before `preparing` here.
  RunningCluster cluster{std::move(stored->ranks), std::move(stored->started), std::move(stored->epoch),
                         stored->tearing_down, stored->committing, stored->stopping_since, stored->preparing};
  // Checked last, on the assembled cluster, so a caller never receives one whose rows and plan
  // disagree.
  if (Status fits = consistent(cluster); !fits) return fail(std::move(fits.error()));
  return cluster;
}

namespace {

// Capitals, underscores and quotes are not in the set, so the quote that closes a JSON string ends
// a name.
bool in_container_name(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Scans for the prefix and tries to complete a name after each one found, without relying on the
// JSON around it. With `most` at 0 it returns nothing.
std::vector<std::string> containers_named(std::string_view text, std::size_t most) {
  constexpr std::string_view kPrefix = protocol::msg::kContainerPrefix;
  constexpr std::string_view kRank = "-rank";
  // A rank's container is "nimbrel-{recipe}-rank{rank}": a recipe id, and a
  // 16-bit rank. Only that far past a prefix is ever looked at.
  constexpr std::size_t kRecipe = protocol::RecipeId::kMaxLength;
  // The largest 16-bit rank, 65535, has five digits.
  constexpr std::size_t kRankDigits = 5;
  std::vector<std::string> found;
  // The views point into `text`, not into `found`, whose strings may move as it grows.
  std::unordered_set<std::string_view> seen;
  std::size_t at = 0;
  while (found.size() < most) {
    const std::size_t start = text.find(kPrefix, at);
    if (start == std::string_view::npos) break;
    const std::size_t body = start + kPrefix.size();
    // Moves past the prefix before anything is matched, so the loop advances, and ends, even when
    // no name follows.
    at = body;
    // Bounds the work for each prefix, however long a run of name characters follows it.
    const std::size_t reach = std::min(text.size(), body + kRecipe + kRank.size() + kRankDigits);
    std::size_t end = body;
    while (end < reach && in_container_name(text[end])) ++end;
    const std::string_view run = text.substr(body, end - body);
    // The longest recipe that a rank follows, as a pattern match would take.
    for (std::size_t rank = run.rfind(kRank, kRecipe); rank != std::string_view::npos && rank > 0;
         rank = run.rfind(kRank, rank - 1)) {
      // Working back from the last "-rank", one without digits is passed over: in "a-rank1-rankx"
      // the second has none, so the first gives the recipe "a" and rank 1. The loop's `rank > 0`
      // demands a recipe of at least one character and keeps `rank - 1` from wrapping around.
      const std::size_t first = rank + kRank.size();
      std::size_t digits = first;
      while (digits < run.size() && digits - first < kRankDigits && is_digit(run[digits])) ++digits;
      if (digits == first) continue;
      const std::string_view name = text.substr(start, kPrefix.size() + digits);
      if (seen.insert(name).second) found.emplace_back(name);
      // The search goes on after the whole name, a repeated one included, so its characters are
      // not scanned as the start of another.
      at = start + name.size();
      break;
    }
  }
  return found;
}

// Only works out the path; the file is not touched until one of the other methods is called.
RecordFile::RecordFile(const core::io::FileSystem& files, const std::filesystem::path& state_dir)
    : files_(&files), path_(state_dir / kRecordFile) {}

Status RecordFile::save(const RunningCluster& cluster) const {
  // The whole record is written anew on each save, so nothing of the previous cluster carries
  // over.
  return files_->write_kept(path_, write_record(cluster), core::io::Links::NoFollow);
}

Status RecordFile::remove() const { return files_->remove_file(path_); }

Result<bool> RecordFile::present() const {
  // Read as at start, so that whatever that found unreadable (a link, a
  // FIFO, a directory) counts as there.
  auto text = files_->read_kept(path_, kMaxRecordBytes, core::io::Links::NoFollow);
  // Only NotFound counts as absent. Any other failure answers true, since a file that cannot be
  // read may still describe ranks that are running. The content is not parsed here.
  return text || text.error().kind() != ErrorKind::NotFound;
}

// Ends in one of three ways: an empty result when there is no file, a cluster with its optional
// line, or no cluster but both texts about the unreadable record.
Resumed RecordFile::resume() const {
  auto text = files_->read_kept(path_, kMaxRecordBytes, core::io::Links::NoFollow);
  if (!text && text.error().kind() == ErrorKind::NotFound) return {};
  // Puts a failed read and a refused text into one result, so that both are reported by the same
  // code below.
  auto cluster = text ? read_record(*text) : Result<RunningCluster>(fail(std::move(text.error())));
  if (cluster) {
    // Has to come before the return, which moves the cluster away.
    auto line = resumed_line(*cluster, path_);
    return Resumed{std::move(*cluster), std::move(line), std::nullopt};
  }
  // Asks for one name more than is shown, to learn whether there are more: nine found become eight
  // and "and more", while exactly eight are listed as complete. When the file itself could not be
  // read there is no text to search.
  auto containers = text ? containers_named(*text, kContainersNamed + 1) : std::vector<std::string>{};
  const bool more = containers.size() > kContainersNamed;
  if (more) containers.pop_back();
  const std::string named =
      containers.empty()
          ? "no container names could be made out of it: stop the containers named nimbrel-<recipe>-rank<N> on the "
            "machines of that launch"
      : more ? fmt::format("it names {} and more: stop those containers, and the others it names, on the machines of "
                           "that launch",
                           fmt::join(containers, ", "))
             : fmt::format("it names {}: stop those containers on the machines of that launch",
                           fmt::join(containers, ", "));
  const std::string why = cluster.error().joined();
  // The same reason and advice are worded twice: first as the line printed at start, with its line
  // feed, then as the refusal given to a launch, without one.
  return Resumed{std::nullopt,
                 fmt::format("cluster: could not read {} ({}), so the cluster it records is neither supervised nor "
                             "stopped by this agent; {} (`docker rm -f NAME`), then remove the file, which is left as it "
                             "was\n",
                             display(path_), why, named),
                 fmt::format("{} holds the record of a launch that this agent could not read ({}), and a new launch "
                             "would replace it; {} (`docker rm -f NAME`), then remove the file and launch again",
                             display(path_), why, named)};
}

}  // namespace nimbrel::agent::clusterdriver
