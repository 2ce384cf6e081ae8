/*
 * Feeds argument lists to the command-line parser and checks the outcome, which is either a
 * filled-in Cli or a ParseExit holding text, an exit status and an output stream. Most tests walk
 * a table of cases through parse_args; exit_of serves the ones that expect the parser to stop. The
 * last tests go beyond parsing to the colour decision, the program name and the built program run
 * as a whole. The colour test swaps the standard error of the whole test process, so each swap has
 * to be undone before anything else runs.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nimbrelctl-protocol/version.h"
#include "nimbrelctl/cli/read.h"
#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {

using Args = std::vector<std::string>;

// The program name is fixed so the expected usage lines don't depend on what the test binary is
// called. Colour is off by default because escape codes would break up the plain text that the
// substring checks look for.
std::variant<Cli, ParseExit> parse_args(const Args& args, bool color = false) {
  return parse_command_line(args, ParseStyle{"nimbrelctl", color});
}

// The wanted Cli is compared as a whole, so a field that a case leaves alone must come out of the
// parser at its default.
struct Accepted {
  Args args;
  Cli want;
};

// Starts from a default RunArgs, so each case spells out only the fields its arguments change.
RunArgs run_of(std::string recipe) {
  RunArgs a;
  a.recipe = std::move(recipe);
  return a;
}

std::vector<Accepted> accepted_cases() {
  RunArgs options = run_of("r");
  // Short and long spellings feed one list in command-line order, and a repeated key is kept: a=1
  // and a=3 both survive.
  options.options = {"a=1", "b=2", "a=3"};
  RunArgs attached = run_of("r");
  // The option's value is kept unsplit. In "--option=a=b=c" only the first "=" separates the name
  // from the value, and in "-oa=b=c" everything after "-o" is the value.
  attached.options = {"a=b=c"};
  RunArgs max_port = run_of("r");
  // The highest port accepted; the refusal table holds 65536, one above it.
  max_port.port = 65535;
  RunArgs zero_port = run_of("r");
  zero_port.port = 0;
  RunArgs ranked = run_of("r");
  // --rank needs --world-size and --master-addr beside it, as the refusal table shows. The master
  // port is optional, and 29600 is used because it differs from the default of 29500, so the case
  // proves the value was read.
  ranked.rank = 1;
  ranked.world_size = 2;
  ranked.master_addr = "h";
  ranked.master_port = 29600;
  RunArgs world_only = run_of("r");
  // The dependency runs one way: --rank demands a world size, but a world size without a rank is
  // accepted.
  world_only.world_size = 2;
  RunArgs flags = run_of("r");
  flags.print = flags.portable = flags.no_rm = flags.no_pull = true;
  flags.image = "img:1";
  // Initialised by position, so the values follow the declaration order of AgentRunArgs: the port,
  // the four switches, then the log path.
  AgentRunArgs agent_run_all{0, true, true, true, true, "/var/log/a.log"};
  AgentInstallArgs joined;
  joined.join = "12345678@spark";
  // --grant-control is accepted only together with --join, while joined_plain below shows that
  // --join stands on its own.
  joined.grant_control = true;
  AgentInstallArgs joined_plain;
  joined_plain.join = "12345678@spark";

  // --config-dir works before or after the subcommand, and a value of two spaces is kept as it is.
  // "list" gives a bare ListArgs, while "recipe list" wraps the same record in a RecipeCommand.
  // After "--", "-r" is read as a recipe name and not as an option. 4294967295 is the largest
  // 32-bit unsigned number and so the largest tail.
  return {
      {{"--config-dir", "/tmp/x", "status"}, {"/tmp/x", StatusCommand{}}},
      {{"status", "--config-dir", "/tmp/x"}, {"/tmp/x", StatusCommand{}}},
      {{"agent", "token", "--config-dir", "D"}, {"D", AgentCommand{AgentTokenArgs{}}}},
      {{"--config-dir=  ", "doctor"}, {"  ", DoctorCommand{}}},
      {{"status"}, {std::nullopt, StatusCommand{}}},
      {{"list"}, {std::nullopt, ListArgs{}}},
      {{"list", "--all", "--registry", "x"}, {std::nullopt, ListArgs{"x", true}}},
      {{"recipe", "list", "--all", "--registry=x"}, {std::nullopt, RecipeCommand{ListArgs{"x", true}}}},
      {{"show", "r", "--docker", "--portable"}, {std::nullopt, ShowArgs{"r", true, true}}},
      {{"recipe", "show", "@hub/r"}, {std::nullopt, RecipeCommand{ShowArgs{"@hub/r", false, false}}}},
      {{"search", "qwen"}, {std::nullopt, SearchArgs{"qwen"}}},
      {{"recipe", "search", "qwen"}, {std::nullopt, RecipeCommand{SearchArgs{"qwen"}}}},
      {{"run", "r"}, {std::nullopt, run_of("r")}},
      {{"run", "r", "-o", "a=1", "--option", "b=2", "-o", "a=3"}, {std::nullopt, options}},
      {{"run", "r", "-oa=b=c"}, {std::nullopt, attached}},
      {{"run", "--option=a=b=c", "r"}, {std::nullopt, attached}},
      {{"run", "r", "--port", "65535"}, {std::nullopt, max_port}},
      {{"run", "r", "--port=0"}, {std::nullopt, zero_port}},
      {{"run", "r", "--rank", "1", "--world-size", "2", "--master-addr", "h", "--master-port", "29600"},
       {std::nullopt, ranked}},
      {{"run", "r", "--world-size", "2"}, {std::nullopt, world_only}},
      {{"run", "--print", "--portable", "--no-rm", "--no-pull", "--image", "img:1", "r"}, {std::nullopt, flags}},
      {{"run", "--", "-r"}, {std::nullopt, run_of("-r")}},
      {{"stop"}, {std::nullopt, StopArgs{}}},
      {{"stop", "r", "--all"}, {std::nullopt, StopArgs{"r", true}}},
      {{"logs", "r"}, {std::nullopt, LogsArgs{"r", false, 100}}},
      {{"logs", "-f", "--tail", "0", "r"}, {std::nullopt, LogsArgs{"r", true, 0}}},
      {{"logs", "r", "--tail", "4294967295"}, {std::nullopt, LogsArgs{"r", false, 4294967295u}}},
      {{"registry", "list"}, {std::nullopt, RegistryCommand{RegistryListCommand{}}}},
      {{"registry", "add", "n", "u"}, {std::nullopt, RegistryCommand{RegistryAddArgs{"n", "u", "recipes"}}}},
      {{"registry", "add", "n", "u", "--subpath", "s/t"}, {std::nullopt, RegistryCommand{RegistryAddArgs{"n", "u", "s/t"}}}},
      {{"registry", "remove", "n"}, {std::nullopt, RegistryCommand{RegistryRemoveArgs{"n"}}}},
      {{"registry", "update"}, {std::nullopt, RegistryCommand{RegistryUpdateArgs{}}}},
      {{"registry", "update", "n"}, {std::nullopt, RegistryCommand{RegistryUpdateArgs{"n"}}}},
      {{"agent", "run"}, {std::nullopt, AgentCommand{AgentRunArgs{}}}},
      {{"agent", "run", "--port", "0", "--dev-origins", "--client", "--no-discovery", "--no-browser", "--log-file",
        "/var/log/a.log"},
       {std::nullopt, AgentCommand{agent_run_all}}},
      {{"agent", "token", "--rotate"}, {std::nullopt, AgentCommand{AgentTokenArgs{true}}}},
      {{"agent", "status"}, {std::nullopt, AgentCommand{AgentStatusArgs{34333}}}},
      {{"agent", "pair"}, {std::nullopt, AgentCommand{AgentPairArgs{34334}}}},
      {{"agent", "install"}, {std::nullopt, AgentCommand{AgentInstallArgs{}}}},
      {{"agent", "install", "--join", "12345678@spark", "--grant-control"}, {std::nullopt, AgentCommand{joined}}},
      {{"agent", "install", "--join", "12345678@spark"}, {std::nullopt, AgentCommand{joined_plain}}},
      {{"agent", "uninstall"}, {std::nullopt, AgentCommand{AgentUninstallCommand{}}}},
      {{"peer", "list"}, {std::nullopt, PeerCommand{PeerListCommand{}}}},
      {{"peer", "add", "spark:34334", "--code", "01234567"}, {std::nullopt, PeerCommand{PeerAddArgs{"spark:34334", "01234567"}}}},
      {{"peer", "add", "--code", "01234567", "spark:34334"}, {std::nullopt, PeerCommand{PeerAddArgs{"spark:34334", "01234567"}}}},
      {{"peer", "remove", "abcd"}, {std::nullopt, PeerCommand{PeerRemoveCommand{{"abcd"}}}}},
      {{"peer", "grant-control", "abcd"}, {std::nullopt, PeerCommand{PeerGrantControlCommand{{"abcd"}}}}},
      {{"peer", "revoke-control", "abcd"}, {std::nullopt, PeerCommand{PeerRevokeControlCommand{{"abcd"}}}}},
      {{"doctor"}, {std::nullopt, DoctorCommand{}}},
  };
}

TEST(CommandLine, ReadsEveryCommandIntoItsRecord) {
  for (const auto& c : accepted_cases()) {
    auto got = parse_args(c.args);
    std::string line = ::testing::PrintToString(c.args);
    // The message after << is evaluated only on failure, when the variant must hold a ParseExit,
    // so that std::get cannot throw. ASSERT also leaves the test before the next line could ask
    // for a Cli that isn't there.
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << line << "\n" << std::get<ParseExit>(got).text;
    EXPECT_TRUE(std::get<Cli>(got) == c.want) << line;
  }
}

// Matching a piece rather than the whole leaves the rest of the wording free to change without
// touching this table.
struct Refused {
  Args args;
  std::string says;  // a piece of the message
};

TEST(CommandLine, RefusesBadLinesWithStatusTwo) {
  // Several rows sit just past a limit: 4294967296 is one over the largest tail, 65536 one over
  // the largest port. An empty value for --config-dir or --log-file counts as missing. The row
  // with rank and world size expects --master-addr directly after "not provided:", which proves
  // that options already given are not listed. In "recipe --config-dir x" the x is taken as the
  // directory, so the group still lacks its subcommand. Giving --config-dir on both sides of the
  // subcommand is still a repeat.
  std::vector<Refused> cases = {
      {{"stat"}, "unrecognized subcommand 'stat'"},
      {{"logs", "r", "--tail", "4294967296"}, "'4294967296' for '--tail <TAIL>'"},
      {{"logs", "r", "--tail", "-1"}, "'-1' for '--tail <TAIL>'"},
      {{"logs", "r", "--tail"}, "a value is required for '--tail <TAIL>'"},
      {{"logs", "r", "--follow=yes"}, "unexpected value 'yes' for '--follow'"},
      {{"logs"}, "<RECIPE>"},
      {{"run"}, "<RECIPE>"},
      {{"show"}, "<RECIPE>"},
      {{"search"}, "<QUERY>"},
      {{"run", "r", "--port", "65536"}, "65536 is not in 0..=65535"},
      {{"run", "r", "--port", "80a"}, "'80a' for '--port <PORT>'"},
      {{"run", "r", "--port", "8000", "--port", "9000"}, "'--port <PORT>' cannot be used multiple times"},
      {{"run", "r", "--rank", "1"}, "--world-size <WORLD_SIZE>\n  --master-addr <ADDR>"},
      {{"run", "r", "--rank", "1", "--world-size", "2"}, "not provided:\n  --master-addr <ADDR>\n"},
      {{"run", "r", "--image", "\xff"}, "invalid UTF-8"},
      {{"agent", "install", "--grant-control"}, "not provided:\n  --join <CODE@HOST>"},
      {{"agent", "install", "--log-file", "p"}, "unexpected argument '--log-file'"},
      {{"agent", "install", "--dev-origins"}, "unexpected argument '--dev-origins'"},
      {{"agent", "run", "--log-file", ""}, "a value is required for '--log-file <PATH>'"},
      {{"agent", "run", "--port", "65536"}, "65536"},
      {{"agent", "token", "--rotate", "--rotate"}, "'--rotate' cannot be used multiple times"},
      {{"agent", "uninstall", "x"}, "unexpected argument 'x'"},
      {{"--config-dir", "", "status"}, "a value is required for '--config-dir <DIR>'"},
      {{"--config-dir", "a", "status", "--config-dir", "b"}, "cannot be used multiple times"},
      {{"status", "--version"}, "unexpected argument '--version'"},
      {{"stop", "a", "b"}, "unexpected argument 'b'"},
      {{"peer", "add", "h"}, "--code <CODE>"},
      {{"peer", "add", "--code", "1"}, "<TARGET>"},
      {{"peer", "remove"}, "<NODE>"},
      {{"peer", "list", "x"}, "unexpected argument 'x'"},
      {{"registry", "add", "n"}, "<URL>"},
      {{"registry", "remove"}, "<NAME>"},
      {{"recipe", "--config-dir", "x"}, "requires a subcommand but one was not provided"},
      {{"--config-dir", "x"}, "requires a subcommand"},
      {{"recipe", "lst"}, "unrecognized subcommand 'lst'"},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    std::string line = ::testing::PrintToString(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << line;
    ParseExit exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.status, 2) << line;
    EXPECT_EQ(exit.stream, ParseExit::Stream::Err) << line;
    EXPECT_NE(exit.text.find(c.says), std::string::npos) << line << "\n" << exit.text;
    // The usage line must come with every refusal, whether the mistake lies at the root or inside
    // a nested command.
    EXPECT_NE(exit.text.find("Usage: nimbrelctl"), std::string::npos) << line;
  }
}

TEST(CommandLine, SuggestsTheNearestDeclaredName) {
  struct Case {
    Args args;
    std::string tip;
  };
  // Names are looked up at the level the line has reached: "instal" is compared with the
  // subcommands of agent, and "--folow" with the options of logs.
  for (const auto& c : std::vector<Case>{
           {{"stat"}, "tip: a similar subcommand exists: 'status'"},
           {{"lst"}, "'list'"},
           {{"agent", "instal"}, "'install'"},
           {{"logs", "r", "--folow"}, "tip: a similar argument exists: '--follow'"},
           {{"run", "r", "--world-sise", "2"}, "'--world-size'"},
       }) {
    // If the line were accepted after all, std::get would throw and fail the test.
    ParseExit exit = std::get<ParseExit>(parse_args(c.args));
    EXPECT_NE(exit.text.find(c.tip), std::string::npos) << exit.text;
  }
  // A word far from every declared name gets no tip, so a guess is made only when something is
  // close.
  EXPECT_EQ(std::get<ParseExit>(parse_args({"zzzzzz"})).text.find("tip:"), std::string::npos);
}

// For lines that must stop the parser, whether by help, version or refusal. A line that parses
// into a Cli makes std::get throw, which fails the calling test.
ParseExit exit_of(const Args& args) { return std::get<ParseExit>(parse_args(args)); }

TEST(CommandLine, ShortHelpShowsShortTextsAndLongHelpTheLongOnes) {
  struct Case {
    Args command;
    std::string short_text;  // in both
    std::string long_only;   // only in --help
  };
  // A row may quote the help of one of the command's options, such as the port to probe, and not
  // just the text of the command itself.
  for (const auto& c : std::vector<Case>{
           {{"agent", "run"}, "Run as a control node: discover, pair and monitor, but never launch",
            "For a laptop driving headless GPU boxes."},
           {{"agent", "install"}, "Let the fleet you are joining run models on THIS machine",
            "\"consent to remote stop must be said, not implied\""},
           {{"agent", "pair"}, "Print a code for joining this machine to a fleet",
            "The code is shown HERE, on the machine being added"},
           {{"agent", "status"}, "Browser port to probe", "told those operators \"not running — start it with agent run\""},
           {{"status"}, "Keep this node's state in a specific directory",
            "Relocates `browser.token`, `agent.key` and `peers.json` **together**."},
       }) {
    Args short_args = c.command, long_args = c.command;
    short_args.push_back("-h");
    long_args.push_back("--help");
    ParseExit brief = exit_of(short_args), full = exit_of(long_args);
    // Both forms are a success written to standard output, unlike refusals, and the short text has
    // to appear in each.
    for (const auto* e : {&brief, &full}) {
      EXPECT_EQ(e->status, 0);
      EXPECT_EQ(e->stream, ParseExit::Stream::Out);
      EXPECT_NE(e->text.find(c.short_text), std::string::npos) << e->text;
    }
    // The absence check matters as much as the presence check below: without it, a parser that
    // printed the long form for -h would pass.
    EXPECT_EQ(brief.text.find(c.long_only), std::string::npos) << brief.text;
    EXPECT_NE(full.text.find(c.long_only), std::string::npos) << full.text;
  }
  // The generated `help` subcommand shows the detailed form.
  EXPECT_EQ(exit_of({"help", "agent", "pair"}).text, exit_of({"agent", "pair", "--help"}).text);
  // A group's own `help` takes names relative to that group, so `recipe help list` equals `recipe
  // list --help`.
  EXPECT_EQ(exit_of({"recipe", "help", "list"}).text, exit_of({"recipe", "list", "--help"}).text);
}

TEST(CommandLine, HelpShowsValueNamesAndDefaults) {
  std::string run = exit_of({"run", "-h"}).text;
  // In the short form the default follows the text on the same line; the long form checked below
  // moves the text to its own indented line and the default to a separate paragraph.
  EXPECT_NE(run.find("--master-port <MASTER_PORT>  Port all ranks rendezvous on [default: 29500]"), std::string::npos)
      << run;
  EXPECT_NE(run.find("-o, --option <KEY=VALUE>"), std::string::npos);
  EXPECT_NE(run.find("Usage: nimbrelctl run [OPTIONS] <RECIPE>"), std::string::npos);
  std::string add = exit_of({"registry", "add", "--help"}).text;
  EXPECT_NE(add.find("--subpath <SUBPATH>\n          Subdirectory within the repository that holds recipes\n\n"
                     "          [default: recipes]"),
            std::string::npos)
      << add;
  std::string root = exit_of({"-h"}).text;
  EXPECT_TRUE(root.starts_with("Launch Nimbrel inference recipes on NVIDIA DGX Spark and other local accelerators.\n"));
  // The blank line straight after the `help` entry proves that it is the last command listed.
  EXPECT_NE(root.find("  help      Print this message or the help of the given subcommand(s)\n\nOptions:"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("-V, --version"), std::string::npos);
  EXPECT_EQ(exit_of({"logs", "-h"}).text.find("--version"), std::string::npos);
}

TEST(CommandLine, CommandListingsKeepTheDeclaredOrderAndTexts) {
  // Cuts the text from "Commands:" up to the next blank line, leaving the blank line out, so the
  // expected strings have no final newline. A page without that heading makes substr throw, since
  // the start is then npos.
  auto commands_of = [](const Args& args) {
    std::string text = exit_of(args).text;
    auto start = text.find("Commands:\n");
    return text.substr(start, text.find("\n\n", start) - start);
  };
  // Comparing the whole block pins order, wording and padding. Descriptions start two columns
  // after the longest name: "remove" has 6 letters, so "list" with 4 is followed by 4 spaces.
  EXPECT_EQ(commands_of({"registry", "-h"}),
            "Commands:\n"
            "  list    List configured registries\n"
            "  add     Add a registry. Added registries supply recipe data only; they can never cause a command to run\n"
            "  remove  Remove a registry\n"
            "  update  Update registries from git\n"
            "  help    Print this message or the help of the given subcommand(s)");
  // Here "uninstall" with 9 letters sets the column, so "run" is followed by 8 spaces.
  EXPECT_EQ(commands_of({"agent", "-h"}),
            "Commands:\n"
            "  run        Run the agent in the foreground\n"
            "  token      Print the pairing token to paste into the website\n"
            "  status     Report whether an agent is reachable\n"
            "  pair       Print a code for joining this machine to a fleet\n"
            "  install    Install the agent so it starts on login and survives a reboot\n"
            "  uninstall  Remove the background service. Leaves the binary and your pairings\n"
            "  help       Print this message or the help of the given subcommand(s)");
  // The grant-control text is split over two literals that join into one, because the listing does
  // not wrap long descriptions.
  EXPECT_EQ(commands_of({"peer", "-h"}),
            "Commands:\n"
            "  list            List machines this one trusts, and those it can see\n"
            "  add             Pair with a machine by address, using a code read off that machine\n"
            "  remove          Drop trust in a machine. Takes effect on its next connection\n"
            "  grant-control   Let a paired machine drive this one's launch surface, as its own browser would. "
            "Consent to remote stop must be said, not implied by pairing\n"
            "  revoke-control  Withdraw that grant. Takes effect on the machine's next connection\n"
            "  help            Print this message or the help of the given subcommand(s)");
  // "show" comes before "search", which an alphabetical listing would reverse.
  EXPECT_EQ(commands_of({"recipe", "-h"}),
            "Commands:\n"
            "  list    List available recipes\n"
            "  show    Show one recipe in detail\n"
            "  search  Search recipes\n"
            "  help    Print this message or the help of the given subcommand(s)");
}

TEST(CommandLine, GroupWithoutSubcommandShowsItsHelpOnStandardError) {
  // The empty Args stands for the root, which behaves like any group named without a subcommand.
  for (const Args& args : {Args{}, Args{"recipe"}, Args{"registry"}, Args{"agent"}, Args{"peer"}}) {
    ParseExit e = exit_of(args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stream, ParseExit::Stream::Err);
    EXPECT_NE(e.text.find("Commands:\n"), std::string::npos) << e.text;
    // The page is plain help with no complaint in front, although status and stream are those of a
    // refusal. Adding an option, as in "recipe --config-dir x", gives the "requires a subcommand"
    // message instead.
    EXPECT_EQ(e.text.find("error:"), std::string::npos) << e.text;
  }
  EXPECT_TRUE(exit_of({"recipe"}).text.starts_with("Find and inspect recipes\n"));
}

TEST(CommandLine, VersionOnlyOnTheRoot) {
  for (const Args& args : {Args{"--version"}, Args{"-V"}}) {
    ParseExit e = exit_of(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.stream, ParseExit::Stream::Out);
    // The expected text is built from kVersion, so a version bump needs no change here.
    EXPECT_EQ(e.text, "nimbrelctl " + std::string(kVersion) + "\n");
  }
  EXPECT_EQ(exit_of({"status", "-V"}).status, 2);
}

TEST(CommandLine, DiagnosticsAreColouredOnlyWhenAsked) {
  ParseExit plain = exit_of({"stat"});
  EXPECT_EQ(plain.text.find('\x1b'), std::string::npos);
  // Colour is requested through ParseStyle, so this needs no terminal.
  ParseExit colored = std::get<ParseExit>(parse_args({"stat"}, true));
  // The bold red covers just the word "error:" and is reset right after it.
  EXPECT_NE(colored.text.find("\x1b[1;31merror:\x1b[0m"), std::string::npos);
}

// Points standard error at a fresh terminal for the length of a scope.
class StderrOnTerminal {
 public:
  // Any failure returns early with saved_ still at -1, which is how ok() knows. O_NOCTTY keeps the
  // new terminal from becoming the controlling terminal of the test process.
  StderrOnTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // Both calls return 0 on success and must come before the slave side can be opened.
    if (master_ < 0 || grantpt(master_) || unlockpt(master_)) return;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // The old standard error has to be duplicated first, because dup2 closes whatever the target
    // descriptor held.
    saved_ = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    // Descriptor 2 now keeps the slave side open, so this extra one can go.
    close(slave);
  }
  // Puts standard error back before closing the master, since closing it earlier would hang up the
  // terminal that descriptor 2 still points to.
  ~StderrOnTerminal() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  // Stays open for the whole scope; -1 means there is nothing to close.
  int master_ = -1;
  int saved_ = -1;
};

TEST(CommandLine, ColourFollowsTheTerminalAndNoColor) {
  using nimbrel::testing::environment;
  // The variables are handed over as a value, but whether standard error is a terminal is read
  // from the process itself, hence the swapping of descriptors.
  const core::Environment plain = environment({{"TERM", "xterm"}});
  {
    // The inner scope restores standard error before the next block takes it over.
    StderrOnTerminal tty;
    if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    EXPECT_TRUE(diagnostics_in_color(plain));
  }
  {
    StderrOnTerminal tty;
    EXPECT_FALSE(diagnostics_in_color(environment({{"TERM", "xterm"}, {"NO_COLOR", "1"}})));
    EXPECT_FALSE(diagnostics_in_color(environment({{"TERM", "dumb"}})));
    // An empty NO_COLOR counts as unset; "1" above turns colour off.
    EXPECT_TRUE(diagnostics_in_color(environment({{"TERM", "xterm"}, {"NO_COLOR", ""}})));
  }
  int saved = dup(STDERR_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);
  // The answer is stored and checked only after the restore below, so standard error is back in
  // place when a failure is reported.
  bool colored = diagnostics_in_color(plain);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null_fd);
  EXPECT_FALSE(colored);
}

TEST(CommandLine, ProgramNameComesFromArgvZero) {
  EXPECT_EQ(display_bin_name("/usr/local/bin/nctl"), "nctl");
  // Without a usable argv[0] the built-in name is used; the next line shows the same for a name
  // that isn't valid UTF-8.
  EXPECT_EQ(display_bin_name(nullptr), "nimbrelctl");
  EXPECT_EQ(display_bin_name("/x/\xff\xfe"), "nimbrelctl");
  // Calls the parser directly because parse_args fixes the name, and here the name from the style
  // must show up in the usage line.
  ParseExit e = std::get<ParseExit>(parse_command_line({"stat"}, ParseStyle{"nctl", false}));
  EXPECT_NE(e.text.find("Usage: nctl [OPTIONS] <COMMAND>"), std::string::npos);
}

TEST(CommandLine, EndToEndStatusesAndStreams) {
  // From here the built program is run, to show that the status, stream and text of a ParseExit
  // reach the real process.
  auto none = nimbrel::testing::run_nimbrelctl({}, {{"NO_COLOR", std::nullopt}});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: nimbrelctl [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(none.err.find('\x1b'), std::string::npos);  // not a terminal

  auto help = nimbrel::testing::run_nimbrelctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: nimbrelctl"), std::string::npos);

  auto stat = nimbrel::testing::run_nimbrelctl({"stat"});
  EXPECT_EQ(stat.status, 2);
  EXPECT_NE(stat.err.find("'status'"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::cli
