#pragma once
// The machines this machine trusts, kept in `peers.json` in the state
// directory. Every load looks at the file again, so a pin that `peer remove`
// drops stops the agent's next handshake with that machine without any
// signal between the two processes. What is parsed is kept only while the
// file is the very one it came from (same inode, size and times): the agent
// checks pins at every handshake and request, and reading and parsing the
// file each time cost more than the rest of a connection's own work.
//
// The agent and the command line both change the file. Each change holds an
// exclusive lock on `peers.json.lock` beside it from the moment it reads the
// pins until its new file is in place, so two changes never start from the
// same old list and one never undoes the other. Reads take no lock: every
// write replaces the file in one rename, so a reader always sees a whole one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::agent::pins {

inline constexpr std::string_view kFileName = "peers.json";
inline constexpr std::string_view kLockSuffix = ".lock";
// A pin takes a few hundred bytes: a larger file is no pin store, and is
// refused before it is read, like anything but a regular file there.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// One trusted machine, its members in the order of the file's objects.
struct Pin {
  protocol::NodeId id;
  // The peer's Ed25519 public key in hexadecimal, as accepted at pairing;
  // kept as text and not checked again here.
  std::string public_key;
  protocol::DisplayName name;
  std::uint64_t paired_at = 0;  // seconds since the Unix epoch
  // The IP address (no port) the peer was last reached at.
  std::optional<std::string> last_address;
  // Whether the peer may send this machine control requests.
  bool controller = false;

  bool operator==(const Pin&) const = default;
};

// Pins by id, in the order of the ids' bytes (also their texts' order).
using Pins = std::map<protocol::NodeId, Pin>;

// peers.json's text for `pins`: a two-space pretty array in id order, null
// for a missing last address, no final line end, "[]" when empty.
std::string write_pins(const Pins& pins);

// Reads peers.json's text: an array of pins, each an object (members in any
// order, unknown ones skipped, a repeated one refused) or an array of four
// to six values in member order. Of two pins with one id the later wins.
protocol::json::Read<Pins> read_pins(std::string_view text);

struct LockWaiter;
struct LoadCache;

// A handle on one peers.json. Holds its paths and the one thread that waits
// for the lock on this process's behalf, which copies share; any number of
// copies may be used from any thread or process at once.
class PinStore {
 public:
  // How long a change waits for another process's change to finish. Changes
  // hold the lock for one read and one write of a small file; a lock held far
  // longer belongs to a stuck process, and waiting on it forever would stall
  // the caller with it.
  static constexpr std::chrono::milliseconds kLockWait{10'000};

  // The store of `state_dir` (`state_dir`/peers.json), which is read,
  // written and locked through `files`, which must outlive every copy.
  // Touches nothing on disk; the directory is made by whoever made the
  // state directory.
  PinStore(const core::io::FileSystem& files, const std::filesystem::path& state_dir,
           std::chrono::milliseconds lock_wait = kLockWait);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lock_path() const;

  // The pins on disk; none when there is no file. A file whose inode, size
  // and times are those of the last one read here gives that one's pins
  // without reading it, unless it changed so recently that a second change
  // within the file system's time granularity could hide behind the same
  // times: then it is read, and parsed again only if its text differs.
  // Copies of a store share what was read. "inspecting {path}" when
  // the file's metadata cannot be read for any reason but its absence,
  // "reading {path}" and "parsing {path}" over the causes.
  Result<Pins> load() const;

  // Replaces the file with exactly `pins`, under the lock.
  Status save(const Pins& pins) const;

  // The one way to change pins that were read first: under the lock, loads
  // the pins, lets `edit` change them, and writes them back when `edit`
  // returns true; false leaves the file untouched, and an error from `edit`
  // is returned without writing. Gives whether the file was written. `edit`
  // must not change the store itself: it would wait for its own lock.
  using Edit = std::function<Result<bool>(Pins&)>;
  Result<bool> update(const Edit& edit) const;

  // Inserts `pin`, replacing the whole pin that had its id.
  Status add(const Pin& pin) const;
  // Removes the pin with `id`; false (and nothing written) when none had it.
  Result<bool> remove(const protocol::NodeId& id) const;
  // Sets the pin's controller grant; false (and nothing written) when no pin
  // has `id`. The file is written even when the grant was already so.
  Result<bool> set_controller(const protocol::NodeId& id, bool controller) const;

  // What this store and its copies spend waiting for another process's
  // lock, so that a test can count it: the threads started so far to wait
  // in the kernel's queue (each holds one open file of the lock while it
  // waits), whether one waits now, and how many changes wait on it.
  struct LockWaits {
    std::uint64_t threads_started = 0;
    bool thread_waiting = false;
    int changes_waiting = 0;
  };
  LockWaits lock_waits() const;

 private:
  Status save_unlocked(const Pins& pins) const;

  const core::io::FileSystem* files_;
  std::filesystem::path path_;
  std::chrono::milliseconds lock_wait_;
  std::shared_ptr<LockWaiter> waiter_;
  std::shared_ptr<LoadCache> cache_;
};

// `PinStore { path: "/home/u/.config/nimbrelctl/peers.json" }`.
std::string debug(const PinStore& store);

}  // namespace nimbrel::agent::pins
