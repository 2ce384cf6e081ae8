#pragma once
// `nimbrelctl doctor`: one report on what this machine needs (docker, the
// state directory, the agent's two ports, an address other machines could
// dial, disk space for a model) and on a grellup install that would let a
// registry outside Nimbrel's control run commands here. Each check turns
// what it measured into report lines; only the glue touches the host.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::cli {

struct ReportLine {
  std::string text;  // without the final line feed; may span lines
  bool problem = false;
  bool operator==(const ReportLine&) const = default;
};

ReportLine ok_line(std::string_view label, std::string_view detail);
ReportLine problem_line(std::string_view label, std::string_view text, std::span<const std::string_view> advice);
ReportLine info_line(std::string_view label, std::string_view text);

// `docker version --format {{.Server.Version}}`, or why it could not start.
ReportLine docker_line(const Result<core::io::ProcessOutput>& version);
// The state directory once proven writable, or why it is not usable.
ReportLine config_line(const Result<std::filesystem::path>& state_dir);
ReportLine agent_line(bool listening, std::uint16_t port);
ReportLine peers_line(bool listening, std::uint16_t port);
ReportLine network_line(const Result<std::vector<protocol::NodeAddress>>& addresses);

struct DiskReading {
  std::uint64_t free_bytes = 0;
  std::filesystem::path place;  // where it was measured
};
ReportLine disk_line(const std::optional<DiskReading>& reading);

// What the grellup check found; no line at all without a home directory.
struct GrellupFindings {
  std::filesystem::path config_file;  // HOME/.config/grellup/registries.yaml
  bool on_path = false;
  bool redirect = false;  // the config file names the hostile repository
};
ReportLine grellup_line(const GrellupFindings& found);

// The model-cache root, or its nearest ancestor that exists.
std::filesystem::path nearest_existing(std::filesystem::path path);

// The command: prints the report on the context's output; fails with the
// count of problems when there are any.
Status doctor(const core::Context& ctx);

}  // namespace nimbrel::cli
