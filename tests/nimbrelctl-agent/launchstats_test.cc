// Launch statistics and logs: reading a raw HTTP answer, the sampler's
// rates over injected instants, and the scrape itself against real HTTP servers on loopback.
#include "nimbrelctl-agent/launchstats.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fakes/scraper.h"
#include "tests/nimbrelctl-agent/peer/child.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::launchstats {
namespace {

using namespace std::chrono_literals;
using protocol::msg::LaunchReading;
using testing::engine_metrics;
using testing::ScriptedScraper;
using Instant = core::io::Clock::Instant;

// ---- the raw answer --------------------------------------------------------

TEST(ScrapeAnswer, BodiesAndRefusals) {
  // `want` is either the body or the failure. Failures are compared by their joined text, so the
  // wording of an error is part of what these rows pin.
  struct Case {
    const char* what;
    std::string bytes;
    Result<std::string> want;
  };
  // In the third row a blank line made of bare line feeds comes before the first `\r\n\r\n`. The
  // CRLF pair wins, so `X` still belongs to the header and the body is only `body`; bare line
  // feeds end the header in the second row because it has no CRLF pair.
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\na 1\nb 2\n", "a 1\nb 2\n"},
      {"bare line feeds", "HTTP/1.0 200 OK\nX: y\n\nbody", "body"},
      {"the first CRLF pair ends the header", "HTTP/1.1 200 OK\n\nX\r\n\r\nbody", "body"},
      {"chunked, any letter case", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"invalid UTF-8 is replaced", "HTTP/1.1 200 OK\r\n\r\nx \xff\n", "x \ufffd\n"},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
       fail("the endpoint did not send a complete HTTP response")},
      {"not 200, trimmed", " HTTP/1.1 404 Not Found \r\n\r\n", fail("the metrics endpoint answered `HTTP/1.1 404 Not Found`")},
  };
  for (const Case& c : cases) {
    auto got = scrape_answer_body(c.bytes);
    // Must be fatal: the lines below dereference `c.want` on the strength of `got` alone, which is
    // valid only when both hold a value or both hold an error.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) EXPECT_EQ(*got, *c.want) << c.what;
    else EXPECT_EQ(got.error().joined(), c.want.error().joined()) << c.what;
  }
}

