/*
 * Gives tests temporary directories, file and descriptor checks, and programs run with a changed
 * environment. run_program and BackgroundProgram prepare a child alike: child_environment merges
 * the variables, on_child_path resolves the program against the merged PATH, and pointers builds
 * the arrays posix_spawn takes. run_program then drains both output pipes before it reaps the
 * child, while BackgroundProgram keeps the pid until kill.
 */
#include "tests/support/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nimbrel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "nimbrel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so templ must be writable and holds the real name
  // afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The mode is widened before the iterator's next increment tries to enter the folder. Symlinks
    // are passed over because permissions follows them and would change a target that may lie
    // outside this directory.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& text) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

const core::io::FileSystem& real_files() {
  static const core::io::StdFileSystem files;
  return files;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t descriptors_on(const fs::path& file) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A descriptor closed meanwhile, or one of no file, is simply not it.
    std::error_code unlike;
    // equivalent follows the /proc link to the open file, so the name it was opened under does not
    // matter; on an error it returns false.
    if (fs::equivalent(it->path(), file, unlike)) ++n;
  }
  return n;
}

pid_t ended_process() {
  const pid_t child = ::fork();
  // _Exit skips the exit handlers and stdio flushing, which in a forked child would write the
  // parent's buffered output a second time.
  if (child == 0) std::_Exit(0);
  if (child < 0) throw std::runtime_error("fork failed");
  // Until it is reaped the child is a zombie whose id still exists, so a wait interrupted by a
  // signal is started again.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[1024];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
  // Reading ran to the end of the file, so later writes to f append.
  return out;
}

fs::path source_dir() { return NIMBREL_SOURCE_DIR; }
fs::path nimbrelctl_bin() { return NIMBRELCTL_BIN; }

namespace {

// This process's variables changed by `env` (nullopt removes one), as
// "NAME=value" entries.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& env) {
  // Keyed by name so that a change replaces the inherited entry. With A=0, B=2 and C=3 inherited,
  // {A: "1", B: nullopt} leaves A=1 and C=3.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first '=' separates, so "A=b=c" is A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  return envs;
}

// `prog` looked up on the PATH among `envs`, the child's own.
std::string on_child_path(std::string prog, const std::vector<std::string>& envs) {
  if (prog.find('/') != std::string::npos) return prog;
  // Searched only when envs has no PATH entry, for instance because the caller removed it.
  std::string path = "/usr/bin:/bin";
  for (const auto& kv : envs)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    // An empty element stands for the current directory: "/a::/b" tries /a, then ".", then /b.
    fs::path cand = fs::path(dir.empty() ? "." : dir) / prog;
    if (access(cand.c_str(), X_OK) == 0) return cand.string();
  }
  // posix_spawn does no PATH search of its own, so a bare name is taken relative to the working
  // directory and normally fails to start.
  return prog;
}

// The result points into texts, which must outlive it and stay unchanged until the spawn is done.
// The closing null marks the end of the array for the child.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Run run_program(const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::optional<fs::path>& cwd) {
  std::vector<std::string> envs = child_environment(env);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp = pointers(envs), args = pointers(argv_copy);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a stray write end
  // would hold off end of file. The copies dup2 makes as 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  // Look the program up on the PATH the child will see.
  const std::string prog = on_child_path(argv.at(0), envs);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Our own write ends must go, or the reads below would never reach end of file.
  close(out[1]);
  close(err[1]);
  Run r;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    // The status a shell gives for a command it cannot find; err here is our text, not the
    // program's.
    r.status = 127;
    r.err = "spawn failed";
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // Both pipes are drained together, since a child blocked on a full stderr would never finish its
  // stdout. The loop ends when the last holder of each write end closes it, so a grandchild that
  // inherited the output delays the return.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe can stay in the array.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> envs = child_environment(env);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp = pointers(envs), args = pointers(argv_copy);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string prog = on_child_path(argv.at(0), envs);
  // pid_ is reset because its content is unspecified after a failed spawn.
  if (posix_spawn(&pid_, prog.c_str(), &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) throw std::runtime_error("spawn failed: " + prog);
}

BackgroundProgram::~BackgroundProgram() { kill(); }

void BackgroundProgram::kill() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Once reaped, the id may be given to another process; -1 turns a later call, such as the
  // destructor's after an explicit kill, into a no-op.
  pid_ = -1;
}

core::Environment environment(const std::map<std::string, std::optional<std::string>>& vars) {
  core::Environment env;
  for (const auto& [name, value] : vars)
    if (value) env.set(name, *value);
  return env;
}

Run run_nimbrelctl(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv{nimbrelctl_bin().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}

}  // namespace nimbrel::testing
