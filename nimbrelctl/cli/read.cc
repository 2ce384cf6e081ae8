/*
 * Turns matched arguments into one typed command record, or into the text and status with which
 * the process ends. Control goes down the matched path level by level: the subcommand's name picks
 * a reader, the leaf record is filled from that level's own values, and the result is wrapped in
 * the enclosing union on the way back up. Values come through a helper that remembers the first
 * problem, so a record is built in full and then checked once. The names and ids compared here are
 * plain strings and have to match those in the grammar.
 */
#include "nimbrelctl/cli/read.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::cli {
namespace {

// Reads one level's values by argument id. The first value it needs and
// does not find is kept as the error, and the caller checks it once after
// building the record; the grammar makes that error unreachable from user
// input, so this stays a guard rather than a code path per field.
class Reader {
 public:
  // Only a reference is kept, so the level has to outlive its reader; here readers are locals of
  // functions that were handed the level.
  explicit Reader(const Matches& m) : m_(m) {}

  // Takes the first value under the id. When there is none it records the error and returns an
  // empty string, so the caller can go on filling its record; `checked` later throws that record
  // away.
  std::string required(std::string_view id) {
    if (const auto* v = m_.find(id); v && !v->empty()) return v->front();
    missing(id);
    return {};
  }
  std::optional<std::string> optional(std::string_view id) const {
    if (const auto* v = m_.find(id); v && !v->empty()) return v->front();
    return std::nullopt;
  }
  std::vector<std::string> list(std::string_view id) const {
    if (const auto* v = m_.find(id)) return *v;
    return {};
  }
  // Goes by presence alone and never looks at the value, so an id read this way must have no
  // default in the grammar, or it would always read as true.
  bool flag(std::string_view id) const { return m_.find(id) != nullptr; }

