#include "nimbrelctl-agent/session/listing.h"

#include <string_view>
#include <utility>

#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-protocol/msg/server.h"

namespace nimbrel::agent::session {

namespace {

std::string written(const Rows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    protocol::msg::write_recipe_info(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

Listing RecipeListing::get(const core::RegistrySet* registries) {
  const bool fixed = !registries || registries->remotes.empty();
  {
    std::lock_guard lock(mu_);
    if (fixed && json_) return {rows_, json_};
  }
  // Read outside the lock: with registries of the user's this reads the disk.
  auto rows = std::make_shared<const Rows>(registries ? control::recipe_inventory(*registries) : Rows{});
  std::lock_guard lock(mu_);
  if (!json_ || *rows_ != *rows) {
    json_ = std::make_shared<const std::string>(written(*rows));
    rows_ = std::move(rows);
  }
  return {rows_, json_};
}

RecipesText recipes_text(std::uint32_t id, std::shared_ptr<const std::string> recipes) {
  // The message's own writer lays out everything around the rows, so the
  // reply cannot drift from the message it stands for.
  const std::string empty = protocol::msg::write_server_msg(
      protocol::msg::ServerMsg{protocol::msg::ServerMsg::Recipes{id, {}, std::nullopt, std::nullopt}});
  constexpr std::string_view kRows = "\"recipes\":[]";
  const std::size_t at = empty.find(kRows) + kRows.size() - 2;
  return {empty.substr(0, at), std::move(recipes), empty.substr(at + 2)};
}

}  // namespace nimbrel::agent::session
