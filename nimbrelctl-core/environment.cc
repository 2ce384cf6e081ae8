/*
 * Splits the raw `environ` block into a sorted map that every other method works on, so later
 * changes to the live environment do not show here.
 */
#include "nimbrelctl-core/environment.h"

#include <unistd.h>

namespace nimbrel::core {

Environment Environment::capture() {
  Vars vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view kv = *entry;
    auto eq = kv.find('=');
    // Entries with no "=" or with an empty name are dropped. The first "=" ends the name, so
    // "A=b=c" gives name "A" and value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Environment::set(std::string name, std::string value) { vars_.insert_or_assign(std::move(name), std::move(value)); }

void Environment::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace nimbrel::core
