/*
 * Turns recipe text into a Recipe, and decides separately whether that recipe may be launched.
 * parse fails on unreadable text and on a missing, blank or option-like model or container, but
 * merely records executable keys and a foreign runtime. launchable later reads those records,
 * along with the names, node count and values, and returns the first reason to refuse. A recipe
 * can therefore be loaded and described even though it cannot be launched. Both error types hold a
 * variant, which message words for the user and debug prints as a structure.
 */
#include "nimbrelctl-core/recipe.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "nimbrelctl-core/hfcache.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/recipe/fingerprint.h"
#include "nimbrelctl-core/recipe/raw.h"

namespace nimbrel::core {
namespace {

// The rest of `s` after its leading Unicode white space.
std::string_view skip_white_space(std::string_view s) {
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(s.size());
  while (i < len) {
    // U8_NEXT moves i past the character it reads, so start remembers where that character began;
    // cutting at i would lose it. An ill-formed sequence gives a negative c and ends the skipping,
    // as a visible character does.
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return s.substr(static_cast<std::size_t>(start));
  }
  return {};
}

// Launches run with the model hub offline; a recipe may not say otherwise.
constexpr std::array<std::string_view, 2> kEgressKeys = {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"};

// The portable form of an environment variable's name: a letter or an
// underscore, then letters, digits and underscores.
bool is_variable_name(std::string_view key) {
  // ASCII ranges are spelled out so that the locale cannot let other letters in.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (key.empty() || !letter(key.front())) return false;
  // The check above guarantees a first character, so begin() + 1 is within range. `_A1` passes,
  // `1A` fails on its first character, and `A=B` fails on the equals sign.
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return letter(c) || digit(c); });
}

// YAML writes a NUL as "\0" in a double-quoted text.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Debug text of a string: quoted, with quotes and backslashes escaped.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Items keep their order: a and b come out as ["a", "b"], and an empty list as [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted_text(items[i]);
  return out + "]";
}

// Model and container: present, not blank, and not shaped like an option.
std::optional<RecipeError> check_required(std::string_view name, const char* field,
                                          const std::optional<std::string>& value, bool is_model) {
  // Only leading white space is skipped, and only for this check, so ` -x` is refused just like
  // `-x`. An absent value and a blank one both leave rest empty and get the same error.
  std::string_view rest = value ? skip_white_space(*value) : std::string_view{};
  if (rest.empty()) {
    if (is_model) return RecipeError{RecipeError::MissingModel{std::string(name)}};
    return RecipeError{RecipeError::MissingContainer{std::string(name)}};
  }
  // A non-empty rest means value is set, so it can be dereferenced. The error carries the value as
  // written, with its leading white space.
  if (rest.front() == '-') return RecipeError{RecipeError::FlagShaped{std::string(name), field, *value}};
  return std::nullopt;
}

// The first part of a Parse and an Unreadable message; the reason follows.
std::string could_not_parse(std::string_view name) { return fmt::format("{}: could not parse recipe", name); }
// Kept apart from the reason because message joins the two into one line, while to_error uses this
// part alone as context around the cause.
std::string could_not_read(std::string_view name) { return fmt::format("{}: could not read recipe", name); }

}  // namespace

const std::string& RecipeError::name() const {
  // The lambda's return type must be written out: a deduced one would copy the name, and this
  // function would return a reference to a temporary.
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, error);
}

std::string RecipeError::message() const {
  // std::visit needs an overload for each alternative, so a new kind of error does not compile
  // until it is given a text here.
  struct {
    std::string operator()(const Parse& e) const {
      return fmt::format("{}: {}", could_not_parse(e.name), e.source.text());
    }
    std::string operator()(const MissingModel& e) const {
      return fmt::format("{}: recipe has no `model:` \u2014 there is nothing to serve", e.name);
    }
    std::string operator()(const MissingContainer& e) const {
      return fmt::format("{}: recipe has no `container:` \u2014 there is no image to run", e.name);
    }
    std::string operator()(const FlagShaped& e) const {
      return fmt::format(
          "{}: `{}: {}` starts with `-`, so it would be read as an option rather than a value. `RecipeId` "
          "forbids this for the same reason: a leading dash lets a name be parsed as a flag.",
          e.name, e.field, e.value);
    }
    std::string operator()(const Unreadable& e) const {
      return fmt::format("{}: {}", could_not_read(e.name), e.source.joined());
    }
  } visitor;
  return std::visit(visitor, error);
}

