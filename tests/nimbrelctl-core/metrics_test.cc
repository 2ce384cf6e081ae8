/*
 * Pins how metrics text becomes a snapshot and how a quantile is read from it. Parsing goes line
 * by line: a plain sample is kept with its labels and also added to a total for its name, while
 * histogram lines go to separate bucket and sum/count tables under the name without its suffix.
 * The quantile function then works on one bucket list, whose counts are cumulative and whose
 * bounds must ascend, an order that parsing provides.
 */
#include "nimbrelctl-core/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel::core::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What the engine serves, trimmed: counters, gauges and labelled histograms,
// with comments, escapes, timestamps and the odd non-finite value.
constexpr std::string_view kExposition = R"(# HELP nimbrel_requests_total Requests finished.
# TYPE nimbrel_requests_total counter
nimbrel_requests_total{model="org/m",status="ok"} 40 1700000000000
nimbrel_requests_total{model="org/m",status="error"} 2
# HELP nimbrel_num_running Requests running now.
# TYPE nimbrel_num_running gauge
nimbrel_num_running 3
nimbrel_gpu_cache_usage_perc NaN
nimbrel_kv_free_blocks +Inf
nimbrel_spec_decode_verify_total{outcome="accept"} 900
nimbrel_spec_decode_verify_total{outcome="reject"} 100
nimbrel_spec_decode_verify_total{outcome="accept",draft="mtp"} 50
   nimbrel_prefix_cache_hits_total 1.5e3   
nimbrel_info{path="C:\\models\\m",note="say \"hi\""} 1
nimbrel_escaped{msg="a\nb"} 7
# TYPE nimbrel_time_to_first_token_seconds histogram
nimbrel_time_to_first_token_seconds_bucket{model="org/m",le="0.5"} 6
nimbrel_time_to_first_token_seconds_bucket{model="org/m",le="+Inf"} 8
nimbrel_time_to_first_token_seconds_bucket{model="org/m",le="0.1"} 2
nimbrel_time_to_first_token_seconds_sum{model="org/m"} 2.25
nimbrel_time_to_first_token_seconds_count{model="org/m"} 8
nimbrel_time_to_first_token_seconds_bucket{model="other",le="0.1"} 1
)";

TEST(MetricsParse, RealisticExposition) {
  auto s = parse(kExposition);
  // A total adds up every label set of the name, here 40 + 2; the timestamp after the 40 is not
  // part of the value.
  EXPECT_EQ(s.get("nimbrel_requests_total"), 42);
  EXPECT_EQ(s.get("nimbrel_num_running"), 3);
  EXPECT_EQ(s.get("nimbrel_prefix_cache_hits_total"), 1500);
  EXPECT_EQ(s.get("nimbrel_gpu_cache_usage_perc"), std::nullopt);  // NaN dropped
  EXPECT_EQ(s.get("nimbrel_kv_free_blocks"), std::nullopt);        // +Inf dropped
  // Extra labels do not prevent a match: 900 has only the outcome, 50 also has a draft label, and
  // both count.
  EXPECT_EQ(s.sum_where("nimbrel_spec_decode_verify_total", "outcome", "accept"), 950);

  const auto& req = s.samples.at("nimbrel_requests_total");
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].labels, (std::map<std::string, std::string>{{"model", "org/m"}, {"status", "ok"}}));
  EXPECT_EQ(req[1].value, 2);

  // Escapes are kept as written; only the outer quotes go.
  const auto& info = s.samples.at("nimbrel_info")[0].labels;
  EXPECT_EQ(info.at("path"), "C:\\\\models\\\\m");
  // The text ends in an escaped quote followed by the closing one. Both are stripped, which leaves
  // the backslash as the last character.
  EXPECT_EQ(info.at("note"), "say \\\"hi\\");
  EXPECT_EQ(s.samples.at("nimbrel_escaped")[0].labels.at("msg"), "a\\nb");

  // Buckets are filed by name alone, so the one from the other model joins the same list. They
  // arrive as 0.5, +Inf, 0.1, 0.1 and come out sorted by bound.
  const auto& ttft = s.buckets.at("nimbrel_time_to_first_token_seconds");
  ASSERT_EQ(ttft.size(), 4u);
  double les[] = {0.1, 0.1, 0.5, kInf};
  double counts[] = {2, 1, 6, 8};  // equal bounds keep their line order
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ttft[i].le, les[i]);
    EXPECT_EQ(ttft[i].count, counts[i]);
  }
  EXPECT_EQ(s.sum_count.at("nimbrel_time_to_first_token_seconds").sum, 2.25);
  EXPECT_EQ(s.sum_count.at("nimbrel_time_to_first_token_seconds").count, 8);
  // Histogram parts must not show up as metrics of their own.
  EXPECT_FALSE(s.totals.contains("nimbrel_time_to_first_token_seconds_sum"));
  EXPECT_FALSE(s.totals.contains("nimbrel_time_to_first_token_seconds_bucket"));
}

