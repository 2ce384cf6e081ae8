#pragma once
// The recipe listing as the website receives it, written once and shared by
// every session's replies. Listing the recipes is the request a website
// makes most, and its answer is the largest (a row per recipe, with the
// recipe's defaults): writing it again for each request, for each session,
// would cost more than everything else the session does.
//
// The compiled-in recipes never change while the agent runs, so without
// registries of the user's the text is written once. The clones of the
// user's registries can change on disk (`registry update` runs in another
// process), so with them the rows are read again for each listing, and the
// text is written again only when the rows differ from the last ones.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::agent::session {

using Rows = std::vector<protocol::msg::RecipeInfo>;

// One version of the listing: its rows, and the JSON array they are written
// as in a `recipes` or `ready` message.
struct Listing {
  std::shared_ptr<const Rows> rows;
  std::shared_ptr<const std::string> json;
};

// Safe from any thread.
class RecipeListing {
 public:
  // The listing of `registries` (none: nothing listed). Reads the clones of
  // the user's registries, if there are any.
  Listing get(const core::RegistrySet* registries);

 private:
  std::mutex mu_;
  std::shared_ptr<const Rows> rows_;
  std::shared_ptr<const std::string> json_;
};

// The text of a `recipes` reply to request `id` made here, in three parts
// whose middle is the shared listing: what a socket sends without joining.
struct RecipesText {
  std::string head;
  std::shared_ptr<const std::string> recipes;
  std::string tail;
  bool operator==(const RecipesText&) const = default;
};
RecipesText recipes_text(std::uint32_t id, std::shared_ptr<const std::string> recipes);

}  // namespace nimbrel::agent::session