// Gives the kind and its fields, such as MissingModel { name: "x" }. The doubled braces in the
// formats are how fmt writes a single one.
std::string RecipeError::debug() const {
  struct {
    std::string operator()(const Parse& e) const {
      return fmt::format("Parse {{ name: {}, source: {} }}", quoted_text(e.name), quoted_text(e.source.text()));
    }
    std::string operator()(const MissingModel& e) const {
      return fmt::format("MissingModel {{ name: {} }}", quoted_text(e.name));
    }
    std::string operator()(const MissingContainer& e) const {
      return fmt::format("MissingContainer {{ name: {} }}", quoted_text(e.name));
    }
    std::string operator()(const FlagShaped& e) const {
      return fmt::format("FlagShaped {{ name: {}, field: {}, value: {} }}", quoted_text(e.name), quoted_text(e.field),
                         quoted_text(e.value));
    }
    std::string operator()(const Unreadable& e) const {
      return fmt::format("Unreadable {{ name: {}, source: {} }}", quoted_text(e.name), quoted_text(e.source.joined()));
    }
  } visitor;
  return std::visit(visitor, error);
}

Error RecipeError::to_error() const {
  // The reader's or the file system's error is the cause, and only the
  // cause: the outer message does not repeat it.
  if (const auto* parse = std::get_if<Parse>(&error))
    return Error(parse->source.text(), ErrorKind::InvalidInput).context(could_not_parse(parse->name));
  if (const auto* unreadable = std::get_if<Unreadable>(&error))
    return unreadable->source.context(could_not_read(unreadable->name));
  // What remains is MissingModel, MissingContainer and FlagShaped. They have no underlying cause,
  // so the whole message becomes the error.
  return Error(message(), ErrorKind::InvalidInput);
}

std::string NotLaunchable::message() const {
  struct {
    std::string operator()(const ExecutableContent& r) const {
      return fmt::format(
          "recipe carries executable-content keys [{}]. nimbrelctl never runs recipe-supplied commands \u2014 "
          "a recipe that can run commands can be turned against the people who launch it. Move the work into "
          "explicit recipe fields, or run it yourself before launching.",
          fmt::join(r.keys, ", "));
    }
    std::string operator()(const ForeignRuntime& r) const {
      return fmt::format("recipe targets runtime `{}`; nimbrelctl launches the `nimbrel` runtime only", r.runtime);
    }
    std::string operator()(const NoRuntimeDeclared& r) const {
      return fmt::format(
          "recipe declares no `runtime:` (schema version {}). nimbrelctl does not guess what to execute from a "
          "command template.",
          r.recipe_version);
    }
    std::string operator()(const BadName& r) const {
      return fmt::format(
          "a launched recipe's name becomes its container's name, and this one cannot ({}). Rename the recipe file "
          "to launch it",
          r.source.message());
    }
    std::string operator()(const EgressOverride& r) const {
      return fmt::format(
          "a recipe may not set {}. Offline-by-default is the operator's policy, not the recipe's — a recipe "
          "that could flip it could also decide, silently, that this launch may reach the network",
          r.key);
    }
    // This key failed is_variable_name and may hold arbitrary characters, so it goes through
    // io::printable. EgressOverride can show its key directly, since that key equals one of the
    // two fixed names.
    std::string operator()(const BadEnvKey& r) const {
      return fmt::format(
          "a recipe may not set \"{}\". A variable's name is letters, digits and underscores, not beginning with "
          "a digit — docker passes nothing else on as the variable it names (`A=B` sets A, over the operator's "
          "value). Rename the key in the recipe",
          io::printable(r.key, {}, "\"\\"));
    }
    std::string operator()(const TooManyNodes& r) const {
      return fmt::format("recipe requires {} nodes, and no launch spans more than {}. Lower `min_nodes` in the recipe",
                         r.min_nodes, kMaxLaunchNodes);
    }
    std::string operator()(const BadModel& r) const {
      return fmt::format(
          "the model \"{}\" is not a model hub id. A launch hands the model to the engine, and shows the command "
          "that downloads it, so it must be one: an organisation and a name joined by `/`, each of ASCII letters, "
          "digits, `-`, `_` and `.`, beginning and ending with a letter, a digit or `_`, without `--` or `..`, at "
          "most {} characters. Fix `model:` in the recipe",
          io::printable(r.model, {}, "\"\\"), kMaxHubIdLength);
    }
    std::string operator()(const HoldsNul& r) const {
      return fmt::format(
          "the recipe's {} holds a NUL byte, where an argument or a variable of the container's environment "
          "ends: the container would get it cut short. Remove the NUL from the recipe",
          io::printable(r.field));
    }
    std::string operator()(const AliasConflict& r) const { return r.source.message(); }
  } visitor;
  return std::visit(visitor, reason);
}

