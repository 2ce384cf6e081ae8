#pragma once
// Reading the inference engine's metrics, served in the Prometheus text
// exposition format. Only a practical subset of the format is read, and the
// parser never fails: a line it cannot read is skipped, so one odd line from
// a newer engine cannot hide every other statistic.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core::metrics {

struct Sample {
  std::map<std::string, std::string> labels;
  double value = 0;
};

// One histogram bucket: the upper bound and the cumulative count below it.
struct Bucket {
  double le = 0;
  double count = 0;
};

struct SumCount {
  double sum = 0;
  double count = 0;
};

// Everything one parse found, keyed by metric name. Every stored value is
// finite; a bucket's bound may be +Inf.
struct Scrape {
  // Every sample that is not part of a histogram, summed over its labels.
  std::map<std::string, double, std::less<>> totals;
  // The same samples one by one, in line order.
  std::map<std::string, std::vector<Sample>, std::less<>> samples;
  // Histogram buckets by name without "_bucket", all label sets together,
  // sorted by bound.
  std::map<std::string, std::vector<Bucket>, std::less<>> buckets;
  // "_sum" and "_count" lines by name without the suffix.
  std::map<std::string, SumCount, std::less<>> sum_count;

  std::optional<double> get(std::string_view name) const;
  // The sum of the samples of `name` whose label `key` is exactly `value`;
  // nothing when no sample has that name, and -0.0 when none matches.
  std::optional<double> sum_where(std::string_view name, std::string_view key,
                                  std::string_view value) const;
};

Scrape parse(std::string_view text);

// The q-quantile (0 <= q <= 1) of a histogram whose buckets are in ascending
// bound order, interpolated linearly inside the bucket it falls in. Nothing
// when it cannot be told: no observations, or the rank lies in the +Inf bucket.
std::optional<double> quantile(std::span<const Bucket> buckets, double q);

}  // namespace nimbrel::core::metrics
