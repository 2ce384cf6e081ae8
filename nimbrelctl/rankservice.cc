/*
 * Carries one rank of a multi-node launch on this node from assignment to running container. A
 * prepare checks the node, the rendezvous and the recipe, renders the docker command and parks it
 * in the single reservation slot; a start for the same epoch takes that command out and runs it,
 * so what runs is what was rendered at prepare. Previews go through the same rendering and get the
 * same recipe and settings checks. Liveness and stop work from a container name instead of an
 * epoch and ignore the reservation; a stop shares with a start only the set of names whose run is
 * in progress.
 */
#include "nimbrelctl/rankservice.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/settings.h"
#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::cli::rankservice {
namespace {

using cluster::PrepareReply;
using cluster::RankAssignment;
using cluster::RefusalReason;

constexpr std::string_view kRankMark = "-rank";
constexpr const char* kPoisoned = "reservation lock poisoned";
constexpr const char* kStartingPoisoned = "starting lock poisoned";

bool id_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

std::string trimmed(std::string_view text) { return std::string(core::io::trim_white_space(text)); }

// Docker's own words for a name it has no container under: `docker
// inspect` says "No such object", newer clients "No such container".
bool no_such_container(std::string_view stderr_text) {
  return stderr_text.find("No such container") != std::string_view::npos ||
         stderr_text.find("No such object") != std::string_view::npos;
}

// Only docker saying so makes a rank stopped: the container is not there,
// or its state reads false. A daemon that cannot be reached (restarting,
// say, while its containers live on) or an answer that reads as neither is
// no word about the rank, and a head told "stopped" would tear down a
// cluster that still runs.
Result<bool> read_inspect(const core::io::ProcessOutput& ran) {
  // A non-zero exit means "not running" only with docker's own words for a missing container; any
  // other failure stays an error, with stderr attached when there is some.
  if (ran.code != 0) {
    if (no_such_container(ran.stderr)) return false;
    const std::string said = trimmed(ran.stderr);
    if (said.empty()) return fail(fmt::format("docker inspect exited {}", ran.code));
    return fail(fmt::format("docker inspect exited {}: {}", ran.code, said));
  }
  // Docker ends its answer with a newline, so the exact comparisons below need the trimmed text.
  const std::string said = trimmed(ran.stdout);
  if (said == "true") return true;
  if (said == "false") return false;
  return fail(fmt::format("docker inspect answered `{}`, which is neither true nor false", said));
}

// Whether two texts name one IP address, however each is written.
bool same_ip(std::string_view a, std::string_view b) {
  // The error_code overloads report text that is no address instead of throwing. "::1" and
  // "0:0:0:0:0:0:0:1" compare equal as addresses; if either side does not parse, only identical
  // text matches.
  boost::system::error_code bad_a, bad_b;
  const auto x = boost::asio::ip::make_address(a, bad_a);
  const auto y = boost::asio::ip::make_address(b, bad_b);
  if (bad_a || bad_b) return a == b;
  return x == y;
}

// Whether two lists of this node's addresses put it on the same networks,
// whatever their order and whatever else (a link's speed) changed.
bool same_networks(const std::vector<protocol::NodeAddress>& a, const std::vector<protocol::NodeAddress>& b) {
  auto networks = [](const std::vector<protocol::NodeAddress>& list) {
    std::vector<std::pair<std::string, std::uint8_t>> out;
    for (const auto& address : list) out.emplace_back(address.addr, address.prefix_len);
    std::ranges::sort(out);
    return out;
  };
  return networks(a) == networks(b);
}

}  // namespace

// Example: "nimbrel-foo-rank12" leaves "foo-rank12"; the last non-digit is at 7, so number_at is 8
// and the head is "foo-rank", which ends with the mark and is longer than it. "nimbrel--rank1"
// leaves a head that is the mark alone and is rejected.
bool is_rank_container(std::string_view name) {
  if (!name.starts_with(protocol::msg::kContainerPrefix)) return false;
  std::string_view rest = name.substr(protocol::msg::kContainerPrefix.size());
  // Tested over the whole rest, so a space, a slash or an uppercase letter anywhere rejects the
  // name before is_alive or stop builds a docker command from it.
  if (!std::ranges::all_of(rest, id_character)) return false;
  // From the end: the rank number, the mark, and at least one character of
  // recipe id. (All digits gives npos + 1, which is 0.)
  const std::size_t number_at = rest.find_last_not_of("0123456789") + 1;
  // True when no digit ends the name, and also for an empty rest, where npos + 1 and the size are
  // both 0.
  if (number_at == rest.size()) return false;
  const std::string_view head = rest.substr(0, number_at);
  return head.ends_with(kRankMark) && head.size() > kRankMark.size();
}