// The same layout as RecipeError::debug. A conflict nests its own debug text unquoted, because
// that is already a structure, while BadName quotes its source's message as plain text.
std::string NotLaunchable::debug() const {
  struct {
    std::string operator()(const ExecutableContent& r) const {
      return fmt::format("ExecutableContent {{ keys: {} }}", quoted_list(r.keys));
    }
    std::string operator()(const ForeignRuntime& r) const {
      return fmt::format("ForeignRuntime {{ runtime: {} }}", quoted_text(r.runtime));
    }
    std::string operator()(const NoRuntimeDeclared& r) const {
      return fmt::format("NoRuntimeDeclared {{ recipe_version: {} }}", quoted_text(r.recipe_version));
    }
    std::string operator()(const BadName& r) const {
      return fmt::format("BadName {{ name: {}, source: {} }}", quoted_text(r.name), quoted_text(r.source.message()));
    }
    std::string operator()(const EgressOverride& r) const {
      return fmt::format("EgressOverride {{ key: {} }}", quoted_text(r.key));
    }
    std::string operator()(const BadEnvKey& r) const {
      return fmt::format("BadEnvKey {{ key: {} }}", quoted_text(r.key));
    }
    std::string operator()(const TooManyNodes& r) const {
      return fmt::format("TooManyNodes {{ min_nodes: {} }}", r.min_nodes);
    }
    std::string operator()(const BadModel& r) const {
      return fmt::format("BadModel {{ model: {} }}", quoted_text(r.model));
    }
    std::string operator()(const HoldsNul& r) const {
      return fmt::format("HoldsNul {{ field: {} }}", quoted_text(r.field));
    }
    std::string operator()(const AliasConflict& r) const {
      return fmt::format("AliasConflict {{ source: {} }}", r.source.debug());
    }
  } visitor;
  return std::visit(visitor, reason);
}

// Repeats on a finished Recipe the checks that parse makes on the raw fields, in the same order:
// when both fields are bad, the model is the one reported.
std::optional<RecipeError> Recipe::check_fields() const {
  if (auto e = check_required(name, "model", model, true)) return e;
  return check_required(name, "container", container, false);
}

std::expected<Recipe, RecipeError> Recipe::parse(std::string_view name, std::string_view text,
                                                 RecipeSource source) {
  auto read = recipe::read_raw(text);
  if (!read) return std::unexpected(RecipeError{RecipeError::Parse{std::string(name), std::move(read.error())}});
  recipe::RawRecipe& raw = *read;

  Recipe r;
  // Finding such a key does not fail the parse; launchable refuses the recipe because of it. The
  // keys are listed in the order of EXECUTABLE_CONTENT_KEYS, not in the order the recipe has them.
  for (std::string_view key : recipe::EXECUTABLE_CONTENT_KEYS) {
    if (raw.other.contains(std::string(key))) r.executable_keys.emplace_back(key);
  }
  // These checks must come before the moves below, which dereference raw.model and raw.container
  // without looking again.
  if (auto e = check_required(name, "model", raw.model, true)) return std::unexpected(std::move(*e));
  if (auto e = check_required(name, "container", raw.container, false)) return std::unexpected(std::move(*e));

  // foreign_runtime has three states: unset for `nimbrel`, an empty string when no runtime is
  // declared, and otherwise the other runtime's name. A runtime written as empty text lands in the
  // second state too. launchable relies on this distinction to choose its message.
  if (!raw.runtime) {
    r.foreign_runtime = std::string();
  } else if (*raw.runtime != "nimbrel") {
    r.foreign_runtime = *raw.runtime;
  }

  // A top-level description wins over the one in metadata, even when it is empty. The metadata one
  // counts only if it resolves to a string, so a bare number or a list there is ignored.
  if (raw.description) {
    r.description = std::move(raw.description);
  } else if (auto it = raw.metadata.find("description"); it != raw.metadata.end()) {
    const yaml::Node& d = it->second;
    if (d.is_scalar() && d.resolve().type == yaml::ScalarType::String) r.description = d.text;
  }

  r.recipe_version = raw.recipe_version.value_or("2");
  r.model_revision = std::move(raw.model_revision);
  r.model = std::move(*raw.model);
  r.container = std::move(*raw.container);

  // An absent or zero minimum becomes 1, and cluster_only raises it to at least 2.
  r.min_nodes = std::max<std::uint32_t>(raw.min_nodes.value_or(1), 1);
  if (raw.cluster_only.value_or(false)) r.min_nodes = std::max<std::uint32_t>(r.min_nodes, 2);
  // solo_only replaces whatever maximum the recipe gives with 1.
  r.max_nodes = raw.solo_only.value_or(false) ? std::optional<std::uint32_t>(1) : raw.max_nodes;
  // The minimum wins over a smaller maximum, so the range is never empty: a minimum of 3 with a
  // maximum of 2 gives 3 and 3, and cluster_only together with solo_only gives 2 and 2. No maximum
  // stays no maximum.
  if (r.max_nodes && *r.max_nodes < r.min_nodes) r.max_nodes = r.min_nodes;

  r.unknown_keys = raw.unknown_keys();
  r.defaults = std::move(raw.defaults);
  r.env = std::move(raw.env);
  r.name = std::string(name);
  r.source = std::move(source);
  return r;
}

