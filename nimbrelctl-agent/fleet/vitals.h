#pragma once
// This node's own vitals and running recipe, as the fleet model asks for
// them on every refresh. Both sources are read-only once built and may be
// called from any thread at once; each call measures afresh and never fails
// (what cannot be read is an unsupported reading, or no recipe). Every call
// waits for child processes: callers on the event loop use the blocking pool,
// or `VitalsSource::ask` (through vitals_wait.h), which never blocks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-agent/fleet/shared_sample.h"
#include "nimbrelctl-agent/telemetry/device.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::agent::fleet {

class VitalsSource {
 public:
  virtual ~VitalsSource() = default;
  virtual protocol::NodeVitals vitals() const = 0;
  // A reading that can be had without waiting for anything, or nothing:
  // a caller on the event loop then asks `vitals` on the blocking pool.
  virtual std::optional<protocol::NodeVitals> ready() const { return std::nullopt; }
  // The newest reading taken, however old, without waiting for anything;
  // nothing when none was. For whoever must answer at once while a fresh
  // one is taken: a hung tool holds a sample for as long as its time limit.
  virtual std::optional<protocol::NodeVitals> last() const { return ready(); }
  // A reading at most `max_age` old, for an asker that wants one younger
  // than a sharing source keeps for everyone; any other source measures.
  virtual protocol::NodeVitals recent(core::io::Clock::Duration /*max_age*/) const { return vitals(); }

  // Asking from the event loop, which never waits for a tool: a reading
  // fresh enough at once, or else `waiter` is called once, on the thread
  // that measured, with the next reading (nothing when the measurement
  // failed) unless its ticket is forgotten first. `measure`, when set, is
  // that measurement, to be run once on the blocking pool while this source
  // lives. A source that shares its readings hands it to one asker of a
  // round and answers all of them with it; any other measures for each
  // asker and forgets nothing.
  using Waiter = std::function<void(const std::optional<protocol::NodeVitals>&)>;
  struct Asked {
    std::optional<protocol::NodeVitals> fresh;  // nothing follows it
    std::uint64_t ticket = 0;
    std::move_only_function<void()> measure;
  };
  virtual Asked ask(Waiter waiter) const;
  virtual void forget(std::uint64_t ticket) const;
};

class RunningSource {
 public:
  virtual ~RunningSource() = default;
  // The recipe this node's managed containers run, or nothing.
  virtual std::optional<std::string> running() const = 0;
};

namespace vitals {

// docker info --format {{.ServerVersion}}: answers only when the engine does.
std::vector<std::string> docker_probe_argv();

// docker ps over the containers this system launched, printing each one's
// recipe label (an empty line for a container without one).
std::vector<std::string> running_probe_argv();

}  // namespace vitals

// Whether the vitals ask docker if it answers. An agent in client mode has
// nothing to do with docker and never runs it: its docker is not ok.
enum class DockerProbe { Ask, Never };

// The device, the free disk space, whether docker answers, and how long the
// agent has been up. The device's caps are probed once, on construction
// (one run of the GPU query), which is also when the uptime starts. A
// sample runs the GPU query and the docker probe side by side.
class SystemVitals final : public VitalsSource {
 public:
  // `clock` and `files` must outlive this object. `disk_path` need not
  // exist: its nearest existing ancestor is measured.
  SystemVitals(std::shared_ptr<const core::io::ProcessRunner> runner, std::filesystem::path disk_path,
               const core::io::Clock& clock, const core::io::FileSystem& files,
               std::filesystem::path meminfo = telemetry::meminfo::kPath, DockerProbe docker = DockerProbe::Ask);

  const telemetry::DeviceCaps& caps() const { return caps_; }

  protocol::NodeVitals vitals() const override;

 private:
  std::shared_ptr<const core::io::ProcessRunner> runner_;
  std::filesystem::path disk_path_;
  const core::io::Clock& clock_;
  const core::io::FileSystem& files_;
  std::filesystem::path meminfo_;
  DockerProbe docker_;
  telemetry::DeviceCaps caps_;
  core::io::Clock::Instant started_;
};

class DockerRunning final : public RunningSource {
 public:
  explicit DockerRunning(std::shared_ptr<const core::io::ProcessRunner> runner);

  std::optional<std::string> running() const override;

 private:
  std::shared_ptr<const core::io::ProcessRunner> runner_;
};

// How old this node's vitals may be when handed out. Paired machines poll
// every 5 s, each at a moment of its own: a reading kept for a second
// served about one poll, so every poll sampled again, while one kept for
// the poll period serves every poller of that period.
inline constexpr std::chrono::seconds kVitalsLife{5};

// Another source's readings, shared as shared_sample.h describes: every
// hello, listing and refresh within `max_age` reads one measurement.
class SharedVitals final : public VitalsSource {
 public:
  // `clock` must outlive this object, and this object every measurement
  // `ask` handed out.
  SharedVitals(std::shared_ptr<const VitalsSource> inner, const core::io::Clock& clock,
               core::io::Clock::Duration max_age = kVitalsLife);

  protocol::NodeVitals vitals() const override { return sample_.get(); }
  protocol::NodeVitals recent(core::io::Clock::Duration max_age) const override { return sample_.get(max_age); }
  std::optional<protocol::NodeVitals> ready() const override { return sample_.fresh(); }
  std::optional<protocol::NodeVitals> last() const override { return sample_.latest(); }
  Asked ask(Waiter waiter) const override;
  void forget(std::uint64_t ticket) const override { sample_.forget(ticket); }

 private:
  std::shared_ptr<const VitalsSource> inner_;
  SharedSample<protocol::NodeVitals> sample_;
};

class SharedRunning final : public RunningSource {
 public:
  // `clock` must outlive this object.
  SharedRunning(std::shared_ptr<const RunningSource> inner, const core::io::Clock& clock,
                core::io::Clock::Duration max_age = kSampleLife);

  std::optional<std::string> running() const override { return sample_.get(); }

 private:
  std::shared_ptr<const RunningSource> inner_;
  SharedSample<std::optional<std::string>> sample_;
};

// Where the vitals measure free disk space: the cache folder the models
// land in ("<cache base>/nimbrelctl"), or the root when there is no cache
// base.
std::filesystem::path disk_path(const Result<std::filesystem::path>& cache_base);

}  // namespace nimbrel::agent::fleet
