#include "nimbrelctl-core/docker/names.h"

#include <gtest/gtest.h>

namespace nimbrel::core::docker {
namespace {

// What the translation names a container, the agent must read back as the
// same recipe.
TEST(ContainerNames, ReadBackAsTheirRecipe) {
  auto recipe = protocol::msg::recipe_of_container(container_name("qwen3.5-0.8b"));
  ASSERT_TRUE(recipe);
  EXPECT_EQ(recipe->str(), "qwen3.5-0.8b");
  EXPECT_EQ(rank_container_name("ab", 1), "nimbrel-ab-rank1");
  EXPECT_EQ(recipe_filter("ab"), "label=io.nimbrelctl.recipe=ab");
  EXPECT_EQ(managed_filter(), "label=io.nimbrelctl.managed=1");
}

}  // namespace
}  // namespace nimbrel::core::docker
