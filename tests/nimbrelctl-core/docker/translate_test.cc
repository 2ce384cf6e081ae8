/*
 * Feeds recipes, overrides, a host snapshot and an optional placement to translate() and checks
 * the DockerCommand or the TranslateError that comes back. Recipes come from the compiled-in set
 * or from short YAML texts, and run() fills in the arguments a test does not care about.
 * Successful results are compared as argument vectors, printed lines or single fields; refusals by
 * their exact message, which also fixes which check speaks first when several would fail. The last
 * test covers the NCCL variables that a launch with a placement adds.
 */
#include "nimbrelctl-core/docker/translate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "nimbrelctl-core/recipes_data.h"
#include "tests/support/testing.h"

namespace nimbrel::core::docker {
namespace {

// A fixed host, so results do not depend on the machine running the tests. The environment holds a
// proxy, which recipes may refer to, beside HOME and HF_TOKEN, which the environment test expects
// not to reach a container that way.
HostSnapshot ada() {
  return HostSnapshot{"/home/ada",
                      "/home/ada/.cache/huggingface",
                      {{"HOME", "/home/ada"}, {"HTTPS_PROXY", "http://proxy:3128"}, {"HF_TOKEN", "hf_secret"}},
                      {{1000, 1000}}};
}

// Uses the recipe as compiled in, so changing one of the named recipes means changing the expected
// arguments in the tests that load it.
Recipe builtin(std::string_view name) {
  auto file = recipes_data::get(name);
  EXPECT_TRUE(file) << name;
  auto recipe = Recipe::parse(file->name, file->contents, RecipeSource{RecipeSource::Builtin{std::string(file->path)}});
  EXPECT_TRUE(recipe) << recipe.error().message();
  return *recipe;
}

// The source is a registry called lab, which lets the label test show that a registry's name stays
// out of the container's name and labels.
Recipe recipe_from(std::string_view name, std::string_view yaml) {
  auto recipe = Recipe::parse(name, yaml, RecipeSource{RecipeSource::Registry{"lab", "https://example.org/r.git"}});
  EXPECT_TRUE(recipe) << recipe.error().message();
  return *recipe;
}

// Ends with a line feed, so tests can append further top-level keys directly.
constexpr std::string_view kMinimal = "model: org/m\ncontainer: img:1\nruntime: nimbrel\n";

// The placement comes before the host because more tests vary it; leaving both out means a launch
// on one node from ada().
std::expected<DockerCommand, TranslateError> run(const Recipe& r, const ScalarMap& overrides = {},
                                                 const std::optional<Placement>& placement = std::nullopt,
                                                 const HostSnapshot& host = ada()) {
  return translate(r, overrides, {}, host, placement, builtin_profiles());
}

TEST(Translate, SingleNodeCompiledInRecipe) {
  auto cmd = run(builtin("gemma-4-31b-nvfp4"));
  ASSERT_TRUE(cmd) << cmd.error().message();
  // Spelt out in full, so that a reordered, added or dropped argument fails even where docker
  // would accept it. The 1000:1000 and the cache path come from ada(), the engine arguments after
  // the image from the recipe.
  std::vector<std::string> want = {
      "docker", "run", "-d", "--entrypoint", "", "--gpus", "all", "--ipc=host", "--shm-size=32gb",
      "--network=host", "--user", "1000:1000", "-v", "/etc/passwd:/etc/passwd:ro", "-v",
      "/etc/group:/etc/group:ro", "--security-opt", "no-new-privileges", "--security-opt", "seccomp=unconfined",
      "--cap-add=IPC_LOCK", "--cap-add=SYS_NICE", "--ulimit", "memlock=-1:-1", "--ulimit", "stack=67108864",
      "--device", "/dev/infiniband", "--label", "io.nimbrelctl.managed=1", "--label",
      "io.nimbrelctl.recipe=gemma-4-31b-nvfp4", "--rm", "--name", "nimbrel-gemma-4-31b-nvfp4", "-e",
      "HF_HOME=/cache/huggingface", "-e", "HF_HUB_OFFLINE=1", "-e", "TRANSFORMERS_OFFLINE=1", "-v",
      "/home/ada/.cache/huggingface:/cache/huggingface", "quendar/nimbrel-gb10:latest", "velkor", "serve",
      "nvidia/Gemma-4-31B-IT-NVFP4", "--port", "8888", "--host", "0.0.0.0", "--gpu-memory-utilization", "0.88",
      "--max-seq-len", "8192", "--kv-cache-dtype", "fp8", "--max-batch-size", "2", "--tool-call-parser",
      "gemma4", "--scheduling-policy", "slai"};
  EXPECT_EQ(cmd->to_argv(), want);
  // The pieces are cut around the user ids and the cache path, the two spots where the portable
  // line differs from the plain one.
  const std::string common =
      " -v /etc/passwd:/etc/passwd:ro -v /etc/group:/etc/group:ro --security-opt no-new-privileges "
      "--security-opt seccomp=unconfined --cap-add=IPC_LOCK --cap-add=SYS_NICE --ulimit memlock=-1:-1 "
      "--ulimit stack=67108864 --device /dev/infiniband --label io.nimbrelctl.managed=1 --label "
      "io.nimbrelctl.recipe=gemma-4-31b-nvfp4 --rm --name nimbrel-gemma-4-31b-nvfp4 -e HF_HOME=/cache/huggingface "
      "-e HF_HUB_OFFLINE=1 -e TRANSFORMERS_OFFLINE=1 -v ";
  const std::string engine =
      ":/cache/huggingface quendar/nimbrel-gb10:latest velkor serve nvidia/Gemma-4-31B-IT-NVFP4 --port 8888 "
      "--host 0.0.0.0 --gpu-memory-utilization 0.88 --max-seq-len 8192 --kv-cache-dtype fp8 --max-batch-size 2 "
      "--tool-call-parser gemma4 --scheduling-policy slai";
  const std::string head = "docker run -d --entrypoint '' --gpus all --ipc=host --shm-size=32gb --network=host --user ";
  EXPECT_EQ(cmd->display(), head + "1000:1000" + common + "/home/ada/.cache/huggingface" + engine);
  EXPECT_EQ(cmd->display_portable("/home/ada", "$HOME"),
            head + "$(id -u):$(id -g)" + common + "\"$HOME\"/.cache/huggingface" + engine);
  // An entry here would be a recipe setting that found no engine flag; this recipe must leave
  // none.
  EXPECT_TRUE(cmd->unmapped.empty());
}

TEST(Translate, RanksOfAMultiNodeRecipe) {
  auto recipe = builtin("qwen3.5-122b-a10b-nvfp4-ep2");
  // Shared by both ranks below. The port flag and its value sit at indexes 3 and 4, which the
  // erase for rank 2 depends on.
  const std::vector<std::string> engine = {
      "velkor", "serve", "Varnik/Qwen3.5-122B-A10B-NVFP4", "--port", "8888", "--host", "0.0.0.0",
      "--gpu-memory-utilization", "0.7", "--max-seq-len", "4096", "--kv-cache-dtype", "fp8", "--ep-size", "2",
      "--max-batch-size", "1", "--scheduling-policy", "slai", "--mtp-quantization", "bf16", "--speculative"};
  // The fields are the rendezvous address, this node's rank, the number of nodes and the
  // rendezvous port, as the flags appended below show.
  auto rank0 = run(recipe, {}, Placement{"10.0.0.1", 0, 3, 29500});
  ASSERT_TRUE(rank0) << rank0.error().message();
  EXPECT_EQ(rank0->name, "nimbrel-qwen3.5-122b-a10b-nvfp4-ep2-rank0");
  auto want0 = engine;
  // Rank 0 keeps the recipe's port 8888 and gets the rendezvous flags after the recipe's own
  // arguments.
  want0.insert(want0.end(), {"--rank", "0", "--world-size", "3", "--master-addr", "10.0.0.1", "--master-port",
                             "29500"});
  EXPECT_EQ(rank0->args, want0);

  // An IPv6 address is accepted as well and passed on without brackets.
  auto rank2 = run(recipe, {}, Placement{"fe80::1", 2, 3, 29500});
  ASSERT_TRUE(rank2) << rank2.error().message();
  EXPECT_EQ(rank2->name, "nimbrel-qwen3.5-122b-a10b-nvfp4-ep2-rank2");
  auto want2 = engine;
  // Removes the half-open range from 3 to 5, that is --port and 8888.
  want2.erase(want2.begin() + 3, want2.begin() + 5);  // the recipe's own port is not rendered
  // Ranks other than 0 get --port 0 instead, placed with the rendezvous flags and not where the
  // recipe had its port.
  want2.insert(want2.end(), {"--port", "0", "--rank", "2", "--world-size", "3", "--master-addr", "fe80::1",
                             "--master-port", "29500"});
  EXPECT_EQ(rank2->args, want2);
  EXPECT_TRUE(rank2->unmapped.empty());  // the skipped port is not "unapplied"

  for (const auto* cmd : {&*rank0, &*rank2}) {
    auto env = cmd->env;
    // Present with an empty value, not left out: at() would throw if the key were absent.
    EXPECT_EQ(env.at("NCCL_IB_GID_INDEX"), "");
    EXPECT_EQ(env.at("NCCL_PROTO"), "Simple");
    EXPECT_EQ(env.at("NCCL_BUFFSIZE"), "33554432");
    EXPECT_EQ(env.at("HF_HUB_OFFLINE"), "1");
    // The three variables of a single-node launch plus the 17 of cluster_env(), whose count the
    // last test checks. A change to either set has to be made in both places.
    EXPECT_EQ(env.size(), 3u + 17u);
    // The label carries no rank, unlike the container name, so one filter on the recipe finds the
    // containers of both ranks.
    EXPECT_EQ(cmd->labels[1].second, "qwen3.5-122b-a10b-nvfp4-ep2");
  }
}

TEST(Translate, SingleNodeLaunchHasNoClusterEnvironment) {
  auto cmd = run(recipe_from("x", kMinimal));
  ASSERT_TRUE(cmd);
  // Comparing the whole map shows that no NCCL variable slips in when there is no placement.
  EXPECT_EQ(cmd->env, (std::map<std::string, std::string>{
                          {"HF_HOME", "/cache/huggingface"}, {"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}}));
  // The name has no rank suffix either; that comes with a placement.
  EXPECT_EQ(cmd->name, "nimbrel-x");
  // The qualified name names the registry; the container never does.
  EXPECT_EQ(cmd->labels, (std::vector<std::pair<std::string, std::string>>{{"io.nimbrelctl.managed", "1"},
                                                                           {"io.nimbrelctl.recipe", "x"}}));
}

// Several cases break two rules at once to fix the order of the checks: whether the recipe can be
// launched at all, then the node count, then clashing aliases, then the rendezvous address. The
// runtime is compared with regard to case, so `Nimbrel` is foreign. Where both offline switches
// are set, HF_HUB_OFFLINE is the one named although the YAML gives it second. A launch without a
// placement counts as one node.
TEST(Translate, Errors) {
  // Needs exactly two nodes, so it is refused both without a placement and with one that supplies
  // a single node.
  const std::string two_nodes = std::string(kMinimal) + "min_nodes: 2\nmax_nodes: 2\n";
  struct Case {
    const char* label;
    std::string name;
    std::string yaml;
    ScalarMap overrides;
    std::optional<Placement> placement;
    std::string message;
    // Just the beginning of the debug text, enough to tell which error was chosen and, for
    // NotLaunchable, which reason it wraps.
    std::string debug_prefix;
  } cases[] = {
      {"not launchable before too few nodes", "x", "model: org/m\ncontainer: i\nruntime: Nimbrel\nmin_nodes: 3\n",
       {}, std::nullopt,
       "x: recipe targets runtime `Nimbrel`; nimbrelctl launches the `nimbrel` runtime only",
       "NotLaunchable { name: \"x\", source: ForeignRuntime"},
      {"too few nodes without a placement", "x", two_nodes, {}, std::nullopt,
       "x: recipe requires 2 nodes but placement supplies 1. Launching it on fewer would silently serve a different "
       "model than the recipe describes.",
       "NodeCountMismatch { name: \"x\", required: 2, supplied: 1 }"},
      {"too few nodes in the placement", "x", two_nodes, {}, Placement{"10.0.0.1", 0, 1, 29500},
       "x: recipe requires 2 nodes but placement supplies 1. Launching it on fewer would silently serve a different "
       "model than the recipe describes.",
       "NodeCountMismatch"},
      {"alias conflict before a bad address", "x", two_nodes,
       {{"max_prefill_tokens", ScalarValue{1024}}, {"max_num_batched_tokens", ScalarValue{2048}}},
       Placement{"node-a", 0, 2, 29500},
       "x: recipe keys `max_num_batched_tokens` and `max_prefill_tokens` both render `--max-prefill-tokens`; set "
       "only one (they are aliases, and emitting the flag twice is not meaningful)",
       "AliasConflict { name: \"x\", source: AliasConflict"},
      {"host name as rendezvous", "x", two_nodes, {}, Placement{"node-a", 1, 2, 29500},
       "x: rendezvous address node-a is not an IP address. The head chooses it from addresses this fleet actually "
       "reported, so anything else means the plan did not come from where it claims.",
       "BadRendezvousAddress { name: \"x\", addr: \"node-a\" }"},
      {"egress override", "x", std::string(kMinimal) + "env:\n  TRANSFORMERS_OFFLINE: '0'\n  HF_HUB_OFFLINE: '0'\n",
       {}, std::nullopt,
       "x: a recipe may not set HF_HUB_OFFLINE. Offline-by-default is the operator's policy, not the recipe's — a "
       "recipe that could flip it could also decide, silently, that this launch may reach the network",
       "NotLaunchable { name: \"x\", source: EgressOverride { key: \"HF_HUB_OFFLINE\" } }"},
      {"name that is not a recipe id", "family/model", std::string(kMinimal), {}, std::nullopt,
       "family/model: a launched recipe's name becomes its container's name, and this one cannot (recipe id "
       "contains a character that is not [a-z0-9.-]: '/'). Rename the recipe file to launch it",
       "NotLaunchable { name: \"family/model\", source: BadName { name: \"family/model\""},
      {"more nodes than a launch can count", "x", std::string(kMinimal) + "min_nodes: 4294967295\n", {},
       Placement{"10.0.0.1", 0, 65535, 29500},
       "x: recipe requires 4294967295 nodes, and no launch spans more than 65535. Lower `min_nodes` in the recipe",
       "NotLaunchable { name: \"x\", source: TooManyNodes { min_nodes: 4294967295 } }"},
  };
  for (const auto& c : cases) {
    // The recipe itself has to parse in each case, even the one named family/model; the refusal
    // must come from translate().
    auto result = run(recipe_from(c.name, c.yaml), c.overrides, c.placement);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.message) << c.label;
    EXPECT_TRUE(result.error().debug().starts_with(c.debug_prefix)) << c.label << ": " << result.error().debug();
    // The error keeps the bare recipe name, without the registry it came from.
    EXPECT_EQ(result.error().name(), c.name);
  }
}

// The image may come from the launch rather than the recipe file (the
// command line's --image, a browser's request); one that docker would read as
// its own option is refused the way a recipe file's would be.
TEST(Translate, AnImageOrModelShapedLikeAnOptionIsRefused) {
  // A format string whose two gaps take the field and its value. It is not a constant expression,
  // hence fmt::runtime at each use.
  const std::string flag_shaped =
      "x: `{}: {}` starts with `-`, so it would be read as an option rather than a value. `RecipeId` forbids this "
      "for the same reason: a leading dash lets a name be parsed as a flag.";
  // Blanks do not hide a dash: " -v/:/host" is refused like "--privileged", and the message shows
  // the value with its blank. An image of blanks alone counts as no image.
  struct Case {
    const char* image;
    const char* model;
    std::string message;
  } cases[] = {
      {"--privileged", "org/m", fmt::format(fmt::runtime(flag_shaped), "container", "--privileged")},
      {" -v/:/host", "org/m", fmt::format(fmt::runtime(flag_shaped), "container", " -v/:/host")},
      {" ", "org/m", "x: recipe has no `container:` \u2014 there is no image to run"},
      {"img:1", "--model=/etc", fmt::format(fmt::runtime(flag_shaped), "model", "--model=/etc")},
  };
  for (const auto& c : cases) {
    auto r = recipe_from("x", kMinimal);
    // Assigned after parsing, so checks made while reading the YAML cannot catch these values and
    // translate() has to refuse them itself.
    r.container = c.image;
    r.model = c.model;
    auto result = run(r);
    ASSERT_FALSE(result) << c.image;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().debug().starts_with("BadField { name: \"x\", source: ")) << result.error().debug();
    EXPECT_EQ(result.error().to_error().kind(), ErrorKind::InvalidInput);
  }
}

// The recipe's reason, or the clashing keys, are the whole message: a
// printed chain shows them once.
TEST(Translate, EachTextIsPrintedOnce) {
  auto bad = run(recipe_from("x", "model: org/m\ncontainer: i\nmods: [a]\n"));
  auto clash = run(recipe_from("x", kMinimal),
                   {{"max_prefill_tokens", ScalarValue{1024}}, {"max_num_batched_tokens", ScalarValue{2048}}});
  auto mismatch = run(recipe_from("x", std::string(kMinimal) + "min_nodes: 2\n"));
  // One refusal from each of three checks: the recipe cannot be launched, two keys clash, too few
  // nodes.
  for (const auto* refused : {&bad, &clash, &mismatch}) {
    ASSERT_FALSE(*refused);
    // A chain of one entry means that no inner cause is listed again below the message that
    // already contains it.
    EXPECT_EQ(refused->error().to_error().chain(), std::vector<std::string>{refused->error().message()});
  }
}

TEST(Translate, NodeRangeIsCheckedOnlyFromBelow) {
  auto r = recipe_from("x", std::string(kMinimal) + "min_nodes: 2\nmax_nodes: 2\n");
  // Four nodes are accepted although max_nodes is 2. A launch on fewer nodes than min_nodes is
  // what gets refused.
  EXPECT_TRUE(run(r, {}, Placement{"10.0.0.1", 3, 4, 29500}));
}

TEST(Translate, RecipeEnvironment) {
  // References are replaced from the host snapshot, with and without braces, but not for each name
  // it holds: HF_TOKEN and HOME are in ada() and still give nothing, as does PATH, which is not.
  // In PRICE, $5 is read as a reference and vanishes, leaving two blanks, while a $ before a blank
  // or a dash stays. An unclosed brace in OPEN still takes the name up to the end of the value.
  auto r = recipe_from("x", std::string(kMinimal) +
                                "env:\n"
                                "  hf_hub_offline: '0'\n"
                                "  HF_HOME: /models\n"
                                "  PROXY: ${HTTPS_PROXY}\n"
                                "  PLAIN: $HTTPS_PROXY/x\n"
                                "  LEAK: $HF_TOKEN${HOME}$PATH\n"
                                "  PRICE: costs $5 $ - $-\n"
                                "  OPEN: ${HTTPS_PROXY\n"
                                "  NCCL_DEBUG: WARN\n");
  auto cmd = run(r, {}, Placement{"10.0.0.1", 0, 2, 29500});
  ASSERT_TRUE(cmd) << cmd.error().message();
  const auto& env = cmd->env;
  EXPECT_EQ(env.at("hf_hub_offline"), "0");  // another case is just a variable
  EXPECT_EQ(env.at("HF_HOME"), "/models");
  // The recipe's HF_HOME changes the variable inside the container but not the mount, which keeps
  // its fixed target.
  EXPECT_EQ(cmd->volumes, (std::map<std::string, std::string>{{"/home/ada/.cache/huggingface", "/cache/huggingface"}}));
  EXPECT_EQ(env.at("PROXY"), "http://proxy:3128");
  EXPECT_EQ(env.at("PLAIN"), "http://proxy:3128/x");
  EXPECT_EQ(env.at("LEAK"), "");
  EXPECT_EQ(env.at("PRICE"), "costs  $ - $-");
  EXPECT_EQ(env.at("OPEN"), "http://proxy:3128");
  EXPECT_EQ(env.at("NCCL_DEBUG"), "WARN");  // a recipe may tune the collective
}

// docker splits `-e KEY=VALUE` at the first `=` and keeps the last value of
// a variable given twice, so a key "HF_HUB_OFFLINE=0" would come after the
// operator's HF_HUB_OFFLINE=1 and win.
TEST(Translate, EnvKeysMustBePlainVariableNames) {
  // The NUL case needs its length spelt out, as a plain literal would end at the NUL and become
  // the valid name A. The last key shows that letters outside ASCII do not count as letters here.
  for (const std::string& key : std::vector<std::string>{"HF_HUB_OFFLINE=0", "TRANSFORMERS_OFFLINE=0", "", "A B",
                                                         "A\tB", "A\nB", std::string("A\0B", 3), "-e",
                                                         "--privileged", "1A", "A-B", "A.B", "\u00c9T\u00c9"}) {
    auto r = recipe_from("x", kMinimal);
    // Set on the parsed recipe, so the refusal cannot come from the YAML reader. The valid HF_HOME
    // beside it shows that one bad key is enough and that the message names that one.
    r.env = {{"HF_HOME", "/models"}, {key, "1"}};
    auto result = run(r);
    ASSERT_FALSE(result) << key;
    EXPECT_TRUE(result.error().debug().starts_with("NotLaunchable { name: \"x\", source: BadEnvKey { key: "))
        << result.error().debug();
    // The {:?} writes the key quoted and escaped, so a tab appears as \t and an empty key as "",
    // and the message stays on one readable line.
    EXPECT_EQ(result.error().message(),
              fmt::format("x: a recipe may not set {:?}. A variable's name is letters, digits and underscores, not "
                          "beginning with a digit \u2014 docker passes nothing else on as the variable it names "
                          "(`A=B` sets A, over the operator's value). Rename the key in the recipe",
                          key));
    EXPECT_EQ(result.error().to_error().kind(), ErrorKind::InvalidInput);
  }
  // The accepted edge: a lone underscore, digits anywhere but first, and lower case.
  for (std::string key : {"_", "_x9", "a", "Z_1", "hf_hub_offline"}) {
    auto r = recipe_from("x", kMinimal);
    r.env = {{key, "v"}};
    auto cmd = run(r);
    ASSERT_TRUE(cmd) << key << ": " << cmd.error().message();
    EXPECT_EQ(cmd->env.at(key), "v");
  }
}

// Docker takes a -v source that is not an absolute path for the name of a volume, so a relative
// cache root would not mount the folder it names. An empty root becomes the current directory
// itself, and models becomes that directory plus /models.
TEST(Translate, RelativeOrEmptyCacheRootIsMountedAbsolute) {
  auto r = recipe_from("x", kMinimal);
  const auto cwd = std::filesystem::current_path().string();
  for (auto [hf_home, mounted] : {std::pair<std::string, std::string>{"", cwd},
                                  {"models", cwd + "/models"},
                                  {"/abs/hf", "/abs/hf"}}) {
    auto host = ada();
    host.hf_home = hf_home;
    auto cmd = run(r, {}, std::nullopt, host);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->volumes, (std::map<std::string, std::string>{{mounted, "/cache/huggingface"}})) << hf_home;
  }
}

TEST(Translate, RelativeCacheRootWithoutACurrentDirectoryIsRefused) {
  testing::TempDir tmp;
  // Remembered before the test moves away, because the current directory belongs to the whole
  // process and other tests share it.
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directory(tmp.path() / "gone");
  std::filesystem::current_path(tmp.path() / "gone");
  // The process is still inside this directory. Once it is removed, asking for the current
  // directory fails, which is the condition under test.
  std::filesystem::remove(tmp.path() / "gone");
  auto host = ada();
  host.hf_home = "models";
  auto result = run(recipe_from("x", kMinimal), {}, std::nullopt, host);
  // Goes back before the first ASSERT, as a failure there would otherwise leave later tests in a
  // directory that no longer exists.
  std::filesystem::current_path(before);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "x: the model cache \"models\" is relative to the current directory, which cannot be read. Set HF_HOME "
            "to an absolute path");
  EXPECT_EQ(result.error().to_error().chain().size(), 3u);  // and the operating system's own words
}

TEST(Translate, ApiKeyReachesTheEngineButNoDisplay) {
  // The token arrives as an override here; the recipe says nothing about it.
  auto cmd = run(recipe_from("x", kMinimal), {{"auth_token", ScalarValue{std::string("sk-live-123")}}});
  ASSERT_TRUE(cmd);
  auto argv = cmd->to_argv();
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"--auth-token", "sk-live-123"}));
  // Searches for the beginning of the token, so a line that cut it short would be caught too.
  EXPECT_EQ(cmd->display().find("sk-live"), std::string::npos);
  EXPECT_EQ(cmd->display_portable("/home/ada", "$HOME").find("sk-live"), std::string::npos);
}