// Nothing returned means the recipe may be launched. Otherwise only the first failed check is
// reported, so a recipe with several faults shows the next one once the first is corrected.
std::optional<NotLaunchable> Recipe::launchable() const {
  if (!executable_keys.empty()) return NotLaunchable{NotLaunchable::ExecutableContent{executable_keys}};
  if (foreign_runtime && !foreign_runtime->empty())
    return NotLaunchable{NotLaunchable::ForeignRuntime{*foreign_runtime}};
  // The test above has taken the named runtimes, so a value that is set here is the empty string
  // parse stores when none was declared.
  if (foreign_runtime) return NotLaunchable{NotLaunchable::NoRuntimeDeclared{recipe_version}};
  // A registry may hold a recipe named like a path; it cannot name a container.
  if (auto id = protocol::RecipeId::parse(name); !id)
    return NotLaunchable{NotLaunchable::BadName{name, id.error()}};
  // Only the minimum is held to the limit, since that is what the recipe insists on; a larger
  // max_nodes does not refuse it.
  if (min_nodes > kMaxLaunchNodes) return NotLaunchable{NotLaunchable::TooManyNodes{min_nodes}};
  if (!is_hub_id(model)) return NotLaunchable{NotLaunchable::BadModel{model}};
  for (const auto& [key, value] : env) {
    // The name is checked first, so the two refusals below can put the key in their text as it
    // stands.
    if (!is_variable_name(key)) return NotLaunchable{NotLaunchable::BadEnvKey{key}};
    // The key is refused whatever its value: even a recipe that sets HF_HUB_OFFLINE to keep the
    // hub offline is turned away. The comparison is exact, including case.
    if (std::find(kEgressKeys.begin(), kEgressKeys.end(), key) != kEgressKeys.end())
      return NotLaunchable{NotLaunchable::EgressOverride{key}};
    if (holds_nul(value)) return NotLaunchable{NotLaunchable::HoldsNul{fmt::format("env `{}`", key)}};
  }
  if (holds_nul(container)) return NotLaunchable{NotLaunchable::HoldsNul{"`container`"}};
  for (const auto& [key, value] : defaults) {
    // Only string values are searched, as as_str is called only after is_str has confirmed the
    // type.
    if (value.is_str() && holds_nul(value.as_str()))
      return NotLaunchable{NotLaunchable::HoldsNul{fmt::format("default `{}`", key)}};
  }
  // A launch's settings only add to the defaults, so defaults that clash
  // clash in every launch.
  if (auto conflict = flags::validate_no_alias_conflict(ResolvedConfig::resolve(defaults, {}, {})))
    return NotLaunchable{NotLaunchable::AliasConflict{std::move(*conflict)}};
  return std::nullopt;
}

std::string Recipe::qualified_name() const {
  struct {
    // The origins carry only their own data, so the visitor needs the recipe for its name. A
    // recipe `demo` from registry `team` becomes `@team/demo`, while a local one is known by its
    // path alone.
    const Recipe& r;
    std::string operator()(const RecipeSource::Builtin&) const { return fmt::format("@nimbrel/{}", r.name); }
    std::string operator()(const RecipeSource::Registry& s) const { return fmt::format("@{}/{}", s.name, r.name); }
    std::string operator()(const RecipeSource::Local& s) const { return s.path; }
  } visitor{*this};
  return std::visit(visitor, source.origin);
}

// The namespace has to be written: inside the class, the bare name would find this member, which
// takes no argument.
std::string Recipe::content_hash() const { return recipe::content_hash(*this); }

}  // namespace nimbrel::core