DockerRankService::DockerRankService(Inputs inputs, const core::io::Clock& clock)
    : inputs_(std::move(inputs)), clock_(clock) {}

Result<core::Recipe> DockerRankService::resolve(std::string_view recipe) const {
  auto found = inputs_.registries.resolve(core::RecipeRef::parse(recipe));
  if (!found) return fail(found.error().to_error().context(fmt::format("this node does not ship recipe {}", recipe)));
  return std::move(*found);
}

// Works out the full docker command without running docker or touching the reservation, which is
// why both preview and prepare can call it.
Result<core::docker::DockerCommand> DockerRankService::render(const RankAssignment& a) const {
  auto recipe = resolve(a.recipe);
  if (!recipe) return fail(std::move(recipe.error()));

  // A rank built from other recipe content than the head's would join the
  // rendezvous and serve a different model in the same collective.
  const std::string local_hash = recipe->content_hash();
  // A missing hash does not skip the check; the refusal then shows "(none sent)" in its place.
  if (local_hash != a.recipe_hash) {
    RefusalReason mismatch{RefusalReason::RecipeMismatch{
        a.recipe, a.recipe_hash.empty() ? std::string("(none sent)") : a.recipe_hash, local_hash}};
    return fail(mismatch.message(), ErrorKind::InvalidInput);
  }

  // Validation hands back a list of errors, and all of them go into one message so that a single
  // attempt shows every bad setting.
  auto settings = core::settings::validate(a.settings);
  if (!settings) {
    std::vector<std::string> texts;
    for (const auto& e : settings.error()) texts.push_back(e.message());
    return fail(fmt::format("this node will not accept those settings: {}", fmt::join(texts, "; ")),
                ErrorKind::InvalidInput);
  }

  const core::docker::Placement placement{a.master_addr, a.rank, a.world_size, a.master_port};
  auto command = core::docker::translate(*recipe, *settings, {}, inputs_.host, placement, inputs_.profiles);
  if (!command)
    return fail(command.error().to_error().context(fmt::format("rendering rank {} of {}", a.rank, a.recipe)));

  // The collective library must leave through the interface that reaches
  // the rendezvous; left to itself it may pick one that does not.
  const auto bound = std::ranges::find_if(inputs_.addresses, [&](const protocol::NodeAddress& own) {
    // A prefix length of 0 would cover every address and so prove nothing about the route, and an
    // entry without an interface name gives nothing to bind to. The first address that passes
    // wins.
    return own.prefix_len != 0 && !own.iface.empty() &&
           rendezvous::shares_network(own.addr, own.prefix_len, a.master_addr);
  });
  // With no matching interface the environment stays as translate left it.
  if (bound != inputs_.addresses.end()) {
    std::optional<std::string_view> device;
    // The view points into the service's own map, so it stays valid through the call below. An
    // interface with no entry passes no device.
    if (auto it = inputs_.rdma_devices.find(bound->iface); it != inputs_.rdma_devices.end()) device = it->second;
    // The binding must win over a value translate already set for the same variable, hence
    // insert_or_assign; a plain insert would keep the old one.
    for (auto& [key, value] : inputs_.profiles.collective.bind_interface(bound->iface, device))
      command->env.insert_or_assign(key, std::move(value));
  }
  return std::move(*command);
}

Result<cluster::RankPreview> DockerRankService::preview(const RankAssignment& assignment) const {
  auto command = render(assignment);
  if (!command) return fail(std::move(command.error()));
  cluster::RankPreview out{command->display(), {}};
  // Only the keys are passed on; the values of unmapped settings stay out of the preview.
  for (const auto& [key, value] : command->unmapped) out.unmapped.push_back(key);
  return out;
}

// This is the same content_hash that render compares with the assignment's recipe_hash.
Result<std::string> DockerRankService::recipe_hash(std::string_view recipe) const {
  auto found = resolve(recipe);
  if (!found) return fail(std::move(found.error()));
  return found->content_hash();
}

