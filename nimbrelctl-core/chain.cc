/*
 * Merges three setting layers by overwriting keys in order, then renames one key.
 */
#include "nimbrelctl-core/chain.h"

namespace nimbrel::core {

ResolvedConfig ResolvedConfig::resolve(const ScalarMap& defaults, const ScalarMap& middle,
                                       const ScalarMap& overrides) {
  ResolvedConfig out{defaults};
  for (const auto& [key, value] : middle) out.settings.insert_or_assign(key, value);
  for (const auto& [key, value] : overrides) out.settings.insert_or_assign(key, value);
  auto token = out.settings.extract("auth_token");
  // try_emplace keeps an existing key, so an api_key from the defaults beats even an auth_token
  // from the overrides.
  if (!token.empty()) out.settings.try_emplace("api_key", std::move(token.mapped()));
  return out;
}

}  // namespace nimbrel::core
