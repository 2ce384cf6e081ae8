/*
 * Finds a recipe's container through `docker ps`, picks the engine's port out of the container's
 * arguments, and turns the engine's metrics text into one reading. The sampler asks its scraper
 * for the text; the HTTP scraper opens a new socket for each scrape, reads until the engine closes
 * it or the cap is reached, and passes the raw bytes on to be split, checked and decoded. The only
 * state kept between calls is the sampler's previous scrape with its time, which sits behind a
 * lock and is replaced by each sample that succeeds.
 */
#include "nimbrelctl-agent/launchstats.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/docker/names.h"
#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::launchstats {
namespace {

using core::io::split_lines;
using core::io::trim_white_space;
using protocol::msg::LaunchReading;
using Instant = core::io::Clock::Instant;

constexpr std::string_view kRequests = "nimbrel_requests_total";
constexpr std::string_view kActive = "nimbrel_requests_active";
constexpr std::string_view kTtft = "nimbrel_time_to_first_token_seconds";
constexpr std::string_view kVerify = "nimbrel_spec_decode_verify_total";
constexpr std::string_view kPrefixHit = "nimbrel_prefix_cache_hit_rate";
constexpr std::string_view kGeneration = "nimbrel_generation_tokens_total";
constexpr std::string_view kPrompt = "nimbrel_prompt_tokens_total";

// ---- the socket ------------------------------------------------------------

using core::io::tcp::timed_out;

Status set_io_limits(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder below a second becomes microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // A zero time limit would mean none at all.
  if (tv.tv_sec <= 0 && tv.tv_usec <= 0) tv = timeval{0, 1000};
  // The kernel applies these limits to each send or receive call separately, so a whole exchange
  // may last longer than `limit`.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail(Error::from_errno(errno));
  return {};
}

// A socket time limit surfaces as "would block".
Error io_error(int errnum, std::chrono::milliseconds limit) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) return timed_out(limit);
  return Error::from_errno(errnum);
}

Status send_all(int fd, std::string_view data, std::chrono::milliseconds limit) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to an engine that has closed the connection would raise
    // SIGPIPE, which by default ends the process. With it the call fails with EPIPE and becomes an
    // ordinary error.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, limit));
    }
    // The kernel may take only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reaching `max_bytes` is not an error here: the bytes so far are returned and the rest stays
// unread. A plain body is then simply shorter, while a chunked one cut before its last chunk fails
// in decode_chunked.
Result<std::string> read_capped(int fd, std::size_t max_bytes, std::chrono::milliseconds limit) {
  std::string bytes;
  char buf[16384];
  while (bytes.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes - bytes.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    // Zero means the engine closed its side, which is how the end of the answer is recognised; no
    // Content-Length is looked at.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, limit));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// ---- reading the answer ----------------------------------------------------

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A chunk size: hexadecimal digits of either case after one optional plus
// sign, at most 64 bits.
Result<std::uint64_t> read_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("there are no digits", ErrorKind::InvalidInput);
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return fail("a character is not a hexadecimal digit", ErrorKind::InvalidInput);
    // Tested before the shift, which would otherwise push the top four bits out unnoticed. Sixteen
    // digits `f` still fit and a seventeenth digit is refused, while leading zeros cost nothing.
    if (value > (UINT64_MAX >> 4)) return fail("the number does not fit in 64 bits", ErrorKind::InvalidInput);
    value = (value << 4) | digit;
  }
  return value;
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx. In C3 A9, A9 masked with C0
// gives 80 and matches, while C3 gives C0 and does not.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ---- the reading -----------------------------------------------------------

// The difference of a counter between two scrapes, when both hold it and it
// did not go down (an engine restart resets its counters).
std::optional<double> delta(const core::metrics::Scrape& now, const core::metrics::Scrape& before,
                            std::string_view name) {
  const auto current = now.get(name);
  const auto previous = before.get(name);
  if (!current || !previous || *previous > *current) return std::nullopt;
  return *current - *previous;
}

// A window in which no request was counted has no mean, so the result is empty, not zero or
// infinite.
std::optional<double> per_request(std::optional<double> tokens, std::optional<double> requests) {
  if (!tokens || !requests || *requests <= 0) return std::nullopt;
  const double mean = *tokens / *requests;
  if (!std::isfinite(mean)) return std::nullopt;
  return mean;
}

std::optional<double> per_second(std::optional<double> d, double dt) {
  if (!d || dt == 0 || !std::isfinite(dt)) return std::nullopt;
  return *d / dt;
}

// ---- docker ----------------------------------------------------------------

// The engine's own flag may carry a plus sign.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return core::io::tcp::parse_port(text);
}

}  // namespace

