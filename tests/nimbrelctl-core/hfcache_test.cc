/*
 * Checks where a model lives in the hub cache and whether its weights are really there. hub_dir
 * maps an id to a folder, and cache_state looks through the revisions under that folder's
 * snapshots for a weight file. The fixture builds such a folder piece by piece, so a test can ask
 * again after each addition.
 */
#include "nimbrelctl-core/hfcache.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;

TEST(HubDir, OnlyOrgSlashNameHasAPlace) {
  EXPECT_EQ(hub_dir("/c", "nvidia/Gemma-4-31B-IT-NVFP4"), fs::path("/c/hub/models--nvidia--Gemma-4-31B-IT-NVFP4"));
  EXPECT_EQ(hub_dir("/c", "org/.x"), fs::path("/c/hub/models--org--.x"));
  // The rules differ by side: a leading dot is refused in the organisation (.hidden/x) but
  // accepted in the name (org/.x).
  for (const char* id : {"gpt2", "", "org/", "/org/x", "./x", "~x", "org/name/extra", "/x", ".hidden/x"})
    EXPECT_EQ(hub_dir("/c", id), std::nullopt) << id;
}

class CacheStateTest : public ::testing::Test {
 protected:
  // These members must stay in this order, since each path is built from the one before it.
  testing::TempDir tmp;
  fs::path model = tmp.path() / "models--org--m";
  fs::path rev = model / "snapshots" / "abc123";
  void file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    tmp.write(fs::relative(p, tmp.path()).string(), "x");
  }
};

TEST_F(CacheStateTest, MissingDirectoryIsAbsent) { EXPECT_EQ(cache_state(model), CacheState::Absent); }

TEST_F(CacheStateTest, DirectoryWithoutWeightsHasNone) {
  fs::create_directories(model);
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);  // no snapshots folder
  fs::create_directories(model / "snapshots");
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);  // empty
  // Neither the upper-case extension nor the .incomplete suffix of a partial download counts as
  // weights.
  for (const char* name : {"config.json", "tokenizer.json", "MODEL.SAFETENSORS", "model.safetensors.incomplete"})
    file(rev / name);
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);
  file(model / "snapshots" / "stray.safetensors");  // not inside a revision
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);
}

TEST_F(CacheStateTest, EachWeightExtensionCounts) {
  for (const char* name : {"m.safetensors", "m.gguf", "pytorch_model.bin", "m.pt", "m.pth"}) {
    // Without this the file of the previous round would still be found, and every later extension
    // would pass.
    fs::remove_all(model);
    file(rev / name);
    EXPECT_EQ(cache_state(model), CacheState::Weights) << name;
  }
}

TEST_F(CacheStateTest, LinkIntoAMissingBlobDoesNotCountUntilTheBlobArrives) {
  fs::path blob = model / "blobs" / "sha256-abc";
  fs::create_directories(rev);
  // The link may be made before its target exists, which is the state of a download still under
  // way.
  fs::create_symlink(blob, rev / "model.safetensors");
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);
  file(blob);
  EXPECT_EQ(cache_state(model), CacheState::Weights);
}

TEST_F(CacheStateTest, SearchesThreeLevelsBelowARevision) {
  // The first file lies four folders below the revision, one too deep; the second, three folders
  // down, is found.
  file(rev / "a" / "b" / "c" / "d" / "deep.safetensors");
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);
  file(rev / "a" / "b" / "c" / "found.safetensors");
  EXPECT_EQ(cache_state(model), CacheState::Weights);
}

TEST_F(CacheStateTest, LinksToDirectoriesAreNotFollowed) {
  fs::path elsewhere = tmp.path() / "elsewhere";
  file(elsewhere / "model.safetensors");
  fs::create_directories(rev);
  fs::create_directory_symlink(elsewhere, rev / "linked");
  EXPECT_EQ(cache_state(model), CacheState::NoWeights);
}

}  // namespace
}  // namespace nimbrel::core
