#pragma once
// Layering of settings: a launch runs with the recipe's defaults, changed by
// a middle layer and then by the launch's overrides, key by key.
#include "nimbrelctl-core/scalar.h"

namespace nimbrel::core {

struct ResolvedConfig {
  ScalarMap settings;

  // A key of a later layer replaces the same key of an earlier one (keys are
  // compared exactly). Then `auth_token`, the engine's own spelling, is
  // folded into `api_key`: it fills `api_key` only when no layer set that,
  // and never reaches the result under its own name.
  static ResolvedConfig resolve(const ScalarMap& defaults, const ScalarMap& middle, const ScalarMap& overrides);

  bool operator==(const ResolvedConfig&) const = default;
};

}  // namespace nimbrel::core