// An error means the recipe could not be resolved; an empty optional means it was, but its
// defaults hold no usable integer port.
Result<std::optional<std::uint16_t>> DockerRankService::recipe_port(std::string_view recipe) const {
  auto found = resolve(recipe);
  if (!found) return fail(std::move(found.error()));
  const auto port = found->defaults.find("port");
  if (port == found->defaults.end() || !port->second.is_int()) return std::optional<std::uint16_t>();
  const std::int64_t value = port->second.as_int();
  // Checked before the cast, which would otherwise wrap: 65536 would come out as port 0.
  if (value < 0 || value > 65535) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

Result<cluster::NodeRange> DockerRankService::recipe_nodes(std::string_view recipe) const {
  auto found = resolve(recipe);
  if (!found) return fail(std::move(found.error()));
  return cluster::NodeRange{found->min_nodes, found->max_nodes};
}

std::optional<std::string> DockerRankService::rendezvous_refusal(const RankAssignment& a) const {
  // Starts from the start-up list, which stays in use if the inventory below is absent or fails.
  // An inventory that succeeds with an empty list does replace it, and rank 0 is then refused.
  std::vector<protocol::NodeAddress> held = inputs_.addresses;
  if (inputs_.addresses_now)
    if (auto now = inputs_.addresses_now()) held = std::move(*now);
  if (a.rank == 0) {
    // The rendezvous is this node's own address: every other rank dials it.
    if (std::ranges::any_of(held, [&](const protocol::NodeAddress& own) { return same_ip(own.addr, a.master_addr); }))
      return std::nullopt;
    return fmt::format(
        "this node does not hold {}, the rendezvous address its launch was planned with: its agent read this "
        "machine's addresses when it started, and they have changed since. Restart the agent once the network is "
        "up, then launch again.",
        a.master_addr);
  }
  // The reachability probe may block, so it runs only when the subnet test has not already settled
  // the matter.
  if (rendezvous::on_local_subnet(a.master_addr, held) ||
      inputs_.reachability->answers(a.master_addr, a.master_port))
    return std::nullopt;
  std::string why = rendezvous::explain(a.master_addr, held);
  // The advice to restart is added only when the addresses differ from those read at start-up;
  // otherwise a restart would read the same ones again.
  if (!same_networks(held, inputs_.addresses))
    why += " This machine's addresses have changed since its agent started: restart the agent once the network is "
           "up, then launch again.";
  return why;
}

// The caller must hold the reservation lock, since the slot is passed by reference. An empty slot,
// the epoch's own reservation and a lapsed one all give no refusal; a reservation counts as lapsed
// from the very instant it expires.
std::optional<RefusalReason> DockerRankService::held_by_another(const std::optional<Reservation>& slot,
                                                                std::string_view epoch) const {
  if (!slot || slot->epoch == epoch) return std::nullopt;
  const auto now = clock_.now();
  if (now >= slot->expires) return std::nullopt;
  // The cast drops fractions: 1.5 seconds left is reported as 1, and less than a second as 0. It
  // cannot go negative, as expired slots returned above.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(slot->expires - now).count();
  return RefusalReason{RefusalReason::AlreadyReserved{slot->recipe, static_cast<std::uint64_t>(left)}};
}

// Refusals travel as successful results holding a reply; only a poisoned lock is returned as an
// error. The slot is examined twice, because the lock is let go while docker, the rendezvous and
// the recipe are consulted.
Result<PrepareReply> DockerRankService::prepare(std::string_view epoch, const RankAssignment& assignment) {
  if (inputs_.cannot_launch) return RefusalReason{RefusalReason::CannotRunModels{*inputs_.cannot_launch}}.reply();

  {
    // This first look spares a node that is already held the probe and the rendering. The block
    // ends the lock before docker is called.
    auto locked = reservation_.lock();
    if (!locked) return fail(kPoisoned);
    std::optional<Reservation>& held = **locked;
    if (auto refusal = held_by_another(held, epoch)) return refusal->reply();
    // Lapsed: the node is free for this epoch even if a later check fails.
    if (held && held->epoch != epoch) held.reset();
  }

  auto probe = inputs_.runner->run_bounded(agent::fleet::vitals::docker_probe_argv(), inputs_.limits.probe);
  if (!probe || probe->code != 0) return RefusalReason{RefusalReason::RuntimeUnavailable{}}.reply();

  if (auto refusal = rendezvous_refusal(assignment)) return RefusalReason{RefusalReason::Other{*refusal}}.reply();

  auto command = render(assignment);
  if (!command) return RefusalReason{RefusalReason::Other{command.error().joined(": ")}}.reply();

  // The lifetime counts from here, after probing and rendering, so slow checks do not eat into the
  // 600 seconds.
  Reservation made{std::string(epoch), assignment.recipe, std::move(*command), clock_.now() + kReservationLifetime};
  auto locked = reservation_.lock();
  if (!locked) return fail(kPoisoned);
  std::optional<Reservation>& held = **locked;
  // Another epoch may have reserved the node while this one was probing and
  // rendering; the node is theirs, as it would have been had they come first.
  if (auto refusal = held_by_another(held, epoch)) return refusal->reply();
  // A repeated prepare for the same epoch lands here too: it replaces the earlier command and
  // renews the expiry.
  held = std::move(made);
  return PrepareReply{PrepareReply::Prepared{}};
}

// The reservation is used up before docker runs, so a second start for the epoch finds none, and a
// failed run needs a new prepare. The expiry is not consulted.
Result<std::string> DockerRankService::start(std::string_view epoch) {
  Reservation taken;
  {
    auto locked = reservation_.lock();
    if (!locked) return fail(kPoisoned);
    std::optional<Reservation>& held = **locked;
    if (!held) return fail(fmt::format("this node has no reservation for {}; prepare first", epoch));
    if (held->epoch != epoch)
      return fail(fmt::format("this node is holding a reservation for {}, not {}", held->epoch, epoch));
    taken = std::move(*held);
    // Moving the value out leaves the optional engaged with a hollow reservation, so it has to be
    // reset to read as free.
    held.reset();
  }

  const std::string& name = taken.command.name;
  {
    // The name is entered before docker is called, so that a stop arriving during the run is
    // turned away.
    auto starting = starting_.lock();
    if (!starting) return fail(kStartingPoisoned);
    (*starting)->insert(name);
  }
  // Taken out however the run ends, also by an exception.
  struct Started {
    Poisonable<std::set<std::string>>& starting;
    // Refers into `taken`, which is declared earlier and therefore destroyed after this guard.
    const std::string& name;
    ~Started() {
      if (auto names = starting.lock()) (*names)->erase(name);
    }
  } started{starting_, name};
  auto ran = core::docker::cli::replace_and_run(
      *inputs_.runner, taken.command, core::docker::cli::StartLimits{inputs_.limits.remove, inputs_.limits.run});
  if (!ran) return fail(std::move(ran.error()).context("starting the rank"));
  // A completed call can still carry docker's own failure, so the exit code is checked apart from
  // the error above.
  if (ran->code != 0) return fail(fmt::format("docker run exited {}: {}", ran->code, trimmed(ran->stderr)));
  return name;
}

Result<bool> DockerRankService::is_alive(std::string_view container) const {
  // A foreign name is answered with false without asking docker, whereas stop treats it as an
  // error.
  if (!is_rank_container(container)) return false;
  // The template makes docker print only the running flag, the one word read_inspect accepts.
  auto ran = inputs_.runner->run_bounded(core::docker::cli::inspect(container, "{{.State.Running}}"),
                                         inputs_.limits.inspect);
  if (!ran) return fail(std::move(ran.error()).context("asking the container runtime about a rank"));
  auto alive = read_inspect(*ran);
  if (!alive) return fail(std::move(alive.error()).context("asking the container runtime about a rank"));
  return *alive;
}

Status DockerRankService::stop(std::string_view container) const {
  if (!is_rank_container(container)) {
    return fail(fmt::format(
        "refusing to stop `{}`: a rank may only stop a container this fleet launched, and that name is not one",
        container));
  }
  {
    auto starting = starting_.lock();
    if (!starting) return fail(kStartingPoisoned);
    // The lock covers only this lookup and is gone before docker is called below.
    if ((*starting)->contains(std::string(container)))
      return fail(fmt::format("{} is still being started here: its `docker run` has not returned, so there is nothing "
                              "to remove yet; ask again once it has",
                              container));
  }
  auto ran = inputs_.runner->run_bounded(core::docker::cli::remove(container), inputs_.limits.remove);
  if (!ran) return fail(std::move(ran.error()).context("stopping the rank"));
  // A container that is already gone counts as stopped, so a stop can be repeated without harm.
  if (ran->code == 0 || ran->stderr.find("No such container") != std::string::npos) return {};
  return fail(fmt::format("docker rm exited {}: {}", ran->code, trimmed(ran->stderr)));
}

Status DockerRankService::release(std::string_view epoch) {
  auto locked = reservation_.lock();
  if (!locked) return fail(kPoisoned);
  std::optional<Reservation>& held = **locked;
  // Another epoch's reservation is left alone, and releasing an empty slot succeeds. After a start
  // the slot is empty, so a release does not stop the container.
  if (held && held->epoch == epoch) held.reset();
  return {};
}

}  // namespace nimbrel::cli::rankservice
