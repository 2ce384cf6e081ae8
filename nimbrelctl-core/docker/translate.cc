/*
 * Translates a recipe, its setting layers and an optional placement into a DockerCommand, or into
 * a TranslateError that says why not. Checks on the recipe and node count come first, then the
 * engine arguments are built, then the container's environment, cache mount and profile settings.
 * Nothing is run here; the outside state read is the current directory, and only for a relative
 * cache path. The error type at the end renders the same failure as a message, a debug text or a
 * general Error.
 */
#include "nimbrelctl-core/docker/translate.h"

#include "nimbrelctl-core/docker/names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace nimbrel::core::docker {
namespace {

// Where the host's model cache appears inside every container.
constexpr std::string_view kContainerCache = "/cache/huggingface";
// A rank other than the head gets its port from the rank arguments instead.
constexpr std::array<std::string_view, 1> kSkipPort = {"port"};

bool is_ip_address(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Docker reads a relative -v source as the name of a volume, and refuses an
// empty one, so the model cache is made absolute against the current
// directory: the directory the cache check looked at.
Result<std::string> absolute_cache_root(const std::string& hf_home) {
  std::filesystem::path path(hf_home);
  if (path.is_absolute()) return hf_home;
  // The error_code overload reports an unreadable directory as a value, so it leaves through the
  // Result and not as an exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error::from_errno(ec.value(), "reading the current directory"));
  // With /srv as current directory, "cache" becomes /srv/cache and an empty setting becomes /srv.
  // The empty case is separate because joining an empty path would append a slash.
  return (hf_home.empty() ? cwd : cwd / path).string();
}

// Wraps one of the error cases in the variant, so each check can return its own struct directly.
std::unexpected<TranslateError> refuse(auto error) { return std::unexpected(TranslateError{std::move(error)}); }

}  // namespace

LaunchProfiles builtin_profiles() {
  // LaunchProfiles holds references, so these objects must outlive the call; as plain locals they
  // would dangle on return.
  static const NvidiaDevices devices;
  static const NcclRoce collective;
  return {rootless_v1(), devices, collective};
}

std::expected<DockerCommand, TranslateError> translate(const Recipe& recipe, const ScalarMap& overrides,
                                                       const ScalarMap& middle, const HostSnapshot& host,
                                                       const std::optional<Placement>& placement,
                                                       const LaunchProfiles& profiles) {
  const std::string& name = recipe.name;
  // Checked here, not only where recipes are read, so that every launch
  // (the command line's --image, a browser's request) meets the same rule.
  if (auto bad = recipe.check_fields()) return refuse(TranslateError::BadField{name, std::move(*bad)});
  // Everything about the recipe alone (its name, its environment, its node
  // count) is the recipe's launchability, which listings show: what
  // follows depends on this launch.
  if (auto reason = recipe.launchable()) return refuse(TranslateError::NotLaunchable{name, std::move(*reason)});
  // No placement counts as one node, so a recipe with min_nodes 2 launched alone is refused with
  // required 2, supplied 1. Supplying more nodes than the minimum is accepted.
  std::uint32_t supplied = placement ? placement->world_size : 1;
  if (supplied < recipe.min_nodes)
    return refuse(TranslateError::NodeCountMismatch{name, recipe.min_nodes, supplied});

  auto config = ResolvedConfig::resolve(recipe.defaults, middle, overrides);
  // Checked on the merged configuration and before rendering, so aliases that come from different
  // layers are compared too.
  if (auto conflict = flags::validate_no_alias_conflict(config))
    return refuse(TranslateError::AliasConflict{name, std::move(*conflict)});
  // Rank 0 keeps the configured port. The other ranks have it left out of the rendered flags and
  // get "--port 0" below, so the flag is not given twice.
  const bool skip_port = placement && placement->rank != 0;
  auto rendered = flags::render(config, skip_port ? std::span<const std::string_view>(kSkipPort)
                                                  : std::span<const std::string_view>());

  DockerCommand cmd;
  // These words follow the image, so they are the container's command: program, subcommand, model,
  // then the rendered settings, with the placement's arguments last. Rank 1 of 2 ends in "--port 0
  // --rank 1 --world-size 2 --master-addr … --master-port …".
  cmd.args = {"velkor", "serve", recipe.model};
  cmd.args.insert(cmd.args.end(), rendered.args.begin(), rendered.args.end());
  if (placement) {
    if (skip_port) cmd.args.insert(cmd.args.end(), {"--port", "0"});
    cmd.args.insert(cmd.args.end(), {"--rank", std::to_string(placement->rank), "--world-size",
                                     std::to_string(placement->world_size)});
    if (!is_ip_address(placement->master_addr))
      return refuse(TranslateError::BadRendezvousAddress{name, placement->master_addr});
    cmd.args.insert(cmd.args.end(), {"--master-addr", placement->master_addr, "--master-port",
                                     std::to_string(placement->master_port)});
  }

  cmd.device_flags = profiles.device.docker_flags();
  cmd.labels = {{std::string(kManagedLabel), "1"}, {std::string(kRecipeLabel), name}};
  // The rank is part of the name, so two ranks of one recipe on the same Docker host do not
  // collide.
  cmd.name = placement ? rank_container_name(name, placement->rank) : container_name(name);

  // The environment is layered and later writes win: these fixed values, then the collective's for
  // a placement, then the recipe's. A recipe that sets NCCL_DEBUG to WARN therefore replaces the
  // INFO of the cluster defaults.
  cmd.env = {{"HF_HOME", std::string(kContainerCache)}, {"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}};
  if (placement)
    for (auto& [k, v] : profiles.collective.cluster_env()) cmd.env.insert_or_assign(k, std::move(v));
  // Recipe values are expanded against this reduced snapshot rather than the full host, which
  // limits the host variables a recipe can pull into the container.
  const HostSnapshot visible = host.with_proxy_vars_only();
  for (const auto& [key, value] : recipe.env) cmd.env.insert_or_assign(key, visible.expand(value));

  auto cache_root = absolute_cache_root(host.hf_home);
  if (!cache_root) return refuse(TranslateError::CacheRoot{name, host.hf_home, std::move(cache_root.error())});
  // The container side must be the same path as HF_HOME above, or the engine would look for the
  // model outside the mount.
  cmd.volumes = {{std::move(*cache_root), std::string(kContainerCache)}};

  const ContainerProfile& c = profiles.container;
  cmd.image = recipe.container;
  // Present but empty is kept distinct from absent: the built-in profile yields an empty
  // --entrypoint, so the first word of args becomes the program that runs.
  if (c.entrypoint) cmd.entrypoint = std::string(*c.entrypoint);
  cmd.privileged = c.privileged;
  cmd.ipc = c.ipc;
  cmd.shm_size = c.shm_size;
  cmd.network = c.network;
  // Copied from the profile's spans into owned vectors, so the command can outlive the profiles it
  // was built from.
  cmd.security_opt.assign(c.security_opt.begin(), c.security_opt.end());
  cmd.cap_add.assign(c.cap_add.begin(), c.cap_add.end());
  cmd.ulimits.assign(c.ulimits.begin(), c.ulimits.end());
  cmd.devices.assign(c.devices.begin(), c.devices.end());
  cmd.user = host.user;
  cmd.detach = true;
  // Docker refuses --rm together with a restart policy, so restart stays unset here.
  cmd.rm = true;
  cmd.unmapped = std::move(rendered.unmapped);
  cmd.unknown_keys = recipe.unknown_keys;
  return cmd;
}

// The reference points into the active case, so it is valid only while this error lives and is not
// reassigned.
const std::string& TranslateError::name() const {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, error);
}

std::string TranslateError::message() const {
  // One overload per case: a case added to the variant without an overload here fails to compile
  // at the visit.
  struct {
    std::string operator()(const NotLaunchable& e) const { return fmt::format("{}: {}", e.name, e.source.message()); }
    std::string operator()(const AliasConflict& e) const { return fmt::format("{}: {}", e.name, e.source.message()); }
    std::string operator()(const NodeCountMismatch& e) const {
      return fmt::format(
          "{}: recipe requires {} nodes but placement supplies {}. Launching it on fewer would silently serve a "
          "different model than the recipe describes.",
          e.name, e.required, e.supplied);
    }
    std::string operator()(const BadRendezvousAddress& e) const {
      return fmt::format(
          "{}: rendezvous address {} is not an IP address. The head chooses it from addresses this fleet actually "
          "reported, so anything else means the plan did not come from where it claims.",
          e.name, e.addr);
    }
    std::string operator()(const CacheRoot& e) const {
      return fmt::format(
          "{}: the model cache {:?} is relative to the current directory, which cannot be read. Set HF_HOME to "
          "an absolute path",
          e.name, e.hf_home);
    }
    // The source's text is used alone, without the name prefix the other cases add.
    std::string operator()(const BadField& e) const { return e.source.message(); }
  } visitor;
  return std::visit(visitor, error);
}

std::string TranslateError::debug() const {
  // Doubled braces print as single ones, and {:?} quotes and escapes a string, so a blank or odd
  // value stays visible.
  struct {
    std::string operator()(const NotLaunchable& e) const {
      return fmt::format("NotLaunchable {{ name: {:?}, source: {} }}", e.name, e.source.debug());
    }
    std::string operator()(const AliasConflict& e) const {
      return fmt::format("AliasConflict {{ name: {:?}, source: {} }}", e.name, e.source.debug());
    }
    std::string operator()(const NodeCountMismatch& e) const {
      return fmt::format("NodeCountMismatch {{ name: {:?}, required: {}, supplied: {} }}", e.name, e.required,
                         e.supplied);
    }
    std::string operator()(const BadRendezvousAddress& e) const {
      return fmt::format("BadRendezvousAddress {{ name: {:?}, addr: {:?} }}", e.name, e.addr);
    }
    std::string operator()(const CacheRoot& e) const {
      return fmt::format("CacheRoot {{ name: {:?}, hf_home: {:?}, source: {:?} }}", e.name, e.hf_home,
                         e.source.joined());
    }
    std::string operator()(const BadField& e) const {
      return fmt::format("BadField {{ name: {:?}, source: {} }}", e.name, e.source.debug());
    }
  } visitor;
  return std::visit(visitor, error);
}

Error TranslateError::to_error() const {
  // A not-launchable reason or an alias conflict is already the whole of
  // the message: as a cause too, it would be printed twice.
  if (const auto* e = std::get_if<CacheRoot>(&error)) return e->source.context(message());
  return Error(message(), ErrorKind::InvalidInput);
}

}  // namespace nimbrel::core::docker
