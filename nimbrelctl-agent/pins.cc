#include "nimbrelctl-agent/pins.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "nimbrelctl-agent/secrets.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/secretfile.h"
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

namespace {

// An exclusive flock on the store's lock file, released when dropped (also
// by the kernel when the process dies, so a crash never leaves it held).
// flock belongs to the open file, so two threads of one process exclude
// each other just as two processes do.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Nothing when the lock file's folder does not exist: then there is no
// store for anyone to change either.
Result<std::optional<FileLock>> lock_exclusive(const fs::path& path, std::chrono::milliseconds wait) {
  auto context = [&] { return fmt::format("locking {}", display(path)); };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = Error::from_errno(errno);
    if (e.kind() == ErrorKind::NotFound) return std::optional<FileLock>();
    return fail(std::move(e).context(context()));
  }
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
  if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::from_errno(errno, context()));

  // Wait in the kernel's queue rather than by polling: a poller wakes at
  // random moments and can lose to a process that relocks at once for far
  // longer than the wait, though nobody holds the lock that long. flock has
  // no time limit, so a thread of its own waits on a second descriptor of
  // the same open file (the lock belongs to the file, not the descriptor),
  // and undoes a lock that comes after the caller gave up.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int error = 0;
  };
  int waiter_fd = ::dup(fd);
  if (waiter_fd < 0) return fail(Error::from_errno(errno, context()));
  auto wait_state = std::make_shared<Wait>();
  try {
    std::thread([wait_state, waiter_fd] {
      int result;
      do result = ::flock(waiter_fd, LOCK_EX);
      while (result != 0 && errno == EINTR);
      const int error = result == 0 ? 0 : errno;
      std::lock_guard guard(wait_state->mutex);
      if (wait_state->abandoned && result == 0) ::flock(waiter_fd, LOCK_UN);
      ::close(waiter_fd);
      wait_state->finished = true;
      wait_state->error = error;
      wait_state->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(waiter_fd);
    return fail(Error(e.what()).context(context()));
  }
  std::unique_lock guard(wait_state->mutex);
  if (!wait_state->done.wait_for(guard, wait, [&] { return wait_state->finished; })) {
    wait_state->abandoned = true;
    return fail(Error(fmt::format("another process has held it for over {} ms; try again once that process "
                                  "has finished or been stopped",
                                  wait.count()),
                      ErrorKind::TimedOut)
                    .context(context()));
  }
  if (wait_state->error != 0) return fail(Error::from_errno(wait_state->error, context()));
  return std::optional<FileLock>(std::move(lock));
}

// Where the lock could not be made for want of a folder, nothing is written,
// even if the folder has appeared since: no write ever goes unlocked.
Error no_folder_for(const fs::path& lock) {
  return Error::from_errno(ENOENT, fmt::format("locking {}", display(lock)));
}

}  // namespace

PinStore::PinStore(const fs::path& state_dir, std::chrono::milliseconds lock_wait)
    : path_(state_dir / kFileName), lock_wait_(lock_wait) {}

fs::path PinStore::lock_path() const {
  fs::path lock = path_;
  lock += kLockSuffix;
  return lock;
}

Result<Pins> PinStore::load() const {
  auto meta = secrets::inspect(path_);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta) return Pins{};

  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  auto reading = [&] { return fmt::format("reading {}", display(path_)); };
  if (fd < 0) return fail(Error::from_errno(errno, reading()));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, reading()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::io::is_utf8(text))
    return fail(Error("stream did not contain valid UTF-8", ErrorKind::InvalidInput).context(reading()));

  auto pins = read_pins(text);
  if (!pins) return fail(json::to_error(pins.error()).context(fmt::format("parsing {}", display(path_))));
  return std::move(*pins);
}

Status PinStore::save_unlocked(const Pins& pins) const { return core::secretfile::write(path_, write_pins(pins)); }

Status PinStore::save(const Pins& pins) const {
  auto lock = lock_exclusive(lock_path(), lock_wait_);
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail(no_folder_for(lock_path()));
  return save_unlocked(pins);
}

Result<bool> PinStore::update(const Edit& edit) const {
  auto lock = lock_exclusive(lock_path(), lock_wait_);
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

std::string debug(const PinStore& store) {
  return json::DebugStruct("PinStore").field("path", json::debug_string(display(store.path()))).finish();
}

}  // namespace nimbrel::agent::pins