// `Connection: close` is needed by read_capped, which reads until the connection ends. On a
// connection kept open it would wait for more and fail with a timeout, even with the whole answer
// received.
std::string scrape_request(std::uint16_t port) {
  return fmt::format("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/plain\r\nConnection: close\r\n\r\n",
                     port);
}

Result<std::string> HttpScraper::scrape(std::uint16_t port) const {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  // The host is a numeric literal, so the endpoint is dereferenced without a check. Connecting has
  // its own limit; the one for reads and writes is set on the open socket, before anything is
  // sent.
  auto sock = core::io::tcp::connect(*core::io::tcp::endpoint("127.0.0.1", port), limits_.connect);
  if (!sock) return fail(std::move(sock.error()).context(fmt::format("{} is not answering", address)));
  if (auto l = set_io_limits(sock->get(), limits_.io); !l) return fail(std::move(l.error()));
  if (auto s = send_all(sock->get(), scrape_request(port), limits_.io); !s)
    return fail(std::move(s.error()).context("sending the scrape request"));
  auto bytes = read_capped(sock->get(), limits_.max_bytes, limits_.io);
  if (!bytes) return fail(std::move(bytes.error()).context("reading the exposition"));
  return scrape_answer_body(*bytes);
}

Result<std::string> scrape_answer_body(std::string_view bytes) {
  const std::string text = core::io::lossy_utf8(bytes);
  std::size_t header_end = text.find("\r\n\r\n");
  // When the search failed, this sum wraps round to a meaningless small number. It is never used:
  // the branch below overwrites it, and if that search fails too the function returns.
  std::size_t body_start = header_end + 4;
  if (header_end == std::string::npos) {
    header_end = text.find("\n\n");
    body_start = header_end + 2;
  }
  if (header_end == std::string::npos) return fail("the endpoint did not send a complete HTTP response");
  const std::string_view header = std::string_view(text).substr(0, header_end);
  // Cutting at the line feed and then dropping a carriage return handles both line endings. With a
  // status line and no other headers, find gives npos and the whole header is taken.
  std::string_view status = header.substr(0, header.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  if (status.find(" 200") == std::string_view::npos)
    return fail(fmt::format("the metrics endpoint answered `{}`", trim_white_space(status)));
  const std::string_view body = std::string_view(text).substr(body_start);
  // Header names are case-insensitive in HTTP, so a lowered copy is searched; the body keeps its
  // case.
  if (ascii_lower(header).find("transfer-encoding: chunked") != std::string::npos) return decode_chunked(body);
  return std::string(body);
}

// Each turn takes a size line, then that many bytes. For "4\r\nabcd\r\n0\r\n\r\n" the size is 4,
// "abcd" is appended, its line ending is skipped, and the size 0 returns "abcd". Only a zero chunk
// ends the loop with success, so an empty body or one cut short is an error, not a partial result.
Result<std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return fail("a chunked body ended mid-header");
    const std::string_view line = rest.substr(0, eol);
    const std::string_view size_text = trim_white_space(line.substr(0, line.find(';')));
    auto size = read_hex(size_text);
    if (!size) return fail(std::move(size.error()).context(fmt::format("`{}` is not a chunk length", size_text)));
    if (*size == 0) return out;
    rest.remove_prefix(eol + 2);
    // The order of the tests keeps the index in range: `rest[*size]` is read only when a byte
    // follows the chunk. A chunk ending exactly at the end of the data passes here. One whose end
    // would split a UTF-8 character is refused.
    if (*size > rest.size() || (*size < rest.size() && continuation_byte(rest[*size])))
      return fail(fmt::format("a chunked body claimed {} bytes and sent {} that do not divide there", *size,
                              rest.size()));
    out.append(rest.substr(0, *size));
    rest.remove_prefix(*size);
    // The line ending after a chunk is skipped when present but not demanded.
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
}

LaunchSampler::LaunchSampler(std::shared_ptr<const MetricsScraper> scraper) : scraper_(std::move(scraper)) {}

Status LaunchSampler::reset() {
  auto previous = previous_.lock();
  if (!previous) return fail("sampler lock poisoned");
  (*previous)->reset();
  return {};
}

