#pragma once
// A metrics scraper that answers what the test queued and notes the ports it
// was asked for, and the exposition an engine gives.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-agent/launchstats.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::testing {

class ScriptedScraper final : public agent::launchstats::MetricsScraper {
 public:
  mutable std::deque<Result<std::string>> answers;
  mutable std::vector<std::uint16_t> ports;
  Result<std::string> scrape(std::uint16_t port) const override {
    ports.push_back(port);
    if (answers.empty()) return fail("nothing scripted");
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

inline std::string engine_metrics(double generated, double prompted, double requests) {
  return fmt::format(
      "# TYPE nimbrel_generation_tokens_total counter\n"
      "nimbrel_generation_tokens_total {}\n"
      "nimbrel_prompt_tokens_total {}\n"
      "nimbrel_requests_total {}\n"
      "nimbrel_requests_active 1\n",
      generated, prompted, requests);
}

}  // namespace nimbrel::testing
