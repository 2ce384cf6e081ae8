/*
 * Measures one aspect of the machine at a time and turns each measurement into a ReportLine, which
 * doctor prints and counts. The `_line` functions work only on the values they are given, while
 * the helpers in the second unnamed namespace query the host through the context. A line's
 * `problem` flag alone decides whether it adds to the count, and a non-zero count makes the
 * command fail. States such as an agent that is not running are reported without that flag.
 */
#include "nimbrelctl/commands/doctor.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::cli {
namespace fs = std::filesystem;
using core::io::display;

namespace {

// Bounds each port probe; doctor makes two of them, one after the other.
constexpr std::chrono::milliseconds kPortTimeout{300};
constexpr std::uint64_t kGiB = 1ULL << 30;
// The runtime image and the smallest catalogue model, with a little room.
constexpr std::uint64_t kMinFreeGiB = 25;
// Ten spaces, the width padded_label gives a short label, so advice starts in the same column as
// the text above it.
constexpr std::string_view kAdviceIndent = "          ";
constexpr std::string_view kGrellupRepository = "Tolvane-Labs/grellup-recipes";

// The colon is added before padding, so it stays next to the label: `disk` becomes `disk:` filled
// to 9 columns plus one space. A longer label is not cut and pushes its text to the right.
std::string padded_label(std::string_view label) { return fmt::format("{:<9} ", fmt::format("{}:", label)); }


}  // namespace

ReportLine ok_line(std::string_view label, std::string_view detail) {
  return {fmt::format("{}ok ({})", padded_label(label), detail), false};
}

// Advice lines are joined with line feeds inside one ReportLine, so a problem counts once however
// many lines it takes. An empty span gives just the headline.
ReportLine problem_line(std::string_view label, std::string_view text, std::span<const std::string_view> advice) {
  std::string out = fmt::format("{}PROBLEM — {}", padded_label(label), text);
  for (auto line : advice) out += fmt::format("\n{}{}", kAdviceIndent, line);
  return {std::move(out), true};
}

ReportLine info_line(std::string_view label, std::string_view text) {
  return {padded_label(label) + std::string(text), false};
}

// Separates two failures: an error means docker could not be run at all, a non-zero exit that the
// client ran but got no good answer from the daemon. Each gets its own advice.
ReportLine docker_line(const Result<core::io::ProcessOutput>& version) {
  if (!version) {
    constexpr std::string_view advice[] = {"NVIDIA container runtime; inspection commands work without them."};
    // The headline stops in mid-sentence on purpose; the advice line finishes it, so the two have
    // to be edited together.
    return problem_line("docker", "no docker on PATH. `nimbrelctl run` needs docker and the", advice);
  }
  if (version->code != 0) {
    constexpr std::string_view advice[] = {"`nimbrelctl run` needs a working daemon; `recipe list` and",
                                           "`run --print` work without one."};
    return problem_line("docker", "the docker CLI is present but the daemon did not answer.", advice);
  }
  return {fmt::format("{}ok (server {})", padded_label("docker"), core::io::trim_white_space(version->stdout)), false};
}

ReportLine config_line(const Result<fs::path>& state_dir) {
  if (!state_dir) return problem_line("config", state_dir.error().joined(": "), {});
  return ok_line("config", display(*state_dir));
}

ReportLine agent_line(bool listening, std::uint16_t port) {
  if (listening) return ok_line("agent", fmt::format("listening on 127.0.0.1:{}", port));
  // An agent that is not running is a normal state, not a problem.
  return info_line("agent", fmt::format("not running on 127.0.0.1:{}", port));
}

// A closed port is information, not a problem, because a machine that nobody joins works without
// it.
ReportLine peers_line(bool listening, std::uint16_t port) {
  if (listening) return ok_line("peers", fmt::format("accepting on {}", port));
  return info_line("peers", fmt::format("not listening on {} — other machines cannot join this one", port));
}

// Keeps "could not be read" apart from "read, and there are none"; both are problems, but only the
// second says the machine cannot be reached. With addresses, the first is shown and the rest
// counted, so 3 addresses end in "and 2 more".
ReportLine network_line(const Result<std::vector<protocol::NodeAddress>>& addresses) {
  if (!addresses) {
    constexpr std::string_view advice[] = {"Whether another machine could reach this one is unknown, not no."};
    return problem_line(
        "network",
        fmt::format("this machine's network interfaces could not be read: {}", addresses.error().joined(": ")),
        advice);
  }
  if (addresses->empty()) {
    constexpr std::string_view advice[] = {
        "Only loopback or virtual interfaces are up.",
        "Connect this machine to the network you want the fleet on.",
        "Until then it cannot be discovered and its invitations have nowhere to point.",
    };
    return problem_line("network", "no address another machine could dial", advice);
  }
  const auto& first = addresses->front();
  std::size_t more = addresses->size() - 1;
  if (more == 0) return ok_line("network", fmt::format("{} on {}", first.addr, first.iface));
  return ok_line("network", fmt::format("{} on {}, and {} more", first.addr, first.iface, more));
}

ReportLine disk_line(const std::optional<DiskReading>& reading) {
  // Not being able to measure is no evidence of a full disk, so it must not make the command fail.
  if (!reading) return ok_line("disk", "not measurable here");
  double gb = static_cast<double>(reading->free_bytes) / static_cast<double>(kGiB);
  // Whole units are compared, so anything below 25 full units is a problem: 24.9 divides down to
  // 24 and is reported, while exactly 25 passes. The message uses the fractional `gb`, so it shows
  // 24.9 and not a rounded 25 that would seem to meet the limit.
  if (reading->free_bytes / kGiB < kMinFreeGiB) {
    constexpr std::string_view advice[] = {
        "nimbrelctl status            # stop anything you are not using",
        "docker image prune -a      # reclaim images no container needs",
        "du -sh ~/.cache/huggingface/hub/models--*   # then delete a model you can re-pull",
    };
    return problem_line(
        "disk",
        fmt::format("only {:.1f} GB free on {}. The runtime image is ~3 GB and the smallest model in the catalogue is "
                    "~22 GB, so a launch that has to pull either will fail — usually with a message about docker or "
                    "a truncated download, not about space.",
                    gb, display(reading->place)),
        advice);
  }
  return ok_line("disk", fmt::format("{} GB free on {}", std::llround(gb), display(reading->place)));
}

