#pragma once
// The parsed command line as typed records: one record per argument set, one
// variant per command. Every field is named after its argument id; a
// defaulted field already holds its default, so handlers never re-derive one.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::cli {

// `run`
struct RunArgs {
  std::string recipe;
  std::vector<std::string> options;  // every -o/--option as typed, in order
  std::optional<std::uint16_t> port;
  std::optional<std::string> image;
  bool print = false;
  bool portable = false;
  bool no_rm = false;
  bool no_pull = false;
  std::optional<std::uint16_t> rank;
  std::optional<std::uint16_t> world_size;
  std::optional<std::string> master_addr;
  std::uint16_t master_port = 29500;
  bool operator==(const RunArgs&) const = default;
};

// `recipe list` and `list`
struct ListArgs {
  std::optional<std::string> registry;
  bool all = false;
  bool operator==(const ListArgs&) const = default;
};

// `recipe show` and `show`
struct ShowArgs {
  std::string recipe;
  bool docker = false;
  bool portable = false;
  bool operator==(const ShowArgs&) const = default;
};

// `recipe search` and `search`
struct SearchArgs {
  std::string query;
  bool operator==(const SearchArgs&) const = default;
};

struct StopArgs {
  std::optional<std::string> recipe;
  bool all = false;
  bool operator==(const StopArgs&) const = default;
};

struct LogsArgs {
  std::string recipe;
  bool follow = false;
  std::uint32_t tail = 100;
  bool operator==(const LogsArgs&) const = default;
};

struct RegistryAddArgs {
  std::string name;
  std::string url;
  std::string subpath = "recipes";
  bool operator==(const RegistryAddArgs&) const = default;
};

struct RegistryRemoveArgs {
  std::string name;
  bool operator==(const RegistryRemoveArgs&) const = default;
};

struct RegistryUpdateArgs {
  std::optional<std::string> name;
  bool operator==(const RegistryUpdateArgs&) const = default;
};

struct AgentRunArgs {
  std::uint16_t port = protocol::kBrowserPort;
  bool dev_origins = false;
  bool client = false;
  bool no_discovery = false;
  bool no_browser = false;
  std::optional<std::string> log_file;  // a platform path: any bytes but empty
  bool operator==(const AgentRunArgs&) const = default;
};

struct AgentTokenArgs {
  bool rotate = false;
  bool operator==(const AgentTokenArgs&) const = default;
};

struct AgentStatusArgs {
  std::uint16_t port = protocol::kBrowserPort;
  bool operator==(const AgentStatusArgs&) const = default;
};

struct AgentPairArgs {
  std::uint16_t port = protocol::kPeerPort;
  bool operator==(const AgentPairArgs&) const = default;
};

struct AgentInstallArgs {
  std::uint16_t port = protocol::kBrowserPort;
  bool client = false;
  bool no_discovery = false;
  bool no_browser = false;
  std::optional<std::string> join;  // CODE@HOST, checked by `agent install`
  bool grant_control = false;
  bool operator==(const AgentInstallArgs&) const = default;
};

struct PeerAddArgs {
  std::string target;
  std::string code;
  bool operator==(const PeerAddArgs&) const = default;
};

struct PeerNodeArgs {
  std::string node;  // a fingerprint or a unique prefix of one
  bool operator==(const PeerNodeArgs&) const = default;
};

// Commands without arguments of their own.
struct StatusCommand {
  bool operator==(const StatusCommand&) const = default;
};
struct DoctorCommand {
  bool operator==(const DoctorCommand&) const = default;
};
struct RegistryListCommand {
  bool operator==(const RegistryListCommand&) const = default;
};
struct AgentUninstallCommand {
  bool operator==(const AgentUninstallCommand&) const = default;
};
struct PeerListCommand {
  bool operator==(const PeerListCommand&) const = default;
};
// Three peer commands share one argument set, so each has its own tag.
struct PeerRemoveCommand {
  PeerNodeArgs args;
  bool operator==(const PeerRemoveCommand&) const = default;
};
struct PeerGrantControlCommand {
  PeerNodeArgs args;
  bool operator==(const PeerGrantControlCommand&) const = default;
};
struct PeerRevokeControlCommand {
  PeerNodeArgs args;
  bool operator==(const PeerRevokeControlCommand&) const = default;
};

// Each union lists its variants in declaration order.
using RecipeCommand = std::variant<ListArgs, ShowArgs, SearchArgs>;
using RegistryCommand =
    std::variant<RegistryListCommand, RegistryAddArgs, RegistryRemoveArgs, RegistryUpdateArgs>;
using AgentCommand = std::variant<AgentRunArgs, AgentTokenArgs, AgentStatusArgs, AgentPairArgs,
                                  AgentInstallArgs, AgentUninstallCommand>;
using PeerCommand = std::variant<PeerListCommand, PeerAddArgs, PeerRemoveCommand,
                                 PeerGrantControlCommand, PeerRevokeControlCommand>;

// The top-level `list`, `show` and `search` are commands of their own
// (ListArgs, ShowArgs, SearchArgs here), apart from `recipe …`.
using Command = std::variant<RecipeCommand, ListArgs, ShowArgs, SearchArgs, RunArgs, StopArgs,
                             LogsArgs, StatusCommand, RegistryCommand, AgentCommand, PeerCommand,
                             DoctorCommand>;

struct Cli {
  std::optional<std::string> config_dir;  // the global --config-dir, as typed
  Command command;
  bool operator==(const Cli&) const = default;
};

}  // namespace nimbrel::cli