TEST(DecodeChunked, Cases) {
  struct Case {
    const char* what;
    std::string body;
    Result<std::string> want;
  };
  // Sizes are hexadecimal: ` +A ` is trimmed, its sign accepted, and read as 10 bytes.
  // `10000000000000000` is 2^64, one more than 64 bits can hold. For a chunk that does not fit,
  // the error counts everything left after the size line: in the row cut inside a character that
  // is two bytes of `é`, two of CRLF, and five of `0\r\n\r\n`, so 9. Decoding ends at the zero
  // chunk, so trailers and later bytes are dropped, but a body without that chunk is an error.
  const Case cases[] = {
      {"two chunks and the last", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"extension ignored", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailers ignored", "2\r\nok\r\n0\r\nX-T: 1\r\n\r\nrest", "ok"},
      {"plus sign, letter case, spaces", " +A \r\n0123456789\r\n0\r\n", "0123456789"},
      {"a chunk without its CRLF still counts", "2\r\nab3\r\ncde\r\n0\r\n", "abcde"},
      {"size not hexadecimal", "zz\r\nhello\r\n0\r\n",
       fail(Error("a character is not a hexadecimal digit").context("`zz` is not a chunk length"))},
      {"empty size", "\r\n", fail(Error("there are no digits").context("`` is not a chunk length"))},
      {"more than 64 bits", "10000000000000000\r\n",
       fail(Error("the number does not fit in 64 bits").context("`10000000000000000` is not a chunk length"))},
      {"short chunk", "a\r\nabc", fail("a chunked body claimed 10 bytes and sent 3 that do not divide there")},
      {"cut inside a character", "1\r\n\u00e9\r\n0\r\n\r\n",
       fail("a chunked body claimed 1 bytes and sent 9 that do not divide there")},
      {"no line end", "5", fail("a chunked body ended mid-header")},
      {"no final chunk", "2\r\nab\r\n", fail("a chunked body ended mid-header")},
  };
  for (const Case& c : cases) {
    auto got = decode_chunked(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) EXPECT_EQ(*got, *c.want) << c.what;
    else EXPECT_EQ(got.error().joined(), c.want.error().joined()) << c.what;
  }
}

// ---- the sampler -----------------------------------------------------------

class Sampler : public ::testing::Test {
 protected:
  // Declared before `sampler`, whose initialiser copies this pointer; members are initialised in
  // declaration order. The test keeps its own handle to queue answers and to see which ports were
  // asked.
  std::shared_ptr<ScriptedScraper> scraper = std::make_shared<ScriptedScraper>();
  LaunchSampler sampler{scraper};
  // An hour past the clock's zero, so a row can step back from it without reaching a negative
  // instant.
  Instant t0 = Instant{} + 1h;

  // Queues one exposition and takes one sample of it at a chosen instant. A failed sample is
  // reported but does not end the test, since a fatal assertion cannot be used in a function that
  // returns a value; the caller then gets an empty reading.
  LaunchReading sample_at(Instant at, std::string text) {
    scraper->answers.push_back(std::move(text));
    auto r = sampler.sample(8000, at);
    EXPECT_TRUE(r) << r.error().joined();
    return r.value_or(LaunchReading{});
  }
};

TEST_F(Sampler, TheFirstSampleHasTotalsGaugesQuantilesAndNoRates) {
  auto r = sample_at(t0,
                     "nimbrel_requests_total 7\n"
                           "nimbrel_requests_active 2\n"
                           "nimbrel_spec_decode_verify_total{outcome=\"accept\"} 30\n"
                           "nimbrel_spec_decode_verify_total{outcome=\"reject\"} 10\n"
                           "nimbrel_prefix_cache_hit_rate 0.5\n"
                           "nimbrel_time_to_first_token_seconds_bucket{le=\"0.1\"} 2\n"
                           "nimbrel_time_to_first_token_seconds_bucket{le=\"0.5\"} 4\n"
                           "nimbrel_time_to_first_token_seconds_bucket{le=\"+Inf\"} 4\n"
                           "nimbrel_generation_tokens_total 100\n");
  LaunchReading want;
  want.requests_total = 7;
  want.requests_active = 2;
  // The `+Inf` bucket gives 4 observations in total. The median has rank 0.5 * 4 = 2, which the
  // first bucket reaches exactly at its upper bound, 0.1.
  want.ttft_p50_s = 0.1;
  // Rank 0.9 * 4 = 3.6 falls in the bucket from 0.1 to 0.5, which holds observations 2 to 4.
  // Interpolating gives 0.1 + 0.4 * 1.6 / 2 = 0.42.
  want.ttft_p90_s = 0.1 + 0.4 * (3.6 - 2) / 2;
  want.accept_rate = 0.75;
  want.prefix_hit_rate = 0.5;
  EXPECT_EQ(r.requests_total, want.requests_total);
  EXPECT_EQ(r.requests_active, want.requests_active);
  EXPECT_DOUBLE_EQ(*r.ttft_p50_s, *want.ttft_p50_s);
  EXPECT_DOUBLE_EQ(*r.ttft_p90_s, *want.ttft_p90_s);
  // The quantiles were compared with floating-point tolerance above. Clearing them on both sides
  // lets the whole struct be compared exactly, which also proves that no rate, mean or window was
  // set by a first sample.
  r.ttft_p50_s.reset();
  r.ttft_p90_s.reset();
  want.ttft_p50_s.reset();
  want.ttft_p90_s.reset();
  EXPECT_EQ(r, want);
  EXPECT_EQ(scraper->ports, std::vector<std::uint16_t>{8000});
}

TEST_F(Sampler, RatesOverTheWindowBetweenSamples) {
  // The arguments act as generated tokens, prompt tokens and requests. Over 10 s, 500 generated
  // tokens give 50 per second and 200 prompt tokens give 20; divided by the 2 new requests
  // instead, they give means of 250 and 100.
  sample_at(t0, engine_metrics(1000, 400, 10));
  const auto r = sample_at(t0 + 10s, engine_metrics(1500, 600, 12));
  EXPECT_EQ(r.decode_tokens_per_s, 50);
  EXPECT_EQ(r.prompt_tokens_per_s, 20);
  EXPECT_EQ(r.osl_mean, 250);
  EXPECT_EQ(r.isl_mean, 100);
  EXPECT_EQ(r.window_s, 10);
}

TEST_F(Sampler, OnlyAWindowOfMoreThanZeroAndAtMostSixtySecondsGivesRates) {
  struct Case {
    const char* what;
    Instant::duration gap;
    std::optional<double> window;
  };
  const Case cases[] = {
      {"exactly 60 s counts", 60s, 60},
      {"a nanosecond more does not", 60s + 1ns, std::nullopt},
      {"61 s", 61s, std::nullopt},
      {"the same instant", 0s, std::nullopt},
      {"a clock that went back", -5s, std::nullopt},
  };
  for (const Case& c : cases) {
    // One sampler serves every row, so the previous row's last sample has to go; otherwise the
    // sample at `t0` would be measured against it.
    ASSERT_TRUE(sampler.reset());
    sample_at(t0, engine_metrics(0, 0, 0));
    const auto r = sample_at(t0 + c.gap, engine_metrics(600, 600, 6));
    EXPECT_EQ(r.window_s, c.window) << c.what;
    EXPECT_EQ(r.decode_tokens_per_s.has_value(), c.window.has_value()) << c.what;
    // Totals come from the latest exposition alone, so they are present even when the window is
    // refused.
    EXPECT_EQ(r.requests_total, 6) << c.what;
  }
}

TEST_F(Sampler, AStaleSampleIsReplacedSoTheNextOneHasRates) {
  sample_at(t0, engine_metrics(0, 0, 0));
  // 61 s is too long for rates, yet this sample still becomes the new base. The next one is
  // therefore measured from here: 100 tokens over 5 s is 20 per second. Were the old base kept,
  // every later window would be too long as well.
  EXPECT_EQ(sample_at(t0 + 61s, engine_metrics(100, 0, 1)).window_s, std::nullopt);
  const auto r = sample_at(t0 + 66s, engine_metrics(200, 0, 2));
  EXPECT_EQ(r.window_s, 5);
  EXPECT_EQ(r.decode_tokens_per_s, 20);
}

TEST_F(Sampler, ACounterThatWentDownDropsOnlyWhatNeedsIt) {
  sample_at(t0, engine_metrics(1000, 400, 10));
  // The engine restarted: generation and requests start again from zero.
  const auto restarted = sample_at(t0 + 10s, engine_metrics(50, 500, 1));
  // Generation fell from 1000 to 50 and requests from 10 to 1, so the decode rate and both means
  // have no usable difference. Prompt tokens rose from 400 to 500, and their rate survives as 100
  // / 10 s = 10.
  EXPECT_EQ(restarted.decode_tokens_per_s, std::nullopt);
  EXPECT_EQ(restarted.osl_mean, std::nullopt);
  EXPECT_EQ(restarted.isl_mean, std::nullopt);
  EXPECT_EQ(restarted.prompt_tokens_per_s, 10);
  EXPECT_EQ(restarted.window_s, 10);
  // The restarted sample is the base now: 150 - 50 = 100 tokens over 10 s gives 10 per second, and
  // over 2 new requests a mean of 50.
  const auto next = sample_at(t0 + 20s, engine_metrics(150, 600, 3));
  EXPECT_EQ(next.decode_tokens_per_s, 10);
  EXPECT_EQ(next.osl_mean, 50);
}

TEST_F(Sampler, MeansNeedNewRequests) {
  sample_at(t0, engine_metrics(100, 100, 4));
  // The request count stays at 4, so a mean would divide by zero. The per-second rates divide by
  // the window and are unaffected.
  const auto r = sample_at(t0 + 1s, engine_metrics(200, 300, 4));
  EXPECT_EQ(r.decode_tokens_per_s, 100);
  EXPECT_EQ(r.isl_mean, std::nullopt);
  EXPECT_EQ(r.osl_mean, std::nullopt);
}

TEST_F(Sampler, AcceptRate) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<double> want;
  };
  // The rate is accepted over accepted plus rejected. A missing accept series counts as 0 when
  // rejects exist, giving 0 / 10, while a sum of zero gives no rate at all. In the last row 30 /
  // (30 - 10) would be 1.5 and is held to 1.
  const Case cases[] = {
      {"absent", "nimbrel_requests_total 1\n", std::nullopt},
      {"all zero", "nimbrel_spec_decode_verify_total{outcome=\"accept\"} 0\n"
                   "nimbrel_spec_decode_verify_total{outcome=\"reject\"} 0\n",
       std::nullopt},
      {"30 of 40", "nimbrel_spec_decode_verify_total{outcome=\"accept\"} 30\n"
                   "nimbrel_spec_decode_verify_total{outcome=\"reject\"} 10\n",
       0.75},
      {"no accepted series", "nimbrel_spec_decode_verify_total{outcome=\"reject\"} 10\n", 0},
      {"held to 1", "nimbrel_spec_decode_verify_total{outcome=\"accept\"} 30\n"
                    "nimbrel_spec_decode_verify_total{outcome=\"reject\"} -10\n",
       1},
  };
  // Taking each sample at `t0` is enough, because the accept rate comes from one exposition's
  // totals and needs no window.
  for (const Case& c : cases) EXPECT_EQ(sample_at(t0, c.text).accept_rate, c.want) << c.what;
}