// A failed scrape returns before the stored sample is touched, so the next success is compared
// with the last good one, if that is still recent enough.
Result<LaunchReading> LaunchSampler::sample(std::uint16_t port, Instant now) {
  auto text = scraper_->scrape(port);
  if (!text) return fail(std::move(text.error()));
  core::metrics::Scrape scrape = core::metrics::parse(*text);

  LaunchReading r;
  r.requests_total = scrape.get(kRequests);
  r.requests_active = scrape.get(kActive);
  if (auto it = scrape.buckets.find(kTtft); it != scrape.buckets.end()) {
    r.ttft_p50_s = core::metrics::quantile(it->second, 0.5);
    r.ttft_p90_s = core::metrics::quantile(it->second, 0.9);
  }
  // With 90 accepted out of 120 verified the rate is 0.75. With nothing verified yet it stays
  // empty, so no division by zero happens.
  const auto accepted = scrape.sum_where(kVerify, "outcome", "accept");
  const auto verified = scrape.get(kVerify);
  if (accepted && verified && *verified > 0) r.accept_rate = std::clamp(*accepted / *verified, 0.0, 1.0);
  r.prefix_hit_rate = scrape.get(kPrefixHit);

  // Taken only after the scrape, so a slow engine does not hold up `reset` or other samples. The
  // comparison and the replacement then happen under one lock, and two callers cannot mix their
  // samples.
  auto previous = previous_.lock();
  if (!previous) return fail("sampler lock poisoned");
  if (const auto& last = **previous) {
    // Callers may get the lock in a different order from their `now` values. An older `now` counts
    // as no time elapsed, which leaves the rates empty instead of negative.
    const auto e = now > last->at ? now - last->at : Instant::duration::zero();
    if (e > Instant::duration::zero() && e <= kMaxWindow) {
      const double dt = std::chrono::duration<double>(e).count();
      // This refers into the stored sample, so that sample may be replaced only once all the
      // differences are taken. The new scrape is likewise moved away last.
      const auto& before = last->scrape;
      const auto generated = delta(scrape, before, kGeneration);
      const auto prompted = delta(scrape, before, kPrompt);
      const auto requests = delta(scrape, before, kRequests);
      // Suppose 10 s passed with 500 tokens generated, 2000 prompt tokens and 5 requests. That
      // gives 50 and 200 tokens per second, and means of 400 in and 100 out per request.
      r.decode_tokens_per_s = per_second(generated, dt);
      r.prompt_tokens_per_s = per_second(prompted, dt);
      r.isl_mean = per_request(prompted, requests);
      r.osl_mean = per_request(generated, requests);
      r.window_s = dt;
    }
  }
  **previous = Previous{now, std::move(scrape)};
  return r;
}

Reading<LaunchContainer> find_launch_container(const core::io::ProcessRunner& runner, std::string_view recipe,
                                               bool include_stopped, const core::io::RunLimits& limits) {
  using core::docker::cli::Listing;
  auto listed = runner.run_bounded(core::docker::cli::ps(core::docker::recipe_filter(recipe), "{{.Names}}\t{{.State}}",
                                                         include_stopped ? Listing::All : Listing::Running),
                                   limits);
  if (!listed) return std::unexpected(listed.error().joined(": "));
  // A docker whose daemon is down lists nothing; that must not read as
  // "never launched".
  if (listed->code != 0) return std::unexpected(launcher::docker_failure(*listed, "docker ps"));
  // The first line that is not blank decides and later ones are ignored. With stopped containers
  // included, that line may name a stopped one although a running one is listed further down.
  for (std::string_view line : split_lines(listed->stdout)) {
    line = trim_white_space(line);
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    LaunchContainer found{std::string(line.substr(0, tab)), false};
    // A line without a tab is taken whole as the name and counts as not running. So does any state
    // other than exactly "running", such as "paused".
    found.running = tab != std::string_view::npos && line.substr(tab + 1) == "running";
    return found;
  }
  return std::unexpected(fmt::format("{} has not been launched on this machine", recipe));
}

// The first `--port` settles the answer: if its value is missing or unreadable the call fails and
// does not look for another. "--port" followed by "+8000" gives 8000, and "--port" as the last
// line is reported as unreadable.
Reading<std::uint16_t> engine_port(std::string_view args, std::string_view recipe) {
  const auto lines = split_lines(args);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_white_space(lines[i]);
    std::optional<std::string_view> value;
    if (line == "--port") {
      if (i + 1 < lines.size()) value = trim_white_space(lines[i + 1]);
    } else if (line.starts_with("--port=")) {
      // Seven is the length of "--port=".
      value = line.substr(7);
    } else {
      continue;
    }
    if (auto port = value ? read_port(*value) : std::nullopt) return *port;
    return std::unexpected(fmt::format("{} has an unreadable --port", recipe));
  }
  return std::unexpected(fmt::format("{} does not name a port to scrape", recipe));
}

}  // namespace nimbrel::agent::launchstats
