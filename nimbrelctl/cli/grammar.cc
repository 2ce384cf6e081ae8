/*
 * Builds the tree of commands and arguments that the parser and the help printer walk. Small
 * helpers fill in one ArgSpec or CommandSpec each, the `*_args` functions gather them into one
 * command's argument list, and build_grammar hangs those lists on leaves and groups below the
 * root. Names, help and defaults are held as string_views, so the text behind them needs static
 * lifetime; the long names are strings owned by the tree. The two lookup methods hand out pointers
 * into that tree, which must stay unchanged while they are in use.
 */
#include "nimbrelctl/cli/grammar.h"

#include <string>

#include "nimbrelctl-protocol/ports.h"
#include "nimbrelctl-protocol/version.h"

namespace nimbrel::cli {
namespace {

// The option spelling is the id in kebab case, so it is derived rather than
// written twice; only `options` (spelled --option) differs and says so.
std::string kebab(std::string_view id) {
  // Works on a copy because the id keeps its underscores as the key under which the parser files
  // the value: `world_size` is typed as `--world-size` and still filed as `world_size`.
  std::string k(id);
  for (char& c : k)
    if (c == '_') c = '-';
  return k;
}

// An operand is matched by its place among the command's positionals, so their order in an
// argument list is their order on the command line. `required` also decides whether the usage line
// shows `<NAME>` or `[NAME]`.
ArgSpec positional(std::string_view id, std::string_view value_name, bool required,
                   std::string_view help) {
  ArgSpec a;
  a.id = id;
  a.form = ArgForm::Positional;
  a.value_name = value_name;
  a.required = required;
  a.help = help;
  return a;
}

// Sets the long name from the id for every named argument, as option() builds on it. An empty
// long_help makes --help repeat the short text. The parser files nothing for a switch that was not
// given.
ArgSpec flag(std::string_view id, std::string_view help, std::string_view long_help = {}) {
  ArgSpec a;
  a.id = id;
  a.form = ArgForm::Switch;
  a.long_name = kebab(id);
  a.help = help;
  a.long_help = long_help;
  return a;
}

ArgSpec option(std::string_view id, std::string_view value_name, ValueType type,
               std::string_view help, std::string_view long_help = {}) {
  // Starts from a switch so that spelling and help are set in one place; the form must then be
  // overwritten, or the parser would refuse a value for it.
  ArgSpec a = flag(id, help, long_help);
  a.form = ArgForm::Option;
  a.value_name = value_name;
  a.type = type;
  return a;
}

// Sets the text the parser files when the argument is not typed. That text skips the parser's type
// check, so it must itself be valid for the argument's type, and it must outlive the grammar.
ArgSpec with_default(ArgSpec a, std::string_view value) {
  a.default_value = value;
  return a;
}

ArgSpec required(ArgSpec a) {
  a.required = true;
  return a;
}

CommandSpec leaf(std::string_view name, std::string_view about, std::vector<ArgSpec> args = {},
                 std::string_view long_about = {}) {
  CommandSpec c;
  c.name = name;
  c.about = about;
  c.long_about = long_about;
  c.args = std::move(args);
  return c;
}

// The non-empty subcommand list makes the parser read the next operand as a subcommand name and
// report an error when none follows. A positional declared on a group would therefore never be
// filled.
CommandSpec group(std::string_view name, std::string_view about, std::vector<CommandSpec> subs) {
  CommandSpec c;
  c.name = name;
  c.about = about;
  c.subcommands = std::move(subs);
  return c;
}

constexpr std::string_view kRecipeRefHelp = "Recipe reference: `name` or `@registry/name`";

std::vector<ArgSpec> run_args() {
  // Being repeatable, each `-o` adds one more value under `options`. KEY=VALUE is only a label for
  // the help: the value is plain text, and nothing in the grammar asks for an equals sign.
  ArgSpec options = option("options", "KEY=VALUE", ValueType::Text,
                           "Override a recipe setting, e.g. `-o max_model_len=8192`");
  options.long_name = "option";
  options.short_name = 'o';
  options.repeatable = true;
  ArgSpec rank = option("rank", "RANK", ValueType::U16, "This node's rank in a multi-node launch");
  // The rule works one way: `--rank 1` alone is refused with both others named as missing, while
  // `--world-size 2` without a rank passes. `master_port` can stay out because it has a default.
  // Each id must belong to this same command, where the parser looks it up.
  rank.needs = {"world_size", "master_addr"};
  return {
      positional("recipe", "RECIPE", true, kRecipeRefHelp),
      options,
      option("port", "PORT", ValueType::U16, "Port the model server listens on"),
      option("image", "IMAGE", ValueType::Text, "Use a different container image than the recipe names"),
      flag("print", "Print the command instead of running it"),
      flag("portable", "With `--print`, keep host specifics symbolic"),
      flag("no_rm", "Keep the container after it exits, so its logs survive a crash"),
      flag("no_pull", "Skip pulling the image"),
      rank,
      option("world_size", "WORLD_SIZE", ValueType::U16, "Total nodes in a multi-node launch"),
      option("master_addr", "ADDR", ValueType::Text, "Address all ranks rendezvous on"),
      with_default(option("master_port", "MASTER_PORT", ValueType::U16, "Port all ranks rendezvous on"),
                   "29500"),
  };
}

// Serves both `recipe list` and `list`, so the two accept the same arguments; show_args and
// search_args are shared in the same way.
std::vector<ArgSpec> list_args() {
  return {
      option("registry", "NAME", ValueType::Text, "Only show recipes from this registry"),
      flag("all", "Include recipes that cannot be launched, with the reason"),
  };
}

std::vector<ArgSpec> show_args() {
  return {
      positional("recipe", "RECIPE", true, kRecipeRefHelp),
      flag("docker", "Print the `docker run` command this recipe implies and exit"),
      flag("portable",
           "With `--docker`, keep host specifics symbolic so the command can be pasted on another machine"),
  };
}

std::vector<ArgSpec> search_args() { return {positional("query", "QUERY", true, "Text to look for")}; }

// The recipe is optional because `stop --all` names none. The grammar neither demands one of the
// two nor forbids both together.
std::vector<ArgSpec> stop_args() {
  return {
      positional("recipe", "RECIPE", false, "Recipe name, or omit with `--all`"),
      flag("all", "Stop every recipe nimbrelctl started"),
  };
}

// The default of 100 also stands in LogsArgs::tail, as 29500 does in RunArgs::master_port and
// `recipes` in RegistryAddArgs::subpath; change both places together.
std::vector<ArgSpec> logs_args() {
  ArgSpec follow = flag("follow", "Follow the log stream");
  follow.short_name = 'f';
  return {
      positional("recipe", "RECIPE", true, "Recipe name"),
      follow,
      with_default(option("tail", "TAIL", ValueType::U32, "Lines of history to show first"), "100"),
  };
}

// The default ports as the help shows them; they outlive every grammar.
const std::string kBrowserPortText = std::to_string(protocol::kBrowserPort);
// Both strings are made during static initialization, whose order across source files is not
// fixed. build_grammar must therefore not be called from another file's static initializer, where
// they might not exist yet.
const std::string kPeerPortText = std::to_string(protocol::kPeerPort);

// `deflt` ends up as a view in the ArgSpec, so pass one of the static strings above, never a
// temporary from std::to_string.
ArgSpec port_arg(std::string_view deflt, std::string_view help, std::string_view long_help = {}) {
  return with_default(option("port", "PORT", ValueType::U16, help, long_help), deflt);
}

constexpr std::string_view kNoDiscoveryHelp = "Do not advertise on the network, and do not listen for other agents";
constexpr std::string_view kNoBrowserHelp = "Do not serve the browser channel, and do not create a pairing token";

// Each long text opens by repeating its short sentence because --help shows it in place of the
// short text, not after it. `--log-file` is a Path, so a name that is not valid UTF-8 is accepted.
std::vector<ArgSpec> agent_run_args() {
  return {
      port_arg(kBrowserPortText, "Port to listen on"),
      flag("dev_origins", "Also accept connections from a local development server"),
      flag("client", "Run as a control node: discover, pair and monitor, but never launch",
           "Run as a control node: discover, pair and monitor, but never launch.\n\n"
           "For a laptop driving headless GPU boxes. The refusal is structural — a client-mode agent "
           "reports `can_launch = false` and has no launcher at all, rather than being trusted to "
           "decline."),
      flag("no_discovery", kNoDiscoveryHelp),
      flag("no_browser", kNoBrowserHelp,
           "Do not serve the browser channel, and do not create a pairing token.\n\n"
           "For a machine that exists to hold a rank. Its peers reach it over mutually authenticated "
           "TLS, which never consults the browser token, so requiring one put a credential the node "
           "would never use between it and starting at all."),
      option("log_file", "PATH", ValueType::Path,
             "Append this process's output to a file instead of the terminal",
             "Append this process's output to a file instead of the terminal.\n\n"
             "For a supervised agent whose supervisor captures nothing — which is every Task Scheduler "
             "task. Not a default: a user running `agent run` by hand wants their output in front of "
             "them, and silently diverting it is how \"it printed nothing\" becomes a bug report."),
  };
}

// Differs from agent_run_args in more than `--join`: `--dev-origins` and `--log-file` are unknown
// here and refused. The parser checks `--join` for UTF-8 only, not for its CODE@HOST form.
std::vector<ArgSpec> agent_install_args() {
  ArgSpec grant = flag(
      "grant_control", "Let the fleet you are joining run models on THIS machine",
      "Let the fleet you are joining run models on THIS machine.\n\n"
      "Only meaningful with `--join`. The grant is written into this machine's pin of the inviter, "
      "because this machine's authority is what is being spent — and it is made here, by whoever is "
      "standing at this keyboard pasting the line, rather than decided remotely by the machine "
      "asking.\n\n"
      "A flag rather than a default, and one that appears verbatim in the line the operator pastes: "
      "\"consent to remote stop must be said, not implied\". Adding a GPU box in order to drive it is "
      "the ordinary reason to be here, so the invitation offers it — but it says so on the command "
      "line, where it can be read before it is run.");
  // `--grant-control` alone ends the parse with `--join <CODE@HOST>` named as missing; joining
  // without the grant is accepted.
  grant.needs = {"join"};
  return {
      port_arg(kBrowserPortText, "Port the browser channel should listen on"),
      flag("client", "Install as a control node: discover, pair and monitor, but never launch",
           "Install as a control node: discover, pair and monitor, but never launch.\n\n"
           "For a laptop driving headless machines. Recorded in the unit, so the machine stays "
           "control-only across a reboot rather than quietly becoming something that runs models."),
      flag("no_discovery", kNoDiscoveryHelp),
      flag("no_browser", kNoBrowserHelp,
           "Do not serve the browser channel, and do not create a pairing token.\n\n"
           "For a machine that exists to hold a rank. Its peers reach it over mutually authenticated "
           "TLS, which never consults the browser token, so requiring one was a credential it would "
           "never use standing between the node and starting at all."),
      option("join", "CODE@HOST", ValueType::Text, "Join an existing fleet: `--join <code>@<host>`",
             "Join an existing fleet: `--join <code>@<host>`.\n\n"
             "The whole value is shown by the machine doing the inviting. Installing and joining are "
             "one command because they are one intention, and because the operator is standing at a "
             "machine they may have reached only to run this."),
      grant,
  };
}

// One argument set for `peer remove`, `peer grant-control` and `peer revoke-control`. The parser
// takes any UTF-8 text here and does not judge whether a prefix is unique.
std::vector<ArgSpec> peer_node_args() {
  return {positional("node", "NODE", true, "Fingerprint, or a unique prefix of one")};
}

}  // namespace

const CommandSpec* CommandSpec::find_subcommand(std::string_view wanted) const {
  for (const auto& s : subcommands)
    if (s.name == wanted) return &s;
  return nullptr;
}

// Searches by id, so `world_size` is found and `world-size` is not; what the user types goes
// through the parser's own search by long name. A parent command's globals are not looked at.
const ArgSpec* CommandSpec::find_arg(std::string_view wanted) const {
  for (const auto& a : args)
    if (a.id == wanted) return &a;
  return nullptr;
}

CommandSpec build_grammar() {
  CommandSpec root;
  root.name = kProgramName;
  root.about = "Launch Nimbrel inference recipes on NVIDIA DGX Spark and other local accelerators.";
  // The parser tests this on the command it has reached, so `nimbrelctl --version` works while
  // `nimbrelctl run --version` is an unexpected argument.
  root.has_version = true;

  ArgSpec config_dir = option(
      "config_dir", "DIR", ValueType::Path, "Keep this node's state in a specific directory",
      "Keep this node's state in a specific directory.\n\n"
      "Relocates `browser.token`, `agent.key` and `peers.json` **together**. Use this rather than "
      "`XDG_CONFIG_HOME`, which moves the identity too and so returns the node to its own fleet as a "
      "stranger.");
  // Lets the option stand after a subcommand as well as before it. Either way the value is filed
  // with the root, so giving it in both places counts as a repeat and is refused.
  config_dir.global = true;
  root.args = {config_dir};

  // Help lists the commands in this order. Names must be unique within their group, since the
  // first match wins, and none may be `help`, which the parser tests for before it looks a name
  // up.
  root.subcommands = {
      group("recipe", "Find and inspect recipes",
            {
                leaf("list", "List available recipes", list_args()),
                leaf("show", "Show one recipe in detail", show_args()),
                leaf("search", "Search recipes", search_args()),
            }),
      leaf("list", "List available recipes", list_args()),
      leaf("show", "Show one recipe in detail", show_args()),
      leaf("search", "Search recipes by name, model, or description", search_args()),
      leaf("run", "Launch a recipe", run_args()),
      leaf("stop", "Stop a running recipe", stop_args()),
      leaf("logs", "Follow a running recipe's logs", logs_args()),
      leaf("status", "Show what is currently running"),
      group("registry", "Manage recipe registries",
            {
                leaf("list", "List configured registries"),
                leaf("add",
                     "Add a registry. Added registries supply recipe data only; they can never cause a "
                     "command to run",
                     {
                         positional("name", "NAME", true, "Local name for the registry"),
                         positional("url", "URL", true, "Git URL to clone"),
                         with_default(option("subpath", "SUBPATH", ValueType::Text,
                                             "Subdirectory within the repository that holds recipes"),
                                      "recipes"),
                     }),
                leaf("remove", "Remove a registry", {positional("name", "NAME", true, "Registry to remove")}),
                leaf("update", "Update registries from git",
                     {positional("name", "NAME", false, "Update only this registry")}),
            }),
      group("agent", "Run and manage the local agent that the website talks to",
            {
                leaf("run", "Run the agent in the foreground", agent_run_args()),
                leaf("token", "Print the pairing token to paste into the website",
                     {flag("rotate", "Replace the token, invalidating any browser already paired")}),
                leaf("status", "Report whether an agent is reachable",
                     {port_arg(kBrowserPortText, "Browser port to probe",
                               "Browser port to probe.\n\n"
                               "Asked for rather than assumed: `agent install --port 9000` is a first-class "
                               "option, and a status check that only ever probed 34333 told those operators "
                               "\"not running — start it with agent run\", which is advice to start a SECOND "
                               "agent that then fails to bind against the one that was running all along.")}),
                leaf("pair", "Print a code for joining this machine to a fleet",
                     {port_arg(kPeerPortText, "Port the peer channel listens on")},
                     "Print a code for joining this machine to a fleet.\n\n"
                     "The code is shown HERE, on the machine being added, and typed on the machine doing "
                     "the adding. That direction is the whole security story: a web page cannot know a code "
                     "it did not cause a human to walk over and read."),
                leaf("install", "Install the agent so it starts on login and survives a reboot",
                     agent_install_args(),
                     "Install the agent so it starts on login and survives a reboot.\n\n"
                     "A `systemd --user` unit on Linux, a LaunchAgent on macOS. Both run as you, never as "
                     "root: the agent already has docker access, and on Linux that is root-equivalent, so a "
                     "root-owned service on top would widen a surface that is wide enough already."),
                leaf("uninstall", "Remove the background service. Leaves the binary and your pairings"),
            }),
      group("peer", "Manage the machines this one trusts",
            {
                leaf("list", "List machines this one trusts, and those it can see"),
                leaf("add", "Pair with a machine by address, using a code read off that machine",
                     {
                         positional("target", "TARGET", true, "Host or host:port of the machine to pair with"),
                         required(option("code", "CODE", ValueType::Text,
                                         "The eight digits shown by `nimbrelctl agent pair` on that machine")),
                     }),
                leaf("remove", "Drop trust in a machine. Takes effect on its next connection", peer_node_args()),
                leaf("grant-control",
                     "Let a paired machine drive this one's launch surface, as its own browser would. "
                     "Consent to remote stop must be said, not implied by pairing",
                     peer_node_args()),
                leaf("revoke-control", "Withdraw that grant. Takes effect on the machine's next connection",
                     peer_node_args()),
            }),
      leaf("doctor", "Check this machine for problems, including a compromised grellup install"),
  };
  // The braced lists above copy their elements, so the locals they came from can go. That works
  // because the views point at static text and none at a long_name inside an element.
  return root;
}

}  // namespace nimbrel::cli