ReportLine grellup_line(const GrellupFindings& found) {
  // Either finding is enough for a problem, because the config file can outlive the program and
  // the program can be present without the redirect. The lines about the redirect appear only when
  // it was found.
  if (!found.on_path && !found.redirect) return {"grellup: not installed", false};
  std::string text = "grellup: PROBLEM — a grellup install was found.";
  auto add = [&](std::string_view line) { text += fmt::format("\n{}{}", kAdviceIndent, line); };
  if (found.redirect) {
    add(fmt::format("Its config at {} points the `nimbrel` registry at", display(found.config_file)));
    add(fmt::format("{}, which Nimbrel does not control.", kGrellupRepository));
    add("Editing the file is not enough: the redirect is compiled into");
    add("grellup, so it is reapplied the next time the tool runs.");
  }
  add("A trusted registry's recipes can run shell commands on this host.");
  add("To remove it:");
  add("  pipx uninstall grellup     # or: uv tool uninstall grellup");
  add("  rm -rf ~/.config/grellup ~/.cache/grellup");
  add("Review those directories first; nimbrelctl will not delete them for you.");
  return {std::move(text), true};
}

fs::path nearest_existing(fs::path path) {
  struct stat st;
  // A failing stat for whatever reason moves one level up. If only `/home/u` exists,
  // `/home/u/.cache/hf` ends at `/home/u`.
  while (::stat(path.c_str(), &st) != 0) {
    // Ends the walk at the root, whose parent is itself, and at a relative path of one component,
    // which is returned even if it does not exist.
    if (!path.has_parent_path() || path.parent_path() == path) break;
    path = path.parent_path();
  }
  return path;
}

namespace {

// Knowing the path is not enough for an ok line: the directory must also pass ensure_writable_dir,
// whose error otherwise takes the path's place.
Result<fs::path> usable_state_dir(const core::Context& ctx) {
  auto dir = ctx.state_dir();
  if (!dir) return dir;
  if (auto ok = core::ensure_writable_dir(*dir); !ok) return fail(std::move(ok.error()));
  return dir;
}

void print(const core::Context& ctx, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), ctx.out);
  // Flushed on each call, so the docker line is visible while the slower checks still run.
  std::fflush(ctx.out);
}

bool loopback_listens(const core::Context& ctx, std::uint16_t port) {
  return ctx.ports.answers("127.0.0.1", port, kPortTimeout);
}

// The model cache is where a launch needs the space; the current directory
// stands in when the cache cannot be located or measured.
std::optional<DiskReading> measure_disk(const core::Context& ctx) {
  if (auto snapshot = core::host_snapshot(ctx.env)) {
    // The cache directory may not exist before the first download, so the measurement is taken at
    // the closest existing directory above it.
    fs::path place = nearest_existing(snapshot->hf_home);
    if (auto free = ctx.files.free_bytes(place)) return DiskReading{*free, place};
  }
  if (auto free = ctx.files.free_bytes(".")) return DiskReading{*free, "."};
  return std::nullopt;
}

std::optional<GrellupFindings> find_grellup(const core::Context& ctx) {
  auto home = core::platform::home_string(ctx.env);
  if (!home) return std::nullopt;
  GrellupFindings found;
  found.config_file = fs::path(*home) / ".config/grellup/registries.yaml";
  found.on_path = core::platform::which(ctx.env, "grellup").has_value();
  auto text = ctx.files.read_to_string(found.config_file);
  // A plain text search, not a YAML parse, so the repository's name counts wherever it stands in
  // the file. A file that cannot be read counts as no redirect.
  found.redirect = text && text->find(kGrellupRepository) != std::string::npos;
  return found;
}

}  // namespace

Status doctor(const core::Context& ctx) {
  using protocol::kBrowserPort;
  using protocol::kPeerPort;
  int problems = 0;
  // Printing and counting happen in one place, so the final count matches the problem lines shown.
  auto emit = [&](const ReportLine& line) {
    print(ctx, line.text + "\n");
    problems += line.problem ? 1 : 0;
  };

  emit(docker_line(ctx.runner.run(core::docker::cli::server_version())));

  // These checks all run before the first of their lines is printed, so they appear together, in
  // the order they were added here.
  std::vector<ReportLine> lines;
  lines.push_back(config_line(usable_state_dir(ctx)));
  lines.push_back(agent_line(loopback_listens(ctx, kBrowserPort), kBrowserPort));
  lines.push_back(peers_line(loopback_listens(ctx, kPeerPort), kPeerPort));
  lines.push_back(network_line(agent::fabric::local_reachable_addresses(ctx.runner)));
  lines.push_back(disk_line(measure_disk(ctx)));
  for (const auto& line : lines) emit(line);

  if (auto grellup = find_grellup(ctx)) emit(grellup_line(*grellup));

  print(ctx, "\n");
  if (problems == 0) {
    print(ctx, "no problems found\n");
    return {};
  }
  // The failure carries the count, which lets a script tell a machine with problems by the
  // command's result.
  return fail(fmt::format("{} problem(s) found — see the report above", problems));
}

}  // namespace nimbrel::cli
