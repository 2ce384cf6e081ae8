/*
 * Measures this machine's vitals and asks docker which managed recipe is running, both through
 * child processes with a time limit. SystemVitals and DockerRunning do the measuring, anew on each
 * call. SharedVitals and SharedRunning wrap such a source in a SharedSample, so that askers close
 * together share one reading. VitalsSource::ask is the unshared fallback: it packs the measurement
 * into a callable that the asker must have run. Failed tools show up as absent values or a false
 * flag in the result.
 */
#include "nimbrelctl-agent/fleet/vitals.h"

#include <chrono>

#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/docker/names.h"
#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::fleet {
namespace {

using core::docker::kManagedLabel;
using core::docker::kRecipeLabel;

// Both probes run once a second while a website watches: one that hangs
// (a docker daemon stuck on a dead socket) must not pile up workers.
const core::io::RunLimits kProbeLimits{.time_limit = std::chrono::seconds(10)};

// False both when the run gave an error and when the tool exited with a non-zero code.
bool succeeded(const Result<core::io::ProcessOutput>& run) { return run && run->code == 0; }

std::optional<double> as_double(const auto& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

namespace vitals {

std::vector<std::string> docker_probe_argv() { return core::docker::cli::info_server_version(); }

// The template prints one line per container, holding only its recipe label;
// DockerRunning::running reads it back.
std::vector<std::string> running_probe_argv() {
  return core::docker::cli::ps(core::docker::managed_filter(),
                               std::string("{{.Label \"").append(kRecipeLabel).append("\"}}"));
}

}  // namespace vitals

// The device capabilities are probed once, here, and reused by each sample. `runner` has been
// moved from by then, so the probe goes through `runner_`, which must therefore be declared before
// `caps_`, as must `files_` and `meminfo_`.
SystemVitals::SystemVitals(std::shared_ptr<const core::io::ProcessRunner> runner, std::filesystem::path disk_path,
                           const core::io::Clock& clock, const core::io::FileSystem& files,
                           std::filesystem::path meminfo, DockerProbe docker)
    : runner_(std::move(runner)),
      disk_path_(std::move(disk_path)),
      clock_(clock),
      files_(files),
      meminfo_(std::move(meminfo)),
      docker_(docker),
      caps_(telemetry::probe(*runner_, files_, meminfo_)),
      started_(clock_.now()) {}

protocol::NodeVitals SystemVitals::vitals() const {
  // The two tools run side by side: a sample, and every hello that waits
  // for one, then takes as long as the slower of them instead of both.
  const auto docker = docker_ == DockerProbe::Ask ? runner_->start_bounded(vitals::docker_probe_argv(), kProbeLimits)
                                                  : nullptr;
  const telemetry::DeviceSample device = telemetry::sample_device(*runner_, files_, caps_, meminfo_);
  const auto disk_free = files_.free_bytes(disk_path_);
  // `docker` is null when the probe is not wanted, which reports docker as not ok without starting
  // a process.
  const bool docker_ok = docker && succeeded(docker->wait());
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();

  using protocol::Metric;
  protocol::NodeVitals v;
  v.accelerator_util = Metric::from(device.accelerator_util);
  v.sm_clock_mhz = Metric::from(as_double(device.sm_clock_mhz));
  v.sm_clock_healthy_mhz = caps_.healthy_sm_clock_mhz;
  v.temperature_c = Metric::from(device.temperature_c);
  v.power_w = Metric::from(device.power_w);
  // Needs both figures and a total other than zero, which would be divided by; otherwise the
  // fraction keeps its default. 48 used of 128 gives 0.375.
  if (device.memory_total_bytes && device.memory_used_bytes && *device.memory_total_bytes != 0) {
    v.memory_used_frac = Metric::reading(static_cast<double>(*device.memory_used_bytes) /
                                         static_cast<double>(*device.memory_total_bytes));
  }
  v.memory_total_bytes = Metric::from(as_double(device.memory_total_bytes));
  v.disk_free_bytes = Metric::from(as_double(disk_free));
  v.docker_ok = docker_ok;
  // Whole seconds, cut off: 59.9 gives 59. A clock that stepped back would give a negative count,
  // which the unsigned cast would turn into a huge uptime, hence the 0.
  v.agent_uptime_s = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  return v;
}

// The callable holds a bare `this`, so the source must outlive it.
VitalsSource::Asked VitalsSource::ask(Waiter waiter) const {
  if (auto now = ready()) return Asked{.fresh = std::move(now), .ticket = 0, .measure = nullptr};
  auto measure = [this, waiter = std::move(waiter)] {
    std::optional<protocol::NodeVitals> reading;
    try {
      reading = vitals();
    } catch (...) {
      // No reading, as from a node without a source.
    }
    // Outside the try, so the waiter is called once whether the measurement returned or threw.
    waiter(reading);
  };
  return Asked{.fresh = std::nullopt, .ticket = 0, .measure = std::move(measure)};
}

// Nothing to drop: the base ask keeps no list of waiters, and its waiter lives inside the callable
// it returned.
void VitalsSource::forget(std::uint64_t) const {}

DockerRunning::DockerRunning(std::shared_ptr<const core::io::ProcessRunner> runner) : runner_(std::move(runner)) {}

std::optional<std::string> DockerRunning::running() const {
  const auto out = runner_->run_bounded(vitals::running_probe_argv(), kProbeLimits);
  if (!succeeded(out)) return std::nullopt;
  // A managed container without the recipe label prints an empty line.
  const auto lines = core::io::non_blank_lines(out->stdout);
  // No container, none with a label and a failed run all give nothing. Of several labels the first
  // printed wins: a blank line, "alpha", "beta" gives "alpha".
  if (lines.empty()) return std::nullopt;
  return std::string(core::io::trim_white_space(lines.front()));
}

// The sampling function holds a bare pointer that `inner_` keeps alive. It is read from `inner_`
// after the move, so `inner_` must be declared before `sample_`.
SharedVitals::SharedVitals(std::shared_ptr<const VitalsSource> inner, const core::io::Clock& clock,
                           core::io::Clock::Duration max_age)
    : inner_(std::move(inner)), sample_([source = inner_.get()] { return source->vitals(); }, clock, max_age) {}

VitalsSource::Asked SharedVitals::ask(Waiter waiter) const {
  auto asked = sample_.ask(std::move(waiter));
  Asked out{.fresh = std::move(asked.fresh), .ticket = asked.ticket, .measure = nullptr};
  // Moved, as a Measurement cannot be copied. It points into `sample_`, so this object must
  // outlive it.
  if (asked.measure) out.measure = std::move(*asked.measure);
  return out;
}

SharedRunning::SharedRunning(std::shared_ptr<const RunningSource> inner, const core::io::Clock& clock,
                             core::io::Clock::Duration max_age)
    : inner_(std::move(inner)), sample_([source = inner_.get()] { return source->running(); }, clock, max_age) {}

// Falls back to the root when there is no cache directory, so there is still a path to measure
// free space on.
std::filesystem::path disk_path(const Result<std::filesystem::path>& cache_base) {
  return cache_base ? *cache_base / "nimbrelctl" : std::filesystem::path("/");
}

}  // namespace nimbrel::agent::fleet