  // An absent argument gives nullopt without an error; text that does not convert gives nullopt
  // and records one. That recorded error is what lets a caller tell the two apart.
  template <class N>
  std::optional<N> optional_number(std::string_view id) {
    auto text = optional(id);
    if (!text) return std::nullopt;
    N n{};
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // Both tests are needed: `from_chars` reports 70000 as out of range for a 16-bit number, but
    // it accepts the 80 in "80x" and merely stops early, which the end pointer reveals.
    if (ec != std::errc() || end != text->data() + text->size()) {
      missing(id);
      return std::nullopt;
    }
    return n;
  }
  // For arguments that the grammar gives a default, so absence is an error here. If the text was
  // present but did not convert, the second `missing` changes nothing, because the first error is
  // kept. The zero returned on failure is a filler that `checked` discards.
  template <class N>
  N defaulted_number(std::string_view id) {
    auto n = optional_number<N>(id);
    if (!n) missing(id);
    return n.value_or(N{});
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  // Keeps the first error, so the order of reads decides which argument is named: `registry add`
  // with neither name nor url reports name.
  void missing(std::string_view id) {
    if (!error_) error_ = Error(fmt::format("the following required argument was not provided: {}", id));
  }
  const Matches& m_;
  std::optional<Error> error_;
};

// The reader comes by reference and its error is tested inside the body, after the `value`
// argument has been evaluated. That is why callers may build the record within the call itself and
// still have its failed reads noticed.
template <class T>
Result<T> checked(const Reader& r, T value) {
  if (r.error()) return fail(*r.error());
  return value;
}

// `port`, `rank` and `world_size` stay optional so that "not given" remains distinct from 0, while
// `master_port` must arrive with a value or a default. The 16-bit type limits these to 0 through
// 65535.
Result<RunArgs> read_run_args(const Matches& m) {
  Reader r(m);
  RunArgs a;
  a.recipe = r.required("recipe");
  a.options = r.list("options");
  a.port = r.optional_number<std::uint16_t>("port");
  a.image = r.optional("image");
  a.print = r.flag("print");
  a.portable = r.flag("portable");
  a.no_rm = r.flag("no_rm");
  a.no_pull = r.flag("no_pull");
  a.rank = r.optional_number<std::uint16_t>("rank");
  a.world_size = r.optional_number<std::uint16_t>("world_size");
  a.master_addr = r.optional("master_addr");
  a.master_port = r.defaulted_number<std::uint16_t>("master_port");
  return checked(r, std::move(a));
}

Result<ListArgs> read_list_args(const Matches& m) {
  Reader r(m);
  return checked(r, ListArgs{r.optional("registry"), r.flag("all")});
}

Result<ShowArgs> read_show_args(const Matches& m) {
  Reader r(m);
  ShowArgs a;
  a.recipe = r.required("recipe");
  a.docker = r.flag("docker");
  a.portable = r.flag("portable");
  return checked(r, std::move(a));
}

Result<SearchArgs> read_search_args(const Matches& m) {
  Reader r(m);
  SearchArgs a{r.required("query")};
  return checked(r, std::move(a));
}

// Accepts a recipe, the all flag, both or neither, and passes the combination on as it is; no rule
// between the two is enforced here.
Result<StopArgs> read_stop_args(const Matches& m) {
  Reader r(m);
  return checked(r, StopArgs{r.optional("recipe"), r.flag("all")});
}

Result<LogsArgs> read_logs_args(const Matches& m) {
  Reader r(m);
  LogsArgs a;
  a.recipe = r.required("recipe");
  a.follow = r.flag("follow");
  a.tail = r.defaulted_number<std::uint32_t>("tail");
  return checked(r, std::move(a));
}

Result<PeerNodeArgs> read_peer_node_args(const Matches& m) {
  Reader r(m);
  PeerNodeArgs a{r.required("node")};
  return checked(r, std::move(a));
}

Error unknown_subcommand(std::string_view name) {
  return Error(fmt::format("the subcommand '{}' wasn't recognized", name));
}

Error no_subcommand() { return Error("a subcommand is required but one was not provided"); }

// Turns a record's Result into the union that holds it.
template <class Union, class T>
Result<Union> as(Result<T> r) {
  // Used once per nesting level: for `recipe show x`, the show record becomes a RecipeCommand, and
  // that in turn becomes a Command. An error passes through unchanged.
  if (!r) return fail(std::move(r.error()));
  return Union(std::move(*r));
}

// Shares its three leaf readers with the top-level `list`, `show` and `search`, so a change to one
// of those readers affects both spellings of the command.
Result<RecipeCommand> read_recipe_command(const Matches& m) {
  if (!m.sub) return fail(no_subcommand());
  const Matches& s = *m.sub;
  std::string_view name = s.command->name;
  if (name == "list") return as<RecipeCommand>(read_list_args(s));
  if (name == "show") return as<RecipeCommand>(read_show_args(s));
  if (name == "search") return as<RecipeCommand>(read_search_args(s));
  return fail(unknown_subcommand(name));
}

Result<RegistryCommand> read_registry_command(const Matches& m) {
  if (!m.sub) return fail(no_subcommand());
  const Matches& s = *m.sub;
  std::string_view name = s.command->name;
  // The reader is bound to the subcommand's level, not to `m`, because the values of `registry
  // add` are filed under `add`.
  Reader r(s);
  if (name == "list") return RegistryCommand(RegistryListCommand{});
  if (name == "add") {
    RegistryAddArgs a;
    a.name = r.required("name");
    a.url = r.required("url");
    a.subpath = r.required("subpath");
    return as<RegistryCommand>(checked(r, std::move(a)));
  }
  if (name == "remove") return as<RegistryCommand>(checked(r, RegistryRemoveArgs{r.required("name")}));
  if (name == "update") return as<RegistryCommand>(checked(r, RegistryUpdateArgs{r.optional("name")}));
  return fail(unknown_subcommand(name));
}

Result<AgentCommand> read_agent_command(const Matches& m) {
  if (!m.sub) return fail(no_subcommand());
  const Matches& s = *m.sub;
  std::string_view name = s.command->name;
  Reader r(s);
  if (name == "run") {
    AgentRunArgs a;
    a.port = r.defaulted_number<std::uint16_t>("port");
    a.dev_origins = r.flag("dev_origins");
    a.client = r.flag("client");
    a.no_discovery = r.flag("no_discovery");
    a.no_browser = r.flag("no_browser");
    a.log_file = r.optional("log_file");
    return as<AgentCommand>(checked(r, std::move(a)));
  }
  // No `checked` here: reading a flag cannot record an error.
  if (name == "token") return AgentCommand(AgentTokenArgs{r.flag("rotate")});
  if (name == "status")
    return as<AgentCommand>(checked(r, AgentStatusArgs{r.defaulted_number<std::uint16_t>("port")}));
  if (name == "pair") return as<AgentCommand>(checked(r, AgentPairArgs{r.defaulted_number<std::uint16_t>("port")}));
  if (name == "install") {
    AgentInstallArgs a;
    a.port = r.defaulted_number<std::uint16_t>("port");
    a.client = r.flag("client");
    a.no_discovery = r.flag("no_discovery");
    a.no_browser = r.flag("no_browser");
    a.join = r.optional("join");
    a.grant_control = r.flag("grant_control");
    return as<AgentCommand>(checked(r, std::move(a)));
  }
  if (name == "uninstall") return AgentCommand(AgentUninstallCommand{});
  return fail(unknown_subcommand(name));
}

Result<PeerCommand> read_peer_command(const Matches& m) {
  if (!m.sub) return fail(no_subcommand());
  const Matches& s = *m.sub;
  std::string_view name = s.command->name;
  if (name == "list") return PeerCommand(PeerListCommand{});
  if (name == "add") {
    Reader r(s);
    PeerAddArgs a;
    a.target = r.required("target");
    a.code = r.required("code");
    return as<PeerCommand>(checked(r, std::move(a)));
  }
  // The remaining subcommands all take a node, so it is read once before their names are compared.
  // A new subcommand without a node has to be handled above this line, or it would fail for the
  // missing argument.
  auto node = read_peer_node_args(s);
  if (!node) return fail(std::move(node.error()));
  if (name == "remove") return PeerCommand(PeerRemoveCommand{std::move(*node)});
  if (name == "grant-control") return PeerCommand(PeerGrantControlCommand{std::move(*node)});
  if (name == "revoke-control") return PeerCommand(PeerRevokeControlCommand{std::move(*node)});
  return fail(unknown_subcommand(name));
}

// Starts one level below the root, where the chosen command sits. `recipe`, `registry`, `agent`
// and `peer` have subcommands of their own and descend once more; the others are read from this
// level directly.
Result<Command> read_command(const Matches& root) {
  if (!root.sub) return fail(no_subcommand());
  const Matches& m = *root.sub;
  std::string_view name = m.command->name;
  if (name == "recipe") return as<Command>(read_recipe_command(m));
  if (name == "list") return as<Command>(read_list_args(m));
  if (name == "show") return as<Command>(read_show_args(m));
  if (name == "search") return as<Command>(read_search_args(m));
  if (name == "run") return as<Command>(read_run_args(m));
  if (name == "stop") return as<Command>(read_stop_args(m));
  if (name == "logs") return as<Command>(read_logs_args(m));
  if (name == "status") return Command(StatusCommand{});
  if (name == "registry") return as<Command>(read_registry_command(m));
  if (name == "agent") return as<Command>(read_agent_command(m));
  if (name == "peer") return as<Command>(read_peer_command(m));
  if (name == "doctor") return Command(DoctorCommand{});
  return fail(unknown_subcommand(name));
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args, const ParseStyle& style) {
  // The matches hold bare CommandSpec pointers, and the readers follow them to get names. The
  // grammar therefore stays in a local that lives until the record, which owns its strings, has
  // been built.
  CommandSpec grammar = build_grammar();
  ParseOutcome outcome = parse(grammar, args, style);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return std::move(*exit);
  const Matches& root = std::get<Matches>(outcome);
  auto command = read_command(root);
  // A failed read ends the same way as a usage error, on standard error with status 2, so callers
  // have one kind of exit to handle.
  if (!command) return ParseExit{ParseExit::Stream::Err, fmt::format("error: {}\n", command.error().message()), 2};
  Cli cli{std::nullopt, std::move(*command)};
  // This option belongs to the root level, so it is taken from there and not from the command's
  // values.
  if (const auto* dir = root.find("config_dir"); dir && !dir->empty()) cli.config_dir = dir->front();
  return cli;
}

Cli read_command_line(int argc, char** argv, const core::Environment& env) {
  ParseStyle style;
  // argc may be 0, in which case there is no argv[0] to read; the loop below then runs zero times
  // and the parser gets an empty list.
  style.bin = display_bin_name(argc > 0 ? argv[0] : nullptr);
  style.color = diagnostics_in_color(env);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse_command_line(args, style);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  std::FILE* stream = exit.stream == ParseExit::Stream::Out ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  // `std::exit` does not return and does not run the destructors of this function's locals, so
  // nothing here may depend on cleanup at scope end.
  std::exit(exit.status);
}

}  // namespace nimbrel::cli
