#include "nimbrelctl-core/docker/command.h"

#include <algorithm>

#include "nimbrelctl-core/docker/quote.h"

namespace nimbrel::core::docker {
namespace {

// The engine flag whose value is the API key.
constexpr std::string_view kSecretFlag = "--auth-token";

struct Arg {
  std::string text;
  bool verbatim = false;  // left unquoted in the portable line, for the shell to expand
};

enum class Audience { Machine, Person, PersonPortable };

struct ArgList {
  std::vector<Arg> items;
  void add(std::string text) { items.push_back({std::move(text), false}); }
  void add(std::string_view a, std::string_view b) {
    add(std::string(a));
    add(std::string(b));
  }
};

// The part of `path` after `home` when `path` is `home` or lies inside it,
// compared at a path boundary: /home/u2 is not inside /home/u, and a home
// written with a trailing slash is the same home. A home of "/" contains
// everything and says nothing about another machine, so it is never used.
std::optional<std::string_view> under_home(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  if (home.empty() || home == "/" || !path.starts_with(home)) return std::nullopt;
  std::string_view rest = path.substr(home.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

std::vector<Arg> build_args(const DockerCommand& c, Audience audience,
                            const std::optional<std::string>& home, std::string_view home_text) {
  const bool portable = audience == Audience::PersonPortable;
  ArgList out;
  out.add("docker", "run");
  if (c.detach) out.add("-d");
  if (c.entrypoint) out.add("--entrypoint", *c.entrypoint);
  if (c.privileged) out.add("--privileged");
  for (const auto& f : c.device_flags) out.add(f);
  out.add("--ipc=" + c.ipc);
  out.add("--shm-size=" + c.shm_size);
  out.add("--network=" + c.network);
  if (c.user) {
    out.add("--user");
    if (portable) out.items.push_back({"$(id -u):$(id -g)", true});
    else out.add(fmt::format("{}:{}", c.user->first, c.user->second));
    out.add("-v", "/etc/passwd:/etc/passwd:ro");
    out.add("-v", "/etc/group:/etc/group:ro");
  }
  for (const auto& s : c.security_opt) out.add("--security-opt", s);
  for (const auto& s : c.cap_add) out.add("--cap-add=" + s);
  for (const auto& s : c.ulimits) out.add("--ulimit", s);
  for (const auto& s : c.devices) out.add("--device", s);
  if (c.memory) out.add("--memory=" + *c.memory);
  for (const auto& [k, v] : c.labels) out.add("--label", fmt::format("{}={}", k, v));
  if (c.rm) out.add("--rm");
  if (c.restart) out.add("--restart", *c.restart);
  out.add("--name", c.name);
  for (const auto& [k, v] : c.env) out.add("-e", fmt::format("{}={}", k, v));
  for (const auto& [host, container] : c.volumes) {
    out.add("-v");
    std::optional<std::string_view> rest = portable && home ? under_home(host, *home) : std::nullopt;
    if (rest) {
      // Only the home reference is left for the shell; the rest of the path
      // is quoted, so a space, `;` or `$(...)` in it stays part of the path.
      out.items.push_back(
          {fmt::format("\"{}\"{}", home_text, shell_quote(fmt::format("{}:{}", *rest, container))), true});
    } else {
      out.add(fmt::format("{}:{}", host, container));
    }
  }
  out.add(c.image);
  bool secret_next = false;
  for (const auto& a : c.args) {
    if (audience == Audience::Machine) {
      out.add(a);
    } else if (secret_next) {
      out.add(std::string(kRedacted));
    } else if (a.starts_with(kSecretFlag) && a.size() > kSecretFlag.size() && a[kSecretFlag.size()] == '=') {
      out.add(fmt::format("{}={}", kSecretFlag, kRedacted));
    } else {
      out.add(a);
    }
    secret_next = a == kSecretFlag;
  }
  return std::move(out.items);
}

std::string join_for_shell(const std::vector<Arg>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += a.verbatim ? a.text : shell_quote(a.text);
  }
  return line;
}

}  // namespace

std::vector<std::string> DockerCommand::to_argv() const {
  std::vector<std::string> argv;
  for (auto& a : build_args(*this, Audience::Machine, std::nullopt, {})) argv.push_back(std::move(a.text));
  return argv;
}

std::string DockerCommand::display() const {
  auto args = build_args(*this, Audience::Person, std::nullopt, {});
  // The plain line quotes everything: the marks only matter when portable.
  for (auto& a : args) a.verbatim = false;
  return join_for_shell(args);
}

std::string DockerCommand::display_portable(const std::optional<std::string>& home,
                                            std::string_view home_text) const {
  return join_for_shell(build_args(*this, Audience::PersonPortable, home, home_text));
}

bool loads_model_from_path(const std::vector<std::string>& engine_args) {
  return std::find(engine_args.begin(), engine_args.end(), "--model-from-path") != engine_args.end();
}

std::optional<std::string> port_argument(const std::vector<std::string>& engine_args) {
  const auto it = std::find(engine_args.begin(), engine_args.end(), "--port");
  if (it == engine_args.end() || it + 1 == engine_args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace nimbrel::core::docker
