#include "nimbrelctl-core/remote_registries.h"

#include <unicode/utf8.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/redacted_url.h"
#include "nimbrelctl-core/yaml.h"
#include "nimbrelctl-protocol/id.h"

namespace nimbrel::core {
namespace fs = std::filesystem;
using io::display;

std::string default_subpath() { return "recipes"; }

// ---- reading the registries file ----

namespace {

using yaml::Node;
using yaml::Read;

Error reading_error(yaml::Error e) { return Error(e.text(), ErrorKind::InvalidInput); }

// A text field takes any scalar as the text it is written with, as the recipe
// reader does: `subpath:` left empty is the empty text, and `~` or `null` are
// those words, not a refusal of the whole file.
Read<std::string> read_text(const Node& n) {
  if (!n.is_scalar()) return yaml::refuse(yaml::invalid_type(n, "a string"));
  return n.text;
}

Read<RemoteRegistry> read_entry_node(const Node& n) {
  // A list item with nothing after its dash reads as an empty mapping, and
  // so fails on the missing name.
  static const Node empty_mapping = [] {
    Node m;
    m.kind = yaml::NodeKind::Mapping;
    return m;
  }();
  const Node& m = n.is_empty_plain() ? empty_mapping : n;
  if (m.kind != yaml::NodeKind::Mapping) return yaml::refuse(yaml::invalid_type(n, "struct RemoteRegistry"));

  constexpr std::array<std::string_view, 4> kFields = {"name", "url", "subpath", "path"};
  std::array<std::optional<std::string>, 4> values;
  for (const auto& [k, v] : m.entries) {
    if (!k.is_scalar()) return yaml::refuse(yaml::invalid_type(k, "a string"));
    auto field = std::find(kFields.begin(), kFields.end(), k.text);
    if (field == kFields.end()) continue;
    auto& slot = values[static_cast<std::size_t>(field - kFields.begin())];
    if (slot) return yaml::refuse(fmt::format("duplicate field `{}`", *field), k.mark);
    auto text = read_text(v);
    if (!text) return yaml::refuse(std::move(text.error()));
    slot = std::move(*text);
  }
  for (std::size_t i : {0u, 1u, 3u}) {
    if (!values[i]) return yaml::refuse(fmt::format("missing field `{}`", kFields[i]), n.mark);
  }
  RemoteRegistry r;
  r.name = std::move(*values[0]);
  r.url = std::move(*values[1]);
  r.subpath = values[2] ? std::move(*values[2]) : default_subpath();
  r.path = fs::path(std::move(*values[3]));
  return r;
}

Read<RemoteStore> read_store(std::string_view text) {
  auto docs = yaml::load_all(text);
  if (!docs) return yaml::refuse(std::move(docs.error()));
  RemoteStore store;
  // No document at all is an empty store; more than one is refused by the
  // reader of exactly one.
  if (docs->empty()) return store;
  auto one = yaml::load_one(text);
  if (!one) return yaml::refuse(std::move(one.error()));
  const Node& doc = *one;
  if (doc.is_empty_plain()) return store;
  if (doc.kind != yaml::NodeKind::Mapping) return yaml::refuse(yaml::invalid_type(doc, "struct RemoteStore"));

  bool seen = false;
  for (const auto& [k, v] : doc.entries) {
    if (!k.is_scalar()) return yaml::refuse(yaml::invalid_type(k, "a string"));
    if (k.text != "registries") continue;
    if (seen) return yaml::refuse("duplicate field `registries`", k.mark);
    seen = true;
    if (v.is_empty_plain()) continue;
    if (v.kind != yaml::NodeKind::Sequence) return yaml::refuse(yaml::invalid_type(v, "a sequence"));
    for (const Node& item : v.items) {
      auto entry = read_entry_node(item);
      if (!entry) return yaml::refuse(std::move(entry.error()));
      store.registries.push_back(std::move(*entry));
    }
  }
  return store;
}

// Why a registry's subpath would take its recipes from outside its clone,
// when it would.
std::optional<std::string_view> subpath_problem(const RemoteRegistry& r) {
  const fs::path subpath(r.subpath);
  if (subpath.has_root_directory()) return "is an absolute path";
  for (const fs::path& c : subpath)
    if (c == "..") return "climbs out of the clone with `..`";
  return std::nullopt;
}

// The name becomes a directory below the registry cache ("../x" or "/x"
// would put a clone anywhere) and the first part of a qualified reference;
// `nimbrel` and `builtin` already name the compiled-in recipes. The rules
// are those of a recipe id, said in a registry name's own words.
struct NameProblem {
  bool reserved = false;
  std::string why;  // when not reserved: the rule the name breaks
};

std::string broken_name_rule(const protocol::RecipeIdError& e) {
  using Kind = protocol::RecipeIdError::Kind;
  switch (e.kind) {
    case Kind::Length:
      if (e.length == 0) return "a registry name cannot be empty";
      return fmt::format("a registry name is at most {} characters long, and this one has {} bytes",
                         protocol::RecipeId::kMaxLength, e.length);
    case Kind::Character: {
      char bytes[U8_MAX_LENGTH];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(e.character));
      return fmt::format("it holds `{}`, which a registry name may not hold",
                         io::printable(std::string_view(bytes, static_cast<std::size_t>(n))));
    }
    case Kind::Punctuation:
      return fmt::format("a registry name {}", e.punctuation);
  }
  return {};
}

std::optional<NameProblem> name_problem(std::string_view name) {
  if (auto id = protocol::RecipeId::parse(name); !id) return NameProblem{false, broken_name_rule(id.error())};
  if (name == "builtin" || name == "nimbrel") return NameProblem{true, {}};
  return std::nullopt;
}

constexpr std::string_view kUsableNames = "Use lower-case letters, digits, `.` and `-` (for example `my-lab`)";

}  // namespace