TEST(Translate, UnmappedSettingsAndUnknownKeysAreKept) {
  // The key `name` is not one a recipe knows, so it is reported and not silently dropped. The
  // default max_seq_len has no flag in this recipe and is kept with its value.
  auto r = recipe_from("x", std::string(kMinimal) + "name: other\ndefaults:\n  max_seq_len: 4096\n");
  // A switch that is false renders no flag and is not listed as unmapped either, because leaving
  // the flag out is how it is applied.
  auto cmd = run(r, {{"speculative", ScalarValue{false}}});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->unmapped, (std::vector<std::pair<std::string, std::string>>{{"max_seq_len", "4096"}}));
  EXPECT_EQ(cmd->unknown_keys, std::vector<std::string>{"name"});
  // Neither setting reaches the engine: its arguments are just the program, the verb and the
  // model.
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"velkor", "serve", "org/m"}));
}

TEST(NcclRoce, BindInterface) {
  NcclRoce nccl;
  // Without an interface nothing is bound, even when an adapter is given.
  EXPECT_TRUE(nccl.bind_interface("", "mlx5_0").empty());
  // The adapter is optional: without one its variable is absent, not empty.
  EXPECT_EQ(nccl.bind_interface("enp1s0f0np0", std::nullopt),
            (std::map<std::string, std::string>{{"NCCL_SOCKET_IFNAME", "enp1s0f0np0"}}));
  EXPECT_EQ(nccl.bind_interface("enp1s0f0np0", "rocep1s0f0"),
            (std::map<std::string, std::string>{{"NCCL_SOCKET_IFNAME", "enp1s0f0np0"}, {"NCCL_IB_HCA", "rocep1s0f0"}}));
  EXPECT_EQ(nccl.name(), "nccl-roce");
  // The size check in the multi-node test adds this same 17 to the three common variables.
  EXPECT_EQ(nccl.cluster_env().size(), 17u);
}

}  // namespace
}  // namespace nimbrel::core::docker
