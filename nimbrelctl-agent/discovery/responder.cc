/*
 * Publishes one service record at a time and browses for service instances, using an embedded
 * avahi server on its own event-loop thread. Callers enter through publish, unpublish and browse
 * under PollLock; avahi's callbacks run on the loop thread with that same lock held. In a browse,
 * browsed creates an Instance with a resolver, resolved stores port and TXT and starts address
 * browsers, and both results and address changes restart a settle timer. When it fires, a snapshot
 * goes into the session's channel, and a refresh timer repeats it from then on.
 */
#include "nimbrelctl-agent/discovery/responder.h"

#include <arpa/inet.h>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::discovery {
namespace {

// An agent writes its own diagnostics; avahi's chatter about joining
// multicast groups would only clutter standard error.
void discard_log(AvahiLogLevel, const char*) {}

Error avahi_error(int code) { return Error(avahi_strerror(code)); }

// Holds the event loop's lock for one scope. It is for threads other than the loop's own:
// callbacks already run with the lock held and must not take it again.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// "_nimbrelctl._tcp.local." as avahi wants it: type and domain apart, no
// trailing dot.
struct TypeAndDomain {
  std::string type;
  std::string domain;
};

// "_nimbrelctl._tcp.local." becomes type "_nimbrelctl._tcp" and domain "local". Text with fewer
// than two inner dots is taken as a bare type in the domain "local".
TypeAndDomain split_service_type(std::string_view full) {
  if (full.ends_with('.')) full.remove_suffix(1);
  // The type is the two labels "_service._proto"; the rest is the domain.
  std::size_t first = full.find('.');
  std::size_t second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), "local"};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

std::string without_trailing_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// avahi keeps string lists newest first; this one reads in wire order.
AvahiStringList* string_list(const std::vector<std::string>& strings) {
  // The caller owns the result and frees it with avahi_string_list_free. No strings give a null
  // list, which is how avahi represents an empty one.
  AvahiStringList* list = nullptr;
  for (const auto& s : strings)
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return list;
}

// The counterpart of string_list: it walks the list newest first, then reverses to get wire order
// back. Sizes are passed explicitly because a TXT string may contain zero bytes.
std::vector<std::string> strings_of(AvahiStringList* list) {
  std::vector<std::string> out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l))
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
  std::reverse(out.begin(), out.end());
  return out;
}

AvahiAddress to_avahi(const IpAddress& address) {
  AvahiAddress out{};
  if (address.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    // to_uint gives host byte order, while avahi stores an IPv4 address in network order. The IPv6
    // bytes below are in network order on both sides and are copied as they are.
    out.data.ipv4.address = htonl(address.to_v4().to_uint());
  } else {
    out.proto = AVAHI_PROTO_INET6;
    auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.data.ipv6.address);
  }
  return out;
}