TEST_F(Sampler, AFailedScrapeKeepsThePreviousSample) {
  sample_at(t0, engine_metrics(0, 0, 0));
  scraper->answers.push_back(fail("127.0.0.1:8000 is not answering"));
  EXPECT_FALSE(sampler.sample(8000, t0 + 5s));
  // The window is 10 s, counted from the sample at `t0`; the failure at 5 s neither replaced nor
  // cleared it.
  EXPECT_EQ(sample_at(t0 + 10s, engine_metrics(100, 0, 1)).window_s, 10);
}

// ---- the scrape over loopback ----------------------------------------------

// One scrape_peer.py, stopped when the test ends.
class Peer {
 public:
  // The peer prints its port as its first line, so waiting for the newline ensures the number is
  // complete before it is parsed. A peer that does not start within 10 s is a reported failure and
  // leaves the port at 0.
  explicit Peer(std::vector<std::string> args) : child_(command(std::move(args)), testing::source_dir()) {
    const bool up = child_.wait_for("\n", std::chrono::seconds(10));
    EXPECT_TRUE(up) << "the scrape peer did not start: " << child_.output();
    port_ = up ? static_cast<std::uint16_t>(std::stoi(child_.output())) : 0;
  }
  std::uint16_t port() const { return port_; }

 private:
  // Static because it runs in the constructor's initialiser list, before the members exist.
  static std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", (testing::source_dir() / "tests/nimbrelctl-agent/scrape_peer.py").string()});
    return args;
  }
  testing::Child child_;
  std::uint16_t port_ = 0;
};