TEST(MetricsParse, LinesItCannotReadAreSkippedOneByOne) {
  const char* text =
      "no_whitespace_here\n"
      "x{a=\"1\"} not_a_number\n"
      "x{a=\"1\"} 0x10\n"
      "x 1e\n"
      "x .\n"
      "h_bucket{a=\"1\"} 3\n"          // no le
      "h_bucket{le=\"fast\"} 3\n"      // le not a number
      "y{a=\"1\",b} 4\r\n"             // a piece without '=' is ignored
      "y{a=\"1\",a=\"2\"} 5\n"         // a repeated key keeps its last value
      "z 1 2\n"                        // value then timestamp
      "1 2\n"                          // a number as name, not a timestamp
      "w{a=\"x, y\"} 6\n"              // a comma splits even a quoted value
      "big 1e999\n"
      "tiny 1e-999\n"
      "\xe2\x80\x83v\xc2\xa0" "9\xe3\x80\x80\n"  // Unicode white space
      "{";
  auto s = parse(text);
  // Hexadecimal, a bare exponent and a lone dot are all refused as numbers, so none of the x lines
  // leaves a total behind.
  EXPECT_FALSE(s.totals.contains("x"));
  EXPECT_TRUE(s.buckets.empty());
  ASSERT_EQ(s.samples.at("y").size(), 2u);
  EXPECT_EQ(s.samples.at("y")[0].labels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(s.samples.at("y")[1].labels, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(s.get("z"), 1);
  EXPECT_EQ(s.get("1"), 2);
  // The split gives one piece with the key and an opening quote, and a second without '=', which
  // is ignored; that leaves just x.
  EXPECT_EQ(s.samples.at("w")[0].labels, (std::map<std::string, std::string>{{"a", "x"}}));
  // Overflow turns into infinity and is dropped like any other non-finite value, whereas underflow
  // gives an ordinary 0 and is kept.
  EXPECT_FALSE(s.totals.contains("big"));
  EXPECT_EQ(s.get("tiny"), 0);
  EXPECT_EQ(s.get("v"), 9);
}

TEST(MetricsParse, EmptyAndCommentOnlyTextsGiveNothing) {
  for (std::string_view text : {std::string_view(""), std::string_view("# HELP a b\n# TYPE a counter\n\n  \n")}) {
    auto s = parse(text);
    EXPECT_TRUE(s.totals.empty() && s.samples.empty() && s.buckets.empty() && s.sum_count.empty());
  }
}

TEST(MetricsParse, SumWhere) {
  auto s = parse("x{a=\"1\"} 2\nx{a=\"2\"} 3\n");
  EXPECT_EQ(s.get("x"), 5);
  EXPECT_EQ(s.sum_where("x", "a", "2"), 3);
  // A known metric with no matching label gives a sum of nothing, not nullopt, which is reserved
  // for an unknown name. That sum is negative zero; since -0.0 == 0 holds, only signbit can tell
  // it apart.
  auto none = s.sum_where("x", "a", "9");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(std::signbit(*none));
  EXPECT_EQ(s.sum_where("y", "a", "1"), std::nullopt);
}

TEST(Quantile, InterpolatesInsideTheBucket) {
  std::vector<Bucket> b = {{0.1, 2}, {0.5, 6}, {kInf, 8}};
  // The rank is 0.5 * 8 = 4, which falls in the bucket from 0.1 to 0.5 holding counts 2 to 6: 0.1
  // + 0.4 * (4 - 2) / (6 - 2) = 0.3.
  EXPECT_DOUBLE_EQ(*quantile(b, 0.5), 0.3);
  EXPECT_DOUBLE_EQ(*quantile(b, 0.25), 0.1);
  // Rank 7.2 lies beyond the 6 of the last finite bucket, and an infinite bound leaves nothing to
  // interpolate towards.
  EXPECT_EQ(quantile(b, 0.9), std::nullopt);  // in the +Inf bucket
  EXPECT_EQ(quantile(b, 0), 0);
  // NaN fails every ordered comparison, so it is tried along with the values on either side of the
  // 0 to 1 range.
  for (double q : {1.5, -0.1, std::nan("")}) EXPECT_EQ(quantile(b, q), std::nullopt) << q;
  EXPECT_EQ(quantile({}, 0.5), std::nullopt);
  std::vector<Bucket> empty_hist = {{0.1, 0}, {kInf, 0}};
  // With a total count of zero there is no observation to rank, whatever q is.
  for (double q : {0.0, 0.5, 1.0}) EXPECT_EQ(quantile(empty_hist, q), std::nullopt);
  // The rank lands on a bucket that added nothing: its bound is given.
  std::vector<Bucket> flat = {{0.1, 0}, {0.2, 4}, {0.4, 4}};
  // Rank 0 is already met by the first bucket, whose count is 0; interpolating there would divide
  // zero by zero.
  EXPECT_EQ(quantile(flat, 0), 0.1);
}

TEST(Quantile, ReadsParsedBuckets) {
  // The lines run from the highest bound to the lowest, so the 0.3 worked out above is reached
  // only if parsing has sorted them.
  auto s = parse("t_bucket{le=\"+Inf\"} 8\nt_bucket{le=\"0.5\"} 6\nt_bucket{le=\"0.1\"} 2\n");
  EXPECT_DOUBLE_EQ(*quantile(s.buckets.at("t"), 0.5), 0.3);
}

}  // namespace
}  // namespace nimbrel::core::metrics