Result<RemoteRegistry> RemoteRegistry::read_entry(std::string_view text) {
  auto doc = yaml::load_one(text);
  if (!doc) return fail(reading_error(std::move(doc.error())));
  auto entry = read_entry_node(*doc);
  if (!entry) return fail(reading_error(std::move(entry.error())));
  return std::move(*entry);
}

Result<RemoteStore> RemoteStore::parse(std::string_view text) {
  auto store = read_store(text);
  if (!store) return fail(reading_error(std::move(store.error())));
  return std::move(*store);
}

Result<RemoteStore> RemoteStore::load(const io::FileSystem& files, const fs::path& path) {
  // Only a file that is not there means "no registries": one we cannot
  // inspect must not read as empty, or the next save would drop every entry.
  auto present = files.exists(path);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return RemoteStore{};
  // Every command reads this file first: a device, a FIFO or a huge file
  // in its place must cost an error, not memory without end or a command
  // that never returns. A link is followed, as `save` follows it.
  auto text = files.read_kept(path, kMaxRegistriesFileBytes, io::Links::Follow);
  if (!text) return fail(std::move(text.error()).context(fmt::format("could not read {}", display(path))));
  auto store = parse(*text);
  if (!store) {
    const std::string reading = fmt::format("reading {} (edit the file where the reader stopped)", display(path));
    return fail(std::move(store.error()).context(reading));
  }
  // An entry edited by hand is held to the rules `add` keeps. A name that
  // breaks them may be anything, escape sequences too, so it is shown
  // escaped, beside the entry's place in the file.
  const auto& entries = store->registries;
  std::map<std::string_view, std::size_t> seen;  // name to its entry's place
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RemoteRegistry& r = entries[i];
    if (auto problem = name_problem(r.name)) {
      if (problem->reserved)
        return fail(fmt::format("{}: entry {} is named `{}`, a name reserved for the built-in recipes; rename that "
                                "entry",
                                display(path), i + 1, r.name),
                    ErrorKind::InvalidInput);
      return fail(fmt::format("{}: the name `{}` of entry {} is not a usable registry name: {}. {}; edit that entry",
                              display(path), io::printable(r.name), i + 1, problem->why, kUsableNames),
                  ErrorKind::InvalidInput);
    }
    if (auto [earlier, fresh] = seen.emplace(r.name, i + 1); !fresh)
      return fail(fmt::format("{}: entries {} and {} are both named `{}`; rename or remove one of them",
                              display(path), earlier->second, i + 1, r.name),
                  ErrorKind::InvalidInput);
    if (auto problem = subpath_problem(r))
      return fail(fmt::format("{}: the subpath `{}` of registry `{}` {}. A subpath names a folder inside the "
                              "registry's clone, such as `recipes`; edit that entry",
                              display(path), r.subpath, r.name, *problem),
                  ErrorKind::InvalidInput);
  }
  return store;
}