// A protocol other than IPv4 is read as IPv6.
IpAddress from_avahi(const AvahiAddress& address) {
  if (address.proto == AVAHI_PROTO_INET) return boost::asio::ip::address_v4(ntohl(address.data.ipv4.address));
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(address.data.ipv6.address), std::end(address.data.ipv6.address), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

std::optional<IpAddress> address_of(const AvahiRecord* record) {
  if (record->key->type == AVAHI_DNS_TYPE_A)
    return boost::asio::ip::address_v4(ntohl(record->data.a.address.address));
  if (record->key->type == AVAHI_DNS_TYPE_AAAA) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(record->data.aaaa.address.address), std::end(record->data.aaaa.address.address),
              bytes.begin());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

// Named rather than anonymous: Responder::Impl holds these.
namespace responder_state {

using Source = std::pair<AvahiIfIndex, AvahiProtocol>;

struct Session;

// One instance of a browse, however many interfaces and protocols report it.
struct Instance {
  // The session owns this instance through its map, so the plain pointer stays valid for the
  // instance's whole life.
  Session* session = nullptr;
  std::string name;
  std::string type;
  std::string domain;
  // The interfaces and protocols that currently report the instance; browsed frees it when the
  // last one is removed.
  std::set<Source> seen_on;

  // avahi's objects and timers carry a plain pointer to this Instance, so free_instance must
  // release them before it is destroyed.
  AvahiSServiceResolver* resolver = nullptr;
  // Set by the first successful answer and not cleared afterwards; until then snapshot yields
  // nothing.
  bool resolved = false;
  // The name the two address browsers ask about. When an answer names another host, resolved
  // replaces the browsers.
  std::string host;
  std::uint16_t port = 0;
  std::vector<TxtPair> txt;
  std::optional<IpAddress> resolver_address;

  AvahiSRecordBrowser* a_browser = nullptr;
  AvahiSRecordBrowser* aaaa_browser = nullptr;
  // Each address lives while some interface reports it.
  std::vector<std::pair<IpAddress, std::set<Source>>> addresses;

  // Both timers are created when first armed and reused after that.
  AvahiTimeout* settle = nullptr;
  AvahiTimeout* refresh = nullptr;
  // What the receiver was last given. settled compares against it to suppress repeats, and
  // refreshed clears it once the addresses have expired.
  std::optional<ResolvedInstance> last_sent;
};

// The state of one browse call. It lives on the heap and does not move, since avahi's service
// browser and the instances point to it.
struct Session {
  Responder::Impl* impl = nullptr;
  AvahiSServiceBrowser* browser = nullptr;
  // Resetting this ends the receiver's stream and makes the session dead, while the avahi objects
  // stay until free_session.
  std::optional<Sender<ResolvedInstance>> events;
  std::map<std::string, std::unique_ptr<Instance>> instances;

  bool dead() const { return !events || events->receiver_gone(); }
};

}  // namespace responder_state

using responder_state::Instance;
using responder_state::Session;
using responder_state::Source;

// State shared by the callers and the loop's callbacks, guarded by the poll lock once the loop
// runs. avahi and the sessions hold its address, so it must not move.
struct Responder::Impl {
  AvahiThreadedPoll* poll = nullptr;
  // Tells the destructor whether there is a thread to stop; start can fail and destroy this object
  // before the loop runs.
  bool started = false;
  AvahiServer* server = nullptr;
  bool failed = false;  // the server gave up; browsing cannot start again
  AvahiSEntryGroup* group = nullptr;
  // The record now committed in group, filled in only after a successful commit, so it serves as
  // the basis for comparing the next publish.
  std::optional<ServiceRecord> published;
  std::list<std::unique_ptr<Session>> sessions;
  std::chrono::milliseconds settle{200};
  std::chrono::milliseconds refresh{30'000};

  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

  // Freeing the group withdraws its records with goodbye packets.
  void drop_group() {
    if (group) avahi_s_entry_group_free(group);
    group = nullptr;
    published.reset();
  }

  ~Impl() {
    // Once the loop thread has stopped nothing else touches avahi's objects.
    if (started) avahi_threaded_poll_stop(poll);
    // Order matters: sessions and the group belong to the server, and the server and the timers
    // use the poll, so the poll goes last.
    for (auto& session : sessions) free_session(*session);
    sessions.clear();
    if (group) avahi_s_entry_group_free(group);
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
  }

  // The collected addresses go together with the browsers that reported them, because no removal
  // events would arrive for them any more.
  void free_address_browsers(Instance& inst) {
    if (inst.a_browser) avahi_s_record_browser_free(inst.a_browser);
    if (inst.aaaa_browser) avahi_s_record_browser_free(inst.aaaa_browser);
    inst.a_browser = inst.aaaa_browser = nullptr;
    inst.addresses.clear();
  }

  // Releases the avahi side only; the caller erases the Instance afterwards. Clearing the pointers
  // makes a second call do nothing.
  void free_instance(Instance& inst) {
    if (inst.resolver) avahi_s_service_resolver_free(inst.resolver);
    inst.resolver = nullptr;
    free_address_browsers(inst);
    if (inst.settle) api()->timeout_free(inst.settle);
    if (inst.refresh) api()->timeout_free(inst.refresh);
    inst.settle = inst.refresh = nullptr;
  }

  void free_session(Session& session) {
    for (auto& [_, inst] : session.instances) free_instance(*inst);
    session.instances.clear();
    if (session.browser) avahi_s_service_browser_free(session.browser);
    session.browser = nullptr;
    // A receiver that still waits sees the end of its stream once it has taken the queued items.
    session.events.reset();
  }

  // Only from outside the loop's callbacks, with the lock held.
  void prune_dead_sessions() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if ((*it)->dead()) {
        free_session(**it);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Runs inside an avahi callback, so it only drops the senders and frees no avahi object. With
  // its sender gone a session is dead, later callbacks return early, and the next browse or the
  // destructor frees it.
  void end_all_streams() {
    failed = true;
    for (auto& session : sessions) session->events.reset();
  }
};

namespace {

using Impl = Responder::Impl;

void server_changed(AvahiServer*, AvahiServerState state, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  if (state == AVAHI_SERVER_FAILURE) impl->end_all_streams();
}

void group_changed(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState, void*) {
  // A collision withdraws the group's records; the next publish builds a new
  // group, as the state check there finds this one neither registering nor
  // established.
}

// Builds what a receiver gets from the instance's present state, or nothing before the first
// answer. Equal states must give equal results, because settled decides by comparison whether
// there is news.
std::optional<ResolvedInstance> snapshot(const Instance& inst) {
  if (!inst.resolved) return std::nullopt;
  ResolvedInstance out{inst.name, inst.txt, {}, inst.port};
  for (const auto& [address, sources] : inst.addresses)
    if (!sources.empty()) out.addresses.push_back(address);
  // A and AAAA answers arrive in whatever order the sockets deliver them, so
  // first-seen order would differ between browses of one host and make a
  // mere reordering look like a change; IPv4 first, then by value.
  std::sort(out.addresses.begin(), out.addresses.end());
  // The resolver's own answer stands in until the address browsers report.
  if (out.addresses.empty() && inst.resolver_address) out.addresses.push_back(*inst.resolver_address);
  return out;
}

// Starts the timer or, when it exists already, moves it to a new time. The handle is taken by
// reference so that the first call can store it in the Instance.
void arm(Instance& inst, AvahiTimeout*& timer, std::chrono::milliseconds after, AvahiTimeoutCallback fire) {
  const AvahiPoll* api = inst.session->impl->api();
  timeval when{};
  // avahi expects an absolute time, so this computes now plus the delay, without jitter.
  avahi_elapse_time(&when, static_cast<unsigned>(after.count()), 0);
  if (timer) api->timeout_update(timer, &when);
  else timer = api->timeout_new(api, &when, fire, &inst);
}

// A failed send means the receiver is gone; the session is freed on the
// next call from outside the loop.
void send(Instance& inst, ResolvedInstance now);

// Fires one refresh interval after the last send and sends the current state even when nothing has
// changed.
void refreshed(AvahiTimeout*, void* userdata) {
  auto* inst = static_cast<Instance*>(userdata);
  if (inst->session->dead()) return;
  // The browse drops an instance that is withdrawn or whose announcement
  // expires; an address list emptied by the browsers means the host's
  // records expired, as when a machine vanishes without a word.
  auto now = snapshot(*inst);
  // The address list itself is tested because snapshot can fall back to the resolver's address and
  // hide that the list is empty. This path does not rearm the timer; the next send through settled
  // does.
  if (!now || inst->addresses.empty()) {
    // Records that come back later are news, even if they read the same.
    inst->last_sent.reset();
    return;
  }
  send(*inst, std::move(*now));
}

// Callers must have checked dead() first, since the sender is dereferenced without a test.
void send(Instance& inst, ResolvedInstance now) {
  // Copied before the value is moved into the channel.
  inst.last_sent = now;
  inst.session->events->send(std::move(now));
  // Each send restarts the interval, so after a change is sent the next repeat is a full interval
  // away.
  arm(inst, inst.refresh, inst.session->impl->refresh, refreshed);
}

// Fires once the instance has been quiet for the settle time. A state equal to the last one sent
// is dropped here, which leaves repeats to the refresh timer.
void settled(AvahiTimeout*, void* userdata) {
  auto* inst = static_cast<Instance*>(userdata);
  if (inst->session->dead()) return;
  auto now = snapshot(*inst);
  if (!now || now == inst->last_sent) return;
  send(*inst, std::move(*now));
}

// Every call pushes the deadline back, so a burst of answers gives one result: with a settle time
// of 200 ms, changes at 0 and 150 ms lead to a single firing at about 350 ms.
void schedule(Instance& inst) { arm(inst, inst.settle, inst.session->impl->settle, settled); }

void address_record(AvahiSRecordBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    AvahiRecord* record, AvahiLookupResultFlags, void* userdata) {
  auto* inst = static_cast<Instance*>(userdata);
  // Events that do not concern a particular record arrive without one.
  if (inst->session->dead() || !record) return;
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  auto address = address_of(record);
  if (!address) return;
  Source source{interface, protocol};
  auto it = std::find_if(inst->addresses.begin(), inst->addresses.end(),
                         [&](const auto& entry) { return entry.first == *address; });
  if (event == AVAHI_BROWSER_NEW) {
    if (it == inst->addresses.end()) inst->addresses.push_back({*address, {source}});
    else it->second.insert(source);
  } else if (it != inst->addresses.end()) {
    it->second.erase(source);
    if (it->second.empty()) inst->addresses.erase(it);
  }
  // This also runs when only the set of sources changed; settled then finds an equal snapshot and
  // sends nothing.
  schedule(*inst);
}

void browse_host(Instance& inst) {
  Impl& impl = *inst.session->impl;
  // One browser per address type, stored through the slot pointer. If the A browser cannot be
  // created its slot stays null, and the next resolver answer tries again.
  for (auto [type, slot] : {std::pair{AVAHI_DNS_TYPE_A, &inst.a_browser}, std::pair{AVAHI_DNS_TYPE_AAAA, &inst.aaaa_browser}}) {
    AvahiKey* key = avahi_key_new(inst.host.c_str(), AVAHI_DNS_CLASS_IN, type);
    if (!key) continue;
    *slot = avahi_s_record_browser_new(impl.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key,
                                       AVAHI_LOOKUP_USE_MULTICAST, address_record, &inst);
    // The browser keeps its own reference to the key, so this one is released whether or not
    // creation succeeded.
    avahi_key_unref(key);
  }
}

void resolved(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
              const char*, const char* host_name, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
              AvahiLookupResultFlags, void* userdata) {
  auto* inst = static_cast<Instance*>(userdata);
  // A failed lookup leaves the values of an earlier answer untouched.
  if (inst->session->dead() || event != AVAHI_RESOLVER_FOUND || !host_name) return;
  inst->resolved = true;
  inst->port = port;
  // The list belongs to avahi and is valid only during the callback, so its strings are copied.
  inst->txt = txt_pairs(strings_of(txt));
  inst->resolver_address = address ? std::optional<IpAddress>(from_avahi(*address)) : std::nullopt;
  // With the same host the running browsers and their addresses are kept. A new host needs both
  // replaced, or addresses of the old one would be mixed into the result.
  if (inst->host != host_name || !inst->a_browser) {
    inst->session->impl->free_address_browsers(*inst);
    inst->host = host_name;
    browse_host(*inst);
  }
  schedule(*inst);
}

void browsed(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* session = static_cast<Session*>(userdata);
  if (session->dead() || !name || !type || !domain) return;
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  // Interface and protocol are left out of the key, so reports of one instance from several of
  // them meet in the same entry.
  std::string key = fmt::format("{}\n{}\n{}", name, type, domain);
  Source source{interface, protocol};
  auto it = session->instances.find(key);
  if (event == AVAHI_BROWSER_REMOVE) {
    // A node that leaves says nothing here; the fleet ages it out.
    if (it == session->instances.end()) return;
    it->second->seen_on.erase(source);
    if (it->second->seen_on.empty()) {
      // The avahi objects go before the entry is erased, as their callbacks would otherwise reach
      // a destroyed Instance. A pending settle timer is cancelled with them.
      session->impl->free_instance(*it->second);
      session->instances.erase(it);
    }
    return;
  }
  if (it != session->instances.end()) {
    // No second resolver is needed, because the first one was created for all interfaces and
    // protocols.
    it->second->seen_on.insert(source);
    return;
  }
  auto inst = std::make_unique<Instance>();
  inst->session = session;
  inst->name = name;
  inst->type = type;
  inst->domain = domain;
  inst->seen_on.insert(source);
  inst->resolver = avahi_s_service_resolver_new(session->impl->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name, type,
                                                domain, AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_USE_MULTICAST, resolved,
                                                inst.get());
  // Moving the unique_ptr into the map does not move the Instance, so the pointer given to the
  // resolver stays valid.
  session->instances.emplace(std::move(key), std::move(inst));
}

}  // namespace

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete and unique_ptr can delete it.
Responder::~Responder() = default;

Result<std::unique_ptr<Responder>> Responder::start(const ResponderOptions& options) {
  // avahi's log function is one setting for the whole process, so it is installed once however
  // many responders are started.
  static std::once_flag quiet;
  std::call_once(quiet, [] { avahi_set_log_function(discard_log); });

  // Early returns below destroy this object, and its destructor frees whatever has been created by
  // then.
  auto impl = std::make_unique<Impl>();
  impl->settle = options.settle;
  impl->refresh = options.refresh;
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return fail("could not create the mDNS event loop");

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 1;
  // The server adds no host records of its own, so what is announced comes from the groups that
  // publish fills.
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.add_service_cookie = 0;
  // Leaves port 5353 shareable with a system responder or any other stack.
  config.disallow_other_stacks = 0;
  int error = 0;
  impl->server = avahi_server_new(impl->api(), &config, server_changed, impl.get(), &error);
  // The server works on its own copy of the configuration, so this one is freed before the check,
  // on success and failure alike.
  avahi_server_config_free(&config);
  if (!impl->server) return fail(avahi_error(error));

  // The loop starts last. Until then no other thread touches the server, which is why start takes
  // no lock.
  if (avahi_threaded_poll_start(impl->poll) < 0) return fail("could not start the mDNS event loop thread");
  impl->started = true;
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

// There are three cases: an identical live record needs nothing, one that differs only in TXT is
// updated in place, and anything else is registered anew.
Status Responder::publish(const ServiceRecord& record) {
  Impl& impl = *impl_;
  PollLock lock(impl.poll);
  const auto [type, domain] = split_service_type(kServiceType);
  const std::string host = without_trailing_dot(record.host);

  if (impl.group && impl.published && impl.published->instance == record.instance &&
      impl.published->host == record.host && impl.published->addresses == record.addresses &&
      impl.published->port == record.port) {
    // A matching record is reusable only while its group is still registering or established;
    // after a collision or failure the code goes on to a new group.
    AvahiEntryGroupState state = avahi_s_entry_group_get_state(impl.group);
    if (state == AVAHI_ENTRY_GROUP_REGISTERING || state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      if (impl.published->txt == record.txt) return {};
      AvahiStringList* txt = string_list(record.txt);
      int rc = avahi_server_update_service_txt_strlst(impl.server, impl.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AVAHI_PUBLISH_NO_COOKIE, record.instance.c_str(),
                                                      type.c_str(), domain.c_str(), txt);
      avahi_string_list_free(txt);
      if (rc < 0) return fail(avahi_error(rc));
      // Stored only after the update succeeded, so a failed one still differs from the stored
      // record and the next call tries again.
      impl.published->txt = record.txt;
      return {};
    }
  }

  // Anything else is a new registration, in a fresh group: avahi holds back
  // a group committed too often for a minute, during which a successful
  // advertise would publish nothing.
  impl.drop_group();
  impl.group = avahi_s_entry_group_new(impl.server, group_changed, &impl);
  if (!impl.group) return fail(avahi_error(avahi_server_errno(impl.server)));
  // Once a group exists, every failure must pass through here. Otherwise a half-filled group would
  // stay behind, although published is already empty.
  auto undo = [&](int rc) {
    impl.drop_group();
    return fail(avahi_error(rc));
  };
  AvahiStringList* txt = string_list(record.txt);
  int rc = avahi_server_add_service_strlst(impl.server, impl.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AVAHI_PUBLISH_NO_COOKIE, record.instance.c_str(), type.c_str(),
                                           domain.c_str(), host.c_str(), record.port, txt);
  avahi_string_list_free(txt);
  if (rc < 0) return undo(rc);
  // The server does not announce this host's addresses itself, so the host name that the service
  // points to gets its addresses here.
  for (const auto& address : record.addresses) {
    AvahiAddress a = to_avahi(address);
    // No reverse-lookup record: this host's own responder may already own
    // that name for the same address, and the two would collide.
    rc = avahi_server_add_address(impl.server, impl.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                  AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &a);
    if (rc < 0) return undo(rc);
  }
  // Nothing in the group is announced before the commit, so the service and its addresses go out
  // together.
  rc = avahi_s_entry_group_commit(impl.group);
  if (rc < 0) return undo(rc);
  impl.published = record;
  return {};
}

Status Responder::unpublish(std::string_view full_name) {
  Impl& impl = *impl_;
  PollLock lock(impl.poll);
  // A name that is not the one now published counts as already withdrawn, so repeated calls
  // succeed and cannot remove a newer record with another name.
  if (!impl.published || impl.published->full_name() != full_name) return {};
  impl.drop_group();
  return {};
}

Result<Receiver<ResolvedInstance>> Responder::browse(std::string_view service_type) {
  Impl& impl = *impl_;
  PollLock lock(impl.poll);
  // Receivers dropped since the last browse left their sessions behind; this is outside the
  // callbacks and under the lock, so they can be freed now.
  impl.prune_dead_sessions();
  if (impl.failed) return fail("the mDNS responder has stopped");
  const auto [type, domain] = split_service_type(service_type);
  auto [tx, rx] = channel<ResolvedInstance>();
  auto session = std::make_unique<Session>();
  session->impl = &impl;
  // The sender must be in place before the browser exists, because browsed ignores reports for a
  // session without one.
  session->events.emplace(std::move(tx));
  session->browser = avahi_s_service_browser_new(impl.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                                 domain.c_str(), AVAHI_LOOKUP_USE_MULTICAST, browsed, session.get());
  // Nothing needs undoing here: the session is not in the list yet and has no avahi objects, so
  // destroying it is enough.
  if (!session->browser) return fail(avahi_error(avahi_server_errno(impl.server)));
  impl.sessions.push_back(std::move(session));
  return std::move(rx);
}

// Splits each string at its first equals sign: "gpu=a=b" gives key "gpu" and value "a=b", and
// "flag" gives key "flag" with an empty value. Order and duplicate keys are kept, which
// Beacon::from_txt needs to pick the first pair of a key.
std::vector<TxtPair> txt_pairs(const std::vector<std::string>& strings) {
  std::vector<TxtPair> out;
  out.reserve(strings.size());
  for (const auto& s : strings) {
    std::size_t eq = s.find('=');
    std::string key = core::io::lossy_utf8(std::string_view(s).substr(0, eq));
    std::string value;
    if (eq != std::string::npos) {
      std::string_view raw = std::string_view(s).substr(eq + 1);
      // A value that is not valid UTF-8 is left empty instead of being repaired, while a key is
      // converted with lossy_utf8.
      if (core::io::is_utf8(raw)) value = std::string(raw);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace nimbrel::agent::discovery