// A port nothing listens on: bound, then closed.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at `bind`. `getsockname` then writes
  // the chosen port back here, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpScrape, TheEngineExpositionBecomesAReading) {
  Peer engine_peer({"engine"});
  LaunchSampler sampler(std::make_shared<HttpScraper>());
  auto r = sampler.sample(engine_peer.port(), Instant{} + 1h);
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->requests_total, 7);
  EXPECT_EQ(r->requests_active, 2);
  EXPECT_EQ(r->accept_rate, 0.75);
  EXPECT_EQ(r->prefix_hit_rate, 0.5);
  ASSERT_TRUE(r->ttft_p50_s && r->ttft_p90_s);
  EXPECT_DOUBLE_EQ(*r->ttft_p50_s, 0.1);
  // The same quantile as in the scripted sampler test, this time computed from text that came over
  // a socket.
  EXPECT_DOUBLE_EQ(*r->ttft_p90_s, 0.42);
  EXPECT_EQ(r->window_s, std::nullopt);
  // A second scrape of the same engine a second later: nothing moved.
  auto again = sampler.sample(engine_peer.port(), Instant{} + 1h + 1s);
  ASSERT_TRUE(again) << again.error().joined();
  // Unchanged counters give a rate of 0, not a missing one: the window of 1 s is valid and the
  // difference is simply zero.
  EXPECT_EQ(again->decode_tokens_per_s, 0);
  EXPECT_EQ(again->window_s, 1);
}

