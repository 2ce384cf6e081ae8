#pragma once
// Readable names for the cases of parameterised tests. Without a name
// generator gtest numbers the cases, and the failure output and ctest carry a
// byte dump of each parameter instead of anything a person can read.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::testing {

// `text` as a test name: its letters and digits, every run of anything else
// made one underscore, cut to 40 characters, then the case's index, so that
// two cases never share a name.
std::string case_name(std::string_view text, std::size_t index);

// Names each case after one text member of its parameter:
//   INSTANTIATE_TEST_SUITE_P(Table, Refuses, Values(...), NameBy<&Bad::json>{});
template <auto Member>
struct NameBy {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return case_name(info.param.*Member, info.index);
  }
};

}  // namespace nimbrel::testing
