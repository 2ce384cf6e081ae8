/*
 * Checks when a guard poisons its value: an exception unwinding through the guard's scope does, a
 * plain exit or an exception caught inside that scope does not.
 */
#include "nimbrelctl-agent/poison.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace nimbrel::agent {
namespace {

TEST(Poisonable, AHolderThatLeavesByAnExceptionPoisonsTheValue) {
  Poisonable<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  ASSERT_TRUE(value.lock());
  EXPECT_EQ(**value.lock(), 2);
  try {
    auto guard = value.lock();
    **guard = 3;
    // Unwinding destroys the guard before the handler runs, so the next lock meets a poisoned
    // value.
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock());
}

TEST(Poisonable, AnExceptionCaughtInsideTheHolderDoesNotPoison) {
  Poisonable<int> value;
  {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(value.lock());
}

}  // namespace
}  // namespace nimbrel::agent
