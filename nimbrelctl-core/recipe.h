#pragma once
// The validated recipe: what to serve, in which image, on how many machines,
// with which engine defaults and container environment. A recipe supplies
// data only; one that carries executable content or names another runtime is
// still read, listed and shown, but `launchable` refuses it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrelctl-core/flags.h"
#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-core/yaml.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/id.h"

namespace nimbrel::core {

// Where a recipe came from.
struct RecipeSource {
  // A compiled-in file, by its path inside the compiled-in tree
  // ("gemma4/gemma-4-31b-nvfp4.yaml").
  struct Builtin {
    std::string path;
    bool operator==(const Builtin&) const = default;
  };
  // A git registry that the user added.
  struct Registry {
    std::string name;
    std::string url;
    bool operator==(const Registry&) const = default;
  };
  // A recipe file named by its path.
  struct Local {
    std::string path;
    bool operator==(const Local&) const = default;
  };
  std::variant<Builtin, Registry, Local> origin;
  bool operator==(const RecipeSource&) const = default;
};

// Why a recipe file or text could not become a recipe. Every case carries
// the recipe's name, which prefixes its message.
struct RecipeError {
  struct Parse {
    std::string name;
    yaml::Error source;  // the YAML reader's error, with line and column where known
  };
  struct MissingModel {
    std::string name;
  };
  struct MissingContainer {
    std::string name;
  };
  // `model` or `container` begins with "-" and would be read as an option.
  struct FlagShaped {
    std::string name;
    std::string field;
    std::string value;
  };
  // The file is there but was not read: it leads out of its registry's
  // clone, is not a regular file, is too large, or could not be read.
  struct Unreadable {
    std::string name;
    Error source;  // why, naming the file
  };
  std::variant<Parse, MissingModel, MissingContainer, FlagShaped, Unreadable> error;

  const std::string& name() const;
  std::string message() const;
  // "MissingModel { name: \"x\" }": the case and its fields.
  std::string debug() const;
  // For callers that pass it up as an Error (kind InvalidInput). The
  // YAML reader's error, or why the file was not read, is the cause, and
  // the chain joined is the message: each part is printed once.
  Error to_error() const;
};

// The most machines one launch can span: a launch's world size is a 16-bit
// count.
inline constexpr std::uint32_t kMaxLaunchNodes = 65535;

// Why a valid recipe cannot be launched, whatever the launch: everything a
// launch would refuse in the recipe itself, so that what lists as
// launchable is what launches.
struct NotLaunchable {
  struct ExecutableContent {
    std::vector<std::string> keys;
  };
  struct ForeignRuntime {
    std::string runtime;
  };
  struct NoRuntimeDeclared {
    std::string recipe_version;
  };
  // The name cannot become a container's name or label (a recipe in a
  // folder of its registry, a file name with capitals).
  struct BadName {
    std::string name;
    protocol::RecipeIdError source;
  };
  // The environment would switch the model hub back online.
  struct EgressOverride {
    std::string key;
  };
  // An environment key that is not a plain variable name: docker splits
  // `-e KEY=VALUE` at the first `=`, so a key holding one sets a variable
  // other than the one it names, after (and over) the operator's.
  struct BadEnvKey {
    std::string key;
  };
  // More machines than any launch can span.
  struct TooManyNodes {
    std::uint32_t min_nodes;
  };
  // The model is no repository id of the hub: the engine is handed it, and
  // a person the command that downloads it.
  struct BadModel {
    std::string model;
  };
  // A text the launch passes on holds a NUL, where an argument or a
  // variable of the container's environment would end: the container would
  // get it cut short. `field` says which ("env `ZED`", "`container`", the
  // default "`served_model_name`").
  struct HoldsNul {
    std::string field;
  };
  // Two of the recipe's own default settings render the same engine flag.
  struct AliasConflict {
    flags::AliasConflict source;
  };
  std::variant<ExecutableContent, ForeignRuntime, NoRuntimeDeclared, BadName, EgressOverride, BadEnvKey,
               TooManyNodes, BadModel, HoldsNul, AliasConflict>
      reason;

  std::string message() const;
  std::string debug() const;
};

struct Recipe {
  std::string name;  // the file stem, as its registry knows it
  RecipeSource source;
  std::string recipe_version;  // "2" when the file has none
  std::string model;           // exactly as written
  std::optional<std::string> model_revision;
  std::string container;  // exactly as written
  std::optional<std::string> description;
  // Absent when the runtime is exactly "nimbrel"; the declared runtime when
  // it is anything else; empty when none (or an empty one) is declared.
  std::optional<std::string> foreign_runtime;
  std::uint32_t min_nodes = 1;               // at least 1
  std::optional<std::uint32_t> max_nodes;    // absent: unbounded; never below min_nodes
  ScalarMap defaults;
  std::map<std::string, std::string> env;
  std::vector<std::string> unknown_keys;     // key order
  std::vector<std::string> executable_keys;  // order of EXECUTABLE_CONTENT_KEYS

  // Reads and checks a recipe text under the given name.
  static std::expected<Recipe, RecipeError> parse(std::string_view name, std::string_view text,
                                                  RecipeSource source);

  // The checks `parse` makes of `model` and `container`, made again of the
  // values as they are now: a launch may have put another image in place.
  std::optional<RecipeError> check_fields() const;

  // The one decision whether the recipe may be launched, which listing,
  // showing, the agent's inventory and every launch share; first match
  // wins: executable content, a runtime other than `nimbrel`, none
  // declared, a name that is no recipe id, more nodes than a launch spans,
  // a model that is no hub id, an environment entry (in key order) whose
  // key is no variable name or switches the model hub online or whose
  // value holds a NUL, a NUL in the container or in a default's text (in
  // key order), default settings that are aliases of each other.
  std::optional<NotLaunchable> launchable() const;
  bool is_launchable() const { return !launchable().has_value(); }
  // "@nimbrel/{name}", "@{registry}/{name}", or a local file's path.
  std::string qualified_name() const;
  // SHA-256 of the launch-relevant content, 64 lowercase hex digits; equal
  // on every machine that holds the same content, whatever its source.
  std::string content_hash() const;
};

}  // namespace nimbrel::core