TEST(HttpScrape, TheRequestIsExactlyAPlainGet) {
  Peer echo({"raw", "echo"});
  auto body = HttpScraper().scrape(echo.port());
  ASSERT_TRUE(body) << body.error().joined();
  // The peer returns the request as its body. Comparing it with `scrape_request` shows the bytes
  // sent are the ones built; the literal below pins the bytes themselves, so a change in the
  // builder is noticed too.
  EXPECT_EQ(*body, scrape_request(echo.port()));
  EXPECT_EQ(*body, fmt::format("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/plain\r\n"
                               "Connection: close\r\n\r\n",
                               echo.port()));
}

TEST(HttpScrape, AnswersAnEngineMightGive) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string error;
  };
  // These rows repeat some of the parsing cases through a real socket. An absent `body` selects
  // the error branch, where `error` is the full joined text with the context first and its cause
  // after the colon.
  const Case cases[] = {
      {"chunked", "hello world", ""},
      {"bare-line-feeds", "nimbrel_requests_total 3\n", ""},
      {"bad-size", std::nullopt, "`zz` is not a chunk length: a character is not a hexadecimal digit"},
      {"short-chunk", std::nullopt, "a chunked body claimed 10 bytes and sent 3 that do not divide there"},
      {"not-found", std::nullopt, "the metrics endpoint answered `HTTP/1.1 404 Not Found`"},
      {"no-header-end", std::nullopt, "the endpoint did not send a complete HTTP response"},
  };
  for (const Case& c : cases) {
    Peer peer({"raw", c.name});
    auto body = HttpScraper().scrape(peer.port());
    if (c.body) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().joined();
      EXPECT_EQ(*body, *c.body) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().joined(), c.error) << c.name;
    }
  }
}

TEST(HttpScrape, NoMoreThanTheCapIsReadAndThatIsNoError) {
  Peer huge({"raw", "huge"});
  auto body = HttpScraper().scrape(huge.port());
  ASSERT_TRUE(body) << body.error().joined();
  const std::size_t header = std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n").size();
  // The cap of 1 MiB counts the header as well. The header is 45 bytes, so 1048576 - 45 = 1048531
  // bytes of body remain.
  EXPECT_EQ(body->size(), 1048576 - header);
  EXPECT_TRUE(body->starts_with("nimbrel_requests_total 1\n"));
}

TEST(HttpScrape, SilenceAndAbsenceAreErrors) {
  Peer silent({"raw", "silent"});
  // Short limits keep the silent case quick; the size cap is the same 1 MiB as above.
  const HttpScraper quick(ScrapeLimits{200ms, 200ms, 1 << 20});
  auto stalled = quick.scrape(silent.port());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().joined(), "reading the exposition: timed out after 200 ms");
  // The kind is checked apart from the text, so callers can tell a timeout from a refused
  // connection without parsing a message.
  EXPECT_TRUE(stalled.error().has_kind(ErrorKind::TimedOut));

  const std::uint16_t port = closed_port();
  auto refused = quick.scrape(port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("127.0.0.1:{} is not answering", port));
  EXPECT_TRUE(refused.error().has_kind(ErrorKind::ConnectionRefused)) << refused.error().joined();
}

}  // namespace
}  // namespace nimbrel::agent::launchstats
