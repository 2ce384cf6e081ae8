#include "nimbrelctl-agent/pins.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "nimbrelctl-agent/secret_io.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/lock.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {

template <>
struct Schema<agent::pins::Pin> {
  using V = agent::pins::Pin;
  static constexpr std::string_view name = "Pin";
  // The last two may be missing from an object and from a four- or
  // five-value array alike: files written before they existed still load.
  static constexpr std::tuple fields{field<&V::id, NodeIdC>("id"),
                                     field<&V::public_key, Text>("public_key"),
                                     field<&V::name, Via<DisplayName, &read_display_name>>("name"),
                                     field<&V::paired_at, U64>("paired_at"),
                                     field<&V::last_address, Opt<Text>, Presence::Defaulted>("last_address"),
                                     field<&V::controller, Bool, Presence::Defaulted>("controller")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::agent::pins {
namespace fs = std::filesystem;
namespace json = protocol::json;
using core::io::display;
using PinC = protocol::json::codec::Record<Pin>;

std::string write_pins(const Pins& pins) {
  json::Value list = json::Value::array();
  for (const auto& [id, pin] : pins) list.push(PinC::write(pin));
  return json::write_pretty(list);
}

json::Read<Pins> read_pins(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return json::refuse(std::move(value.error()));
  auto list = json::read_list<Pin>(*value, &PinC::read);
  if (!list) return json::refuse(std::move(list.error()));
  Pins pins;
  for (Pin& pin : *list) {
    protocol::NodeId id = pin.id;
    pins.insert_or_assign(id, std::move(pin));
  }
  return pins;
}

// An exclusive flock on the store's lock file: the open file that holds it
// (io/lock.h), released when dropped.
using FileLock = core::io::Fd;

// flock has no time limit, so a thread of its own waits in the kernel's
// queue, rather than a poller that wakes at random moments and can lose to a
// process that relocks at once for far longer than the wait. A caller that
// gives up leaves that thread waiting, and the next caller waits on the same
// thread instead of adding one: however long another process holds the
// lock, this store keeps at most one thread and one extra descriptor on it.
// A lock that comes when nobody waits any more is undone at once.
struct LockWaiter : std::enable_shared_from_this<LockWaiter> {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;  // a thread is blocked in flock
  FileLock granted;      // the open file it got the lock on, not yet taken
  std::optional<Error> error;  // why the last thread's flock failed
  int callers = 0;       // callers waiting now
  std::uint64_t started = 0;  // threads ever started
  std::uint64_t ended = 0;  // threads that have finished

  // Whether a caller of this store already waits for the lock. A newcomer
  // then queues behind it instead of trying the lock itself: a thread that
  // relocks in a tight loop would otherwise win every race against the
  // waiter thread, which must first be woken, and starve those who wait.
  bool queued() {
    std::lock_guard guard(mutex);
    return callers > 0;
  }

  // The open file that holds the lock within `wait`, for a caller whose own
  // attempt would block.
  Result<FileLock> wait_for_lock(const core::io::FileSystem& files, const fs::path& lock_file,
                                 std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock guard(mutex);
    const std::uint64_t ended_before = ended;
    ++callers;
    struct Leave {
      int& callers;
      ~Leave() { --callers; }
    } leave{callers};
    for (;;) {
      if (granted) return std::move(granted);
      if (!waiting) {
        // A failure of a thread that ended before this caller came is not
        // this caller's: it starts a new one.
        if (ended != ended_before && error) return fail(Error(*error));
        if (Status started = start(files, lock_file); !started) return fail(std::move(started.error()));
      }
      if (changed.wait_until(guard, deadline) == std::cv_status::timeout && !granted && waiting)
        return fail(Error(fmt::format("another process has held it for over {} ms; try again once that process "
                                      "has finished or been stopped",
                                      wait.count()),
                          ErrorKind::TimedOut));
    }
  }

 private:
  // With the mutex held.
  // The thread waits on an open file of its own. A lock belongs to the open
  // file, so a copy of a caller's descriptor would share it with that caller:
  // a lock granted to one caller would then count as held by another caller
  // still waiting on the same file, and both would write at once.
  Status start(const core::io::FileSystem& files, const fs::path& lock_file) {
    auto opened = files.open_lock_file(lock_file, false);
    if (!opened) return fail(std::move(opened.error()));
    try {
      std::thread([self = shared_from_this(), file = std::move(*opened)]() mutable { self->run(std::move(file)); })
          .detach();
    } catch (const std::system_error& e) {
      return fail(Error(e.what()));
    }
    waiting = true;
    ++started;
    error.reset();
    return {};
  }

  // A lock nobody waits for any more is undone by closing its file.
  void run(FileLock file) {
    Status locked = core::io::lock(file);
    std::lock_guard guard(mutex);
    waiting = false;
    ++ended;
    if (locked && callers > 0) {
      granted = std::move(file);
    } else {
      file.reset();
      if (!locked) error = std::move(locked.error());
    }
    changed.notify_all();
  }
};

namespace {

// Nothing when the lock file's folder does not exist: then there is no
// store for anyone to change either.
Result<std::optional<FileLock>> lock_exclusive(const core::io::FileSystem& files, const fs::path& path,
                                               std::chrono::milliseconds wait, LockWaiter& waiter) {
  auto context = [&] { return fmt::format("locking {}", display(path)); };
  auto lock = files.open_lock_file(path, true);
  if (!lock) {
    if (lock.error().kind() == ErrorKind::NotFound) return std::optional<FileLock>();
    return fail(std::move(lock.error()).context(context()));
  }
  if (!waiter.queued()) {
    auto got = core::io::try_lock(*lock);
    if (!got) return fail(std::move(got.error()).context(context()));
    if (*got) return std::optional<FileLock>(std::move(*lock));
  }
  auto granted = waiter.wait_for_lock(files, path, wait);
  if (!granted) return fail(std::move(granted.error()).context(context()));
  // The lock is held through the waiter's own open file now; this caller's
  // is no longer needed.
  return std::optional<FileLock>(std::move(*granted));
}

// Where the lock could not be made for want of a folder, nothing is written,
// even if the folder has appeared since: no write ever goes unlocked.
Error no_folder_for(const fs::path& lock) {
  return Error::from_errno(ENOENT, fmt::format("locking {}", display(lock)));
}

}  // namespace

// The last file read and what it held. A write replaces the file by a
// rename, so a changed file is a new inode; the size and both times stand
// in for the rare inode number reused at once.
struct LoadCache {
  struct Seen {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const Seen& o) const {
      auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
      return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
             same(changed, o.changed);
    }
  };
  // A file changed less than this long before it was looked at may change
  // again within the same timestamp tick (a jiffy or a file system's own
  // coarser one) and look the same afterwards: its times prove nothing yet.
  static constexpr std::chrono::seconds kSettle{1};

  std::mutex mutex;
  std::optional<Seen> seen;  // set only once the file had settled
  std::string text;
  Pins pins;

  static Seen of(const struct stat& st) {
    return Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  static bool settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto newest = std::max(std::chrono::seconds(st.st_mtim.tv_sec), std::chrono::seconds(st.st_ctim.tv_sec));
    // Whole seconds, rounded against the file: one more second of margin.
    return std::chrono::seconds(now.tv_sec) - newest > kSettle;
  }
};

PinStore::PinStore(const core::io::FileSystem& files, const fs::path& state_dir, std::chrono::milliseconds lock_wait)
    : files_(&files),
      path_(state_dir / kFileName),
      lock_wait_(lock_wait),
      waiter_(std::make_shared<LockWaiter>()),
      cache_(std::make_shared<LoadCache>()) {}

fs::path PinStore::lock_path() const {
  fs::path lock = path_;
  lock += kLockSuffix;
  return lock;
}

Result<Pins> PinStore::load() const {
  auto meta = secret_io::inspect(path_);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta) return Pins{};
  const LoadCache::Seen seen = LoadCache::of(**meta);
  {
    std::lock_guard guard(cache_->mutex);
    if (cache_->seen == seen) return cache_->pins;
  }

  auto text = files_->read_kept(path_, kMaxFileBytes, core::io::Links::Follow);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", display(path_))));
  // The file's times are those it had before this read: a change since
  // then is a new inode and misses next time.
  const bool settled = LoadCache::settled(**meta);
  {
    std::lock_guard guard(cache_->mutex);
    if (!cache_->text.empty() && cache_->text == *text) {
      if (settled) cache_->seen = seen;
      return cache_->pins;
    }
  }

  auto pins = read_pins(*text);
  if (!pins) return fail(json::to_error(pins.error()).context(fmt::format("parsing {}", display(path_))));
  std::lock_guard guard(cache_->mutex);
  cache_->seen = settled ? std::optional(seen) : std::nullopt;
  cache_->text = std::move(*text);
  cache_->pins = *pins;
  return std::move(*pins);
}

// A link in the file's place keeps pointing where it did, as it always has.
Status PinStore::save_unlocked(const Pins& pins) const {
  return files_->write_kept(path_, write_pins(pins), core::io::Links::Follow);
}

Status PinStore::save(const Pins& pins) const {
  auto lock = lock_exclusive(*files_, lock_path(), lock_wait_, *waiter_);
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail(no_folder_for(lock_path()));
  return save_unlocked(pins);
}

Result<bool> PinStore::update(const Edit& edit) const {
  auto lock = lock_exclusive(*files_, lock_path(), lock_wait_, *waiter_);
  if (!lock) return fail(std::move(lock.error()));
  auto pins = load();
  if (!pins) return fail(std::move(pins.error()));
  auto changed = edit(*pins);
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) return false;
  if (!*lock) return fail(no_folder_for(lock_path()));
  if (Status saved = save_unlocked(*pins); !saved) return fail(std::move(saved.error()));
  return true;
}

Status PinStore::add(const Pin& pin) const {
  auto wrote = update([&](Pins& pins) -> Result<bool> {
    pins.insert_or_assign(pin.id, pin);
    return true;
  });
  if (!wrote) return fail(std::move(wrote.error()));
  return {};
}

Result<bool> PinStore::remove(const protocol::NodeId& id) const {
  return update([&](Pins& pins) -> Result<bool> { return pins.erase(id) > 0; });
}

Result<bool> PinStore::set_controller(const protocol::NodeId& id, bool controller) const {
  return update([&](Pins& pins) -> Result<bool> {
    auto it = pins.find(id);
    if (it == pins.end()) return false;
    it->second.controller = controller;
    return true;
  });
}

PinStore::LockWaits PinStore::lock_waits() const {
  std::lock_guard guard(waiter_->mutex);
  return LockWaits{.threads_started = waiter_->started,
                   .thread_waiting = waiter_->waiting,
                   .changes_waiting = waiter_->callers};
}

std::string debug(const PinStore& store) {
  return json::DebugStruct("PinStore").field("path", json::debug_string(display(store.path()))).finish();
}

}  // namespace nimbrel::agent::pins