// ---- writing it ----

Result<std::string> RemoteStore::to_yaml() const {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "registries" << YAML::Value << YAML::BeginSeq;
  for (const RemoteRegistry& r : registries) {
    const std::string& path = r.path.native();
    const std::array<std::pair<const char*, const std::string*>, 4> fields = {
        {{"name", &r.name}, {"url", &r.url}, {"subpath", &r.subpath}, {"path", &path}}};
    out << YAML::BeginMap;
    for (const auto& [key, value] : fields) {
      if (!io::is_utf8(*value))
        return fail(fmt::format("{} contains invalid UTF-8 characters", key), ErrorKind::InvalidInput);
      // Always quoted: a name like 123 or a url holding " #" must read back
      // as the same text, whoever reads the file.
      out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << *value;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  if (!out.good()) return fail(out.GetLastError(), ErrorKind::InvalidInput);
  return std::string(out.c_str()) + "\n";
}

Status RemoteStore::save(const io::FileSystem& files, const fs::path& path) const {
  auto text = to_yaml();
  if (!text) return fail(std::move(text.error()));
  // A URL may carry the credentials its clone needs, so the file is the
  // owner's alone, as every secret file is.
  if (Status made = files.create_dir_all(path.parent_path()); !made) return fail(std::move(made.error()));
  return files.write_kept(path, *text, io::Links::Follow);
}

// ---- editing it ----

Status RemoteStore::add(RemoteRegistry entry) {
  const auto name = name_problem(entry.name);
  if (name && !name->reserved)
    return fail(fmt::format("`{}` is not a usable registry name: {}. {}.", io::printable(entry.name), name->why,
                            kUsableNames),
                ErrorKind::InvalidInput);
  // Refused before the URL is ever printed or given to git: what of it is
  // a credential would be guessed, and possibly shown or sent as a host.
  if (auto problem = url_problem(entry.url))
    return fail(fmt::format("the URL given for registry `{}` cannot be parsed: {}.", entry.name, *problem),
                ErrorKind::InvalidInput);
  if (auto problem = subpath_problem(entry))
    return fail(fmt::format("the subpath `{}` of registry `{}` {}. A subpath names a folder inside the repository, "
                            "such as `recipes`.",
                            entry.subpath, entry.name, *problem),
                ErrorKind::InvalidInput);
  if (name)
    return fail(fmt::format("`{}` is a reserved registry name and cannot be added", entry.name),
                ErrorKind::InvalidInput);
  for (const RemoteRegistry& r : registries) {
    if (r.name == entry.name)
      return fail(fmt::format("a registry named `{}` is already configured", entry.name), ErrorKind::AlreadyExists);
  }
  registries.push_back(std::move(entry));
  return {};
}

bool RemoteStore::remove(std::string_view name) {
  auto before = registries.size();
  std::erase_if(registries, [&](const RemoteRegistry& r) { return r.name == name; });
  return registries.size() < before;
}

// ---- the cache guard ----

namespace {

// The canonical form, nothing when the path does not exist.
Result<std::optional<fs::path>> canonical_if_present(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (!ec) return resolved;
  Error e = Error::from_errno(ec.value());
  if (e.kind() == ErrorKind::NotFound) return std::optional<fs::path>{};
  return fail(std::move(e).context(fmt::format("inspecting {}", display(p))));
}

}  // namespace

Result<std::optional<fs::path>> RemoteStore::outside_cache(const fs::path& cache_root, const fs::path& clone) {
  for (const fs::path& c : clone) {
    if (c == "..") return std::optional(clone);
  }
  if (!io::lies_within(clone, cache_root)) return std::optional(clone);
  auto root = canonical_if_present(cache_root);
  if (!root) return fail(std::move(root.error()));
  auto real = canonical_if_present(clone);
  if (!real) return fail(std::move(real.error()));
  // A clone that does not exist yet has nothing to escape through.
  if (!*root || !*real) return std::optional<fs::path>();
  if (!io::lies_within(**real, **root)) return std::optional(std::move(**real));
  return std::optional<fs::path>();
}

Status RemoteStore::guard_cache_path(const fs::path& cache_root, const fs::path& clone) {
  auto outside = outside_cache(cache_root, clone);
  if (!outside) return fail(std::move(outside.error()));
  if (*outside)
    return fail(fmt::format("refusing to update {}: it is outside the registry cache at {}", display(**outside),
                            display(cache_root)),
                ErrorKind::InvalidInput);
  return {};
}

// ---- git ----

std::vector<std::string> git_command(std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "gc.auto=0", "-c", "maintenance.auto=0"});
  return args;
}

