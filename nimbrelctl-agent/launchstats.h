#pragma once
// How busy a launch's inference engine is, and what its container printed.
// The engine's port is read from the container's own arguments, its
// Prometheus metrics are fetched over loopback HTTP, and counters become
// rates by comparing with the previous sample. Every call here blocks on the
// docker client or on the engine: the daemon runs them on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/launcher/docker.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/metrics.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::agent::launchstats {

// A failure here is one sentence for the website, which shows it as the
// reason the launch has no statistics or logs.
template <class T>
using Reading = std::expected<T, std::string>;

struct LaunchLogs {
  std::string container;
  std::vector<std::string> lines;  // sanitised, blank ones left out
  bool running = false;
  bool operator==(const LaunchLogs&) const = default;
};

// What the sessions and local control ask of a launch. Blocking. The
// program's implementation asks docker and the engine
// (nimbrelctl/launchtelemetry.h).
class LaunchTelemetry {
 public:
  virtual ~LaunchTelemetry() = default;
  virtual Reading<protocol::msg::LaunchReading> stats(const protocol::RecipeId& recipe) = 0;
  // The newest `lines` lines of the container's output.
  virtual Reading<LaunchLogs> logs(const protocol::RecipeId& recipe, std::uint32_t lines) = 0;
};

// Fetches the engine's metrics text from 127.0.0.1:`port`. Blocking.
class MetricsScraper {
 public:
  virtual ~MetricsScraper() = default;
  virtual Result<std::string> scrape(std::uint16_t port) const = 0;
};

// Bounds on one scrape, so a stuck or hostile engine cannot hold a blocking
// thread or the agent's memory.
struct ScrapeLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds io{2000};  // each read or write pause
  std::size_t max_bytes = 1 << 20;     // of the whole answer, headers included; more is not read
};

// A plain HTTP/1.1 GET /metrics over loopback. Holds nothing but its limits.
class HttpScraper final : public MetricsScraper {
 public:
  explicit HttpScraper(ScrapeLimits limits = {}) : limits_(limits) {}
  Result<std::string> scrape(std::uint16_t port) const override;

 private:
  ScrapeLimits limits_;
};

// The request a scrape writes.
std::string scrape_request(std::uint16_t port);

// The body of a raw HTTP answer (bytes as they arrived, possibly cut short):
// read as lossy UTF-8, the header split off, the status checked, a chunked
// body decoded.
Result<std::string> scrape_answer_body(std::string_view bytes);

// A chunked HTTP body decoded: chunk extensions ignored, trailers dropped.
Result<std::string> decode_chunked(std::string_view body);

// Turns successive scrapes into one reading each. Rates need a previous
// sample no more than 60 seconds old; every successful sample becomes the
// previous one. Thread-safe: the lock covers only the previous sample, not
// the scrape. A holder that left the lock by an exception poisons it, and
// every later call fails with "sampler lock poisoned".
class LaunchSampler {
 public:
  static constexpr std::chrono::seconds kMaxWindow{60};

  explicit LaunchSampler(std::shared_ptr<const MetricsScraper> scraper);

  // Forgets the previous sample, so the next one has no rates.
  Status reset();

  // Scrapes `port` and reads it as taken at `now` (monotonic). Blocking.
  Result<protocol::msg::LaunchReading> sample(std::uint16_t port, core::io::Clock::Instant now);

 private:
  struct Previous {
    core::io::Clock::Instant at;
    core::metrics::Scrape scrape;
  };
  std::shared_ptr<const MetricsScraper> scraper_;
  Poisonable<std::optional<Previous>> previous_;
};

struct LaunchContainer {
  std::string name;
  bool running = false;
  bool operator==(const LaunchContainer&) const = default;
};

// The first container docker lists with the recipe's label: running ones
// only, or stopped ones too. Blocking, for at most `limits`.
Reading<LaunchContainer> find_launch_container(const core::io::ProcessRunner& runner, std::string_view recipe,
                                               bool include_stopped, const core::io::RunLimits& limits = {});

// The port the engine listens on, from the container's arguments one per
// line ("--port" then the value, or "--port=value"). Failure texts name
// `recipe`.
Reading<std::uint16_t> engine_port(std::string_view args, std::string_view recipe);

}  // namespace nimbrel::agent::launchstats