std::vector<std::string> git_clone_argv(std::string_view url, const fs::path& destination) {
  return git_command({"clone", "--no-local", "--depth", "1", "--", std::string(url), destination.string()});
}

std::array<std::vector<std::string>, 2> git_update_argv(const fs::path& clone) {
  return {git_command({"-C", clone.string(), "--git-dir=.git", "fetch", "--depth", "1", "origin"}),
          git_command({"-C", clone.string(), "--git-dir=.git", "reset", "--hard", "FETCH_HEAD"})};
}

// ---- one registry's recipes ----

RemoteRegistry RemoteRegistry::with_fs(std::shared_ptr<const io::FileSystem> handle) const& {
  RemoteRegistry copy = *this;
  copy.files = std::move(handle);
  return copy;
}

RemoteRegistry RemoteRegistry::with_fs(std::shared_ptr<const io::FileSystem> handle) && {
  files = std::move(handle);
  return std::move(*this);
}

namespace {

// The recipe files of the recipe directory, each with its stem.
std::vector<std::pair<std::string, fs::path>> recipe_files(const RemoteRegistry& r) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!r.files) return out;
  auto listed = r.files->list_files(r.path / r.subpath, "yaml");
  if (!listed) return out;
  out.reserve(listed->size());
  for (fs::path& file : *listed) {
    std::string stem = file.stem().native();
    if (stem.empty() || !io::is_utf8(stem)) continue;
    out.emplace_back(std::move(stem), std::move(file));
  }
  return out;
}

}  // namespace

std::vector<std::string> RemoteRegistry::recipe_names() const {
  std::vector<std::string> names;
  for (auto& [stem, file] : recipe_files(*this)) names.push_back(std::move(stem));
  return names;
}

std::vector<ReadRecipe> RemoteRegistry::read_all() const {
  std::vector<ReadRecipe> out;
  auto listed = recipe_files(*this);
  if (listed.empty()) return out;
  out.reserve(listed.size());
  const auto at = files->resolve_contained(path, path / subpath);
  for (auto& [stem, file] : listed) {
    auto text = at ? files->read_contained(*at, file, kMaxRecipeBytes) : Result<std::string>(fail(at.error()));
    if (!text) {
      RecipeError unread{RecipeError::Unreadable{stem, std::move(text.error())}};
      out.push_back({std::move(stem), name, std::unexpected(std::move(unread))});
      continue;
    }
    auto recipe = Recipe::parse(stem, *text, RecipeSource{RecipeSource::Registry{name, url}});
    out.push_back({std::move(stem), name, std::move(recipe)});
  }
  return out;
}

std::optional<std::expected<Recipe, RecipeError>> RemoteRegistry::load(std::string_view name) const {
  if (!files || name.empty()) return std::nullopt;
  std::filesystem::path file = path / subpath;
  std::string_view rest = name;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!protocol::RecipeId::parse(piece)) return std::nullopt;
    if (slash == std::string_view::npos) {
      file /= std::string(piece) + ".yaml";
      break;
    }
    file /= piece;
    rest.remove_prefix(slash + 1);
  }
  // A registry's files are another party's: read only what lies inside
  // its clone, is a regular file, and is of a size a recipe can have.
  auto text = files->read_contained(path, file, kMaxRecipeBytes);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(RecipeError{RecipeError::Unreadable{std::string(name), std::move(text.error())}});
  }
  return Recipe::parse(name, *text, RecipeSource{RecipeSource::Registry{this->name, url}});
}

}  // namespace nimbrel::core
