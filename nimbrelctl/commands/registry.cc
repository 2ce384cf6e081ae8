#include "nimbrelctl/commands/registry.h"

#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/redacted_url.h"
#include "nimbrelctl-core/registry_cache.h"
#include "nimbrelctl-protocol/version.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

namespace fs = std::filesystem;

namespace {

// One value of an entry text, double-quoted, so that whatever was typed
// (a " #", a line feed and another key) stays that one value.
std::string yaml_quoted(std::string_view value) {
  YAML::Emitter out;
  out << YAML::DoubleQuoted << std::string(value);
  return out.c_str();
}

std::string joined(const std::vector<std::string>& argv) { return fmt::format("{}", fmt::join(argv, " ")); }

// A registry's URL as printed: without its credentials, and as text a
// terminal only shows.
std::string shown_url(std::string_view url) { return core::io::printable(core::redacted_url(url)); }

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What git wrote while it worked with `url`, as it may be printed: the
// URL's credentials hidden wherever git or the server quote them, and
// every character a terminal would act on escaped. Line feeds stay.
std::string git_text(std::string_view text, std::string_view url) {
  return core::io::printable(core::redacted_text(text, url), "\n");
}

// git's output on its way to the terminal, line by line. A server's
// `remote:` lines are its author's text, and git quotes the registry's URL
// with its credentials; each line goes out as git_text makes it, with the
// staging directory named as the clone it becomes. A carriage return is
// escaped too: git shows no progress on a pipe, so one comes from the
// server, and would let the rest of its line overwrite the start.
class GitRelay {
 public:
  GitRelay(const core::Context& ctx, std::string_view url, const fs::path& staging, const fs::path& clone)
      : ctx_(ctx), url_(url), staging_(staging.native()), clone_(clone.native()) {}

  core::io::Relay relay() {
    return [this](core::io::OutputStream stream, std::string_view piece) { take(stream, piece); };
  }

  // Shows what is held once the child has ended.
  void finish() {
    for (auto stream : {core::io::OutputStream::Out, core::io::OutputStream::Err}) show(stream);
  }

 private:
  // A piece that ends no line (one cut at the relay's limit, or the end of
  // the stream) is held until its line ends, so that a credential is never
  // cut in two before it is hidden; up to a bound no line of git's reaches.
  static constexpr std::size_t kHeldLimit = 64 * 1024;

  void take(core::io::OutputStream stream, std::string_view piece) {
    std::string& held = held_[stream == core::io::OutputStream::Out ? 0 : 1];
    held += piece;
    if (held.ends_with('\n') || held.ends_with('\r') || held.size() >= kHeldLimit) show(stream);
  }

  void show(core::io::OutputStream stream) {
    std::string& held = held_[stream == core::io::OutputStream::Out ? 0 : 1];
    if (held.empty()) return;
    write_out(stream == core::io::OutputStream::Out ? ctx_.out : ctx_.err,
              git_text(replaced_all(std::move(held), staging_, clone_), url_));
    held.clear();
  }

  const core::Context& ctx_;
  std::string_view url_;
  std::string staging_, clone_;
  std::string held_[2];
};

// What `registry add` finds where the clone is to go.
enum class Occupant {
  None,        // nothing, an empty directory, or something that is not a directory
  Unfinished,  // a repository whose HEAD has no commit: what an interrupted clone leaves
  Clone,       // a repository with a commit
  Other,       // files that git does not take for a repository of their own
};

Result<Occupant> occupant(const core::io::ProcessRunner& runner, const fs::path& clone) {
  std::error_code ec;
  if (!fs::is_directory(clone, ec) || fs::is_empty(clone, ec) || ec) return Occupant::None;
  // --git-dir keeps git from answering for a repository above the clone.
  // With --verify --quiet, 1 means a repository without that commit; git's
  // other failures (not a repository, one it will not trust) are 128.
  auto head = runner.run(
      core::git_command({"-C", clone.string(), "--git-dir=.git", "rev-parse", "--verify", "--quiet", "HEAD^{commit}"}));
  if (!head) return fail(std::move(head.error()));
  if (head->code == 0) return Occupant::Clone;
  return head->code == 1 ? Occupant::Unfinished : Occupant::Other;
}

// Clones `url` beside `clone` under a name no registry can have, and moves
// it into place only once git has succeeded, so that a failed or killed
// clone never leaves a directory that a later add would take for a clone.
// An unfinished clone in the way is replaced.
Status clone_into_place(const core::Context& ctx, const std::string& url, const fs::path& clone, bool replace) {
  const fs::path staging = core::staging_clone_path(clone, ::getpid());
  std::error_code ignored;
  // One of this name can only be left by a killed run that had our process id.
  fs::remove_all(staging, ignored);
  // git would make the clone's directory and those above it under the
  // umask; made here they are this user's alone, and git clones into an
  // empty one.
  if (Status made = ctx.files.create_dir_all(staging); !made) return fail(std::move(made.error()));
  write_out(ctx.out, fmt::format("cloning {} ...\n", shown_url(url)));
  GitRelay relay(ctx, url, staging, clone);
  auto code = ctx.runner.run_relayed(core::git_clone_argv(url, staging), relay.relay());
  relay.finish();
  if (!code || *code != 0) fs::remove_all(staging, ignored);
  if (!code) return fail(std::move(code.error()));
  if (*code != 0) return fail(fmt::format("`git clone` failed with status {}; registry not added", *code));
  std::error_code ec;
  if (replace) fs::remove_all(clone, ec);
  if (!ec) fs::rename(staging, clone, ec);
  if (ec) {
    fs::remove_all(staging, ignored);
    return fail(Error::from_errno(ec.value(), fmt::format("placing the new clone at {}", clone.string())));
  }
  return {};
}

// How many recipes a registry just added offers. A repository that keeps its
// recipes elsewhere than the subpath is added all the same and would only
// ever list none, so that case says where recipes are looked for and how
// to point there.
void report_recipes_found(const core::Context& ctx, const core::RemoteRegistry& added) {
  const std::shared_ptr<const core::io::FileSystem> borrowed(std::shared_ptr<const void>(), &ctx.files);
  const std::size_t count = added.with_fs(borrowed).recipe_names().size();
  const std::string_view subpath = trim(added.subpath);
  const std::string where = subpath.empty() || subpath == "." || subpath == "./"
                                ? std::string("at the top level of its clone")
                                : fmt::format("in its `{}` folder", core::io::printable(subpath));
  if (count > 0) {
    write_out(ctx.out, fmt::format("found {} recipe{} {}\n", count, count == 1 ? "" : "s", where));
    return;
  }
  std::error_code ec;
  const bool folder = fs::is_directory(added.path / added.subpath, ec);
  const std::string none =
      folder ? fmt::format("has no recipes {}. A registry holds each recipe there as a file NAME.yaml", where)
             : fmt::format("has no folder `{}` in its clone, so it offers no recipes. A registry holds each recipe in "
                           "that folder as a file NAME.yaml",
                           core::io::printable(added.subpath));
  write_out(ctx.err,
            fmt::format("warning: `{}` {}, NAME being the recipe's name (a-z, 0-9, `.` and `-`). If this repository "
                        "keeps its recipes in another folder, remove it with `nimbrelctl registry remove {}` and add "
                        "it again with `--subpath FOLDER` (`--subpath .` for the top level).\n",
                        added.name, none, added.name));
}

// The registry cache's lock, for a command that changes a clone or the
// registries file: refused at once while another command holds it. An
// update may fetch for minutes; a second command that sat silent behind it
// would look hung, and one behind a git that hangs would hang too. Once it
// is held, what killed commands left is removed: the clones of adds, and
// the temporary files of registries.yaml that a killed save leaves in the
// state directory (those of a writer that still runs stay).
Result<core::io::Fd> hold_registry_cache(const core::Context& ctx, const fs::path& root) {
  auto lock = core::try_lock_registry_cache(ctx.files, root);
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail(core::registry_cache_busy(root));
  core::remove_abandoned_staging(root);
  if (auto dir = ctx.state_dir()) (void)core::io::remove_abandoned_temporaries(*dir);
  return std::move(**lock);
}

// The same for a command that only reads: it tidies when nobody else holds
// the lock, and never waits, fails or creates the cache for it.
void tidy_registry_cache(const core::Context& ctx) {
  auto root = core::registry_cache_root(ctx.env);
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return;
  if (auto lock = core::try_lock_registry_cache(ctx.files, *root); lock && *lock) {
    core::remove_abandoned_staging(*root);
    if (auto dir = ctx.state_dir()) (void)core::io::remove_abandoned_temporaries(*dir);
  }
}

// Runs the update vectors in `clone`; git's locks a killed run left are
// removed first, and said. Only the reset changes the clone's files, so
// the clone is marked as unfinished from just before the reset until it
// has succeeded: a fetch that fails leaves the recipes as they were.
Status update_clone(const core::Context& ctx, const core::RemoteRegistry& r) {
  auto stale = core::remove_stale_git_locks(ctx.files, r.path);
  if (!stale) return fail(std::move(stale.error()));
  for (const fs::path& lock : *stale)
    write_out(ctx.out, fmt::format("removed the stale git lock {}, left by a git run that was interrupted\n",
                                   core::io::printable(lock.native())));
  write_out(ctx.out, fmt::format("updating {} ... ", core::io::printable(r.name)));
  // The progress line is finished before the error is shown, so the
  // error never lands on the end of "updating NAME ... ".
  auto failed = [&](Error e) {
    write_out(ctx.out, "failed\n");
    return fail(std::move(e));
  };
  auto git = [&](const std::vector<std::string>& argv) -> Status {
    auto out = ctx.runner.run(argv);
    if (!out) return fail(std::move(out.error()));
    if (out->code != 0)
      return fail(fmt::format("`{}` failed: {}", joined(argv), git_text(trim(out->stderr), r.url)));
    return {};
  };
  const auto& [fetch, reset] = core::git_update_argv(r.path);
  if (Status fetched = git(fetch); !fetched) return failed(std::move(fetched.error()));
  if (Status marked = core::mark_update_started(ctx.files, r.path); !marked) return failed(std::move(marked.error()));
  if (Status done = git(reset); !done) return failed(std::move(done.error()));
  if (Status ended = core::mark_update_finished(ctx.files, r.path); !ended) return failed(std::move(ended.error()));
  write_out(ctx.out, "done\n");
  return {};
}

}  // namespace

Result<std::pair<core::RemoteStore, fs::path>> open_remote_store(const core::Context& ctx) {
  auto dir = ctx.state_dir();
  if (!dir) return fail(std::move(dir.error()));
  fs::path path = *dir / "registries.yaml";
  auto store = core::RemoteStore::load(ctx.files, path);
  if (!store) return fail(std::move(store.error()));
  return std::pair{std::move(*store), std::move(path)};
}

std::string normalize_git_url(std::string_view url) {
  std::string_view u = trim(url);
  while (true) {
    if (u.ends_with('/')) {
      u.remove_suffix(1);
    } else if (u.ends_with(".git")) {
      u.remove_suffix(4);
    } else {
      break;
    }
  }
  return std::string(u);
}

std::string registry_list_text(const core::RemoteStore& store) {
  std::string out = table_line({{"NAME", 12}, {"KIND", 8}}, "SOURCE");
  out += table_line({{"nimbrel", 12}, {"builtin", 8}}, fmt::format("compiled into nimbrelctl {}", kVersion));
  for (const auto& r : store.registries)
    out += table_line({{core::io::printable(r.name), 12}, {"remote", 8}}, shown_url(r.url));
  if (store.registries.empty()) {
    out +=
        "\nNo remote registries configured. Recipes ship inside nimbrelctl, so a fresh\n"
        "install needs no network access at all.\n";
  } else {
    out +=
        "\nRemote registries supply recipe data only. They cannot cause a command to run:\n"
        "recipes carrying executable-content keys are refused wherever they come from.\n";
  }
  return out;
}

Status registry_list(const core::Context& ctx) {
  auto store = open_remote_store(ctx);
  if (!store) return fail(std::move(store.error()));
  tidy_registry_cache(ctx);
  std::string out = registry_list_text(store->first);
  std::string notes;
  for (const auto& r : store->first.registries)
    if (core::update_unfinished(ctx.files, r.path))
      notes += fmt::format("warning: {}\n", core::unfinished_update_note(r.name));
  if (!notes.empty()) out += "\n" + notes;
  write_out(ctx.out, out);
  return {};
}

Status registry_add(const core::Context& ctx, const RegistryAddArgs& args) {
  auto root = core::registry_cache_root(ctx.env);
  if (!root) return fail(std::move(root.error()));
  // Held until the new entry is saved: the registries file is read and
  // written under it too, so two adds cannot drop each other's entry.
  auto held = hold_registry_cache(ctx, *root);
  if (!held) return fail(std::move(held.error()));
  auto opened = open_remote_store(ctx);
  if (!opened) return fail(std::move(opened.error()));
  auto& [store, file] = *opened;
  const fs::path clone = *root / args.name;
  auto entry = core::RemoteRegistry::read_entry(fmt::format("name: {}\nurl: {}\nsubpath: {}\npath: {}\n",
                                                            yaml_quoted(args.name), yaml_quoted(args.url),
                                                            yaml_quoted(args.subpath), yaml_quoted(clone.string())));
  if (!entry) return fail(std::move(entry.error()));
  if (auto added = store.add(std::move(*entry)); !added) return fail(std::move(added.error()));

  auto found = occupant(ctx.runner, clone);
  if (!found) return fail(std::move(found.error()));
  const bool cloning = *found == Occupant::None || *found == Occupant::Unfinished;
  if (cloning) {
    if (auto cloned = clone_into_place(ctx, args.url, clone, *found == Occupant::Unfinished); !cloned)
      return fail(std::move(cloned.error()));
  } else {
    std::string existing = "something that is not a git checkout";
    if (*found == Occupant::Clone) {
      auto out = ctx.runner.run(core::git_command({"-C", clone.string(), "remote", "get-url", "origin"}));
      if (out && out->code == 0 && !trim(out->stdout).empty()) existing = std::string(trim(out->stdout));
    }
    if (normalize_git_url(existing) != normalize_git_url(args.url))
      return fail(fmt::format(
          "{} already holds a clone of {}, not {}.\nDelete that directory or choose another registry name; "
          "nimbrelctl will not replace a checkout it did not make in this run.",
          clone.string(), shown_url(existing), shown_url(args.url)));
    write_out(ctx.out, fmt::format("reusing the clone already at {} \u2014 run `nimbrelctl registry update {}` to "
                                  "refresh it\n",
                                  clone.string(), args.name));
  }

  if (auto saved = store.save(ctx.files, file); !saved) {
    // A clone this run made goes with the add that failed; one it found
    // stays where it was.
    std::error_code ignored;
    if (cloning) fs::remove_all(clone, ignored);
    return fail(std::move(saved.error()));
  }
  write_out(ctx.out, fmt::format("added `{}`\n", args.name));
  report_recipes_found(ctx, store.registries.back());
  write_out(ctx.out, fmt::format("note: recipes from `{}` are never trusted. nimbrelctl will refuse any that carry\n"
                                "executable-content keys, exactly as it does for built-in recipes.\n",
                                args.name));
  return {};
}

Status registry_remove(const core::Context& ctx, const RegistryRemoveArgs& args) {
  // Without a cache base there is no cache, so no clone for another
  // command to be working on.
  std::optional<core::io::Fd> held;
  if (auto root = core::registry_cache_root(ctx.env)) {
    auto lock = hold_registry_cache(ctx, *root);
    if (!lock) return fail(std::move(lock.error()));
    held = std::move(*lock);
  }
  auto opened = open_remote_store(ctx);
  if (!opened) return fail(std::move(opened.error()));
  auto& [store, file] = *opened;
  // The clone is where the entry says, which a hand-edited entry may put
  // elsewhere than the cache's usual place for its name.
  std::vector<fs::path> clones;
  for (const auto& r : store.registries)
    if (r.name == args.name) clones.push_back(r.path);
  if (!store.remove(args.name)) return fail(fmt::format("no registry named `{}`", args.name));
  if (auto saved = store.save(ctx.files, file); !saved) return fail(std::move(saved.error()));
  write_out(ctx.out, fmt::format("removed `{}`\n", args.name));
  for (const fs::path& clone : clones)
    write_out(ctx.out, fmt::format("its clone is still on disk at {}; delete it yourself if you want the space back\n",
                                   core::io::printable(clone.native())));
  return {};
}

Status registry_update(const core::Context& ctx, const RegistryUpdateArgs& args) {
  auto root = core::registry_cache_root(ctx.env);
  if (!root) return fail(std::move(root.error()));
  auto held = hold_registry_cache(ctx, *root);
  if (!held) return fail(std::move(held.error()));
  auto opened = open_remote_store(ctx);
  if (!opened) return fail(std::move(opened.error()));
  const auto& store = opened->first;

  std::vector<const core::RemoteRegistry*> chosen;
  if (args.name) {
    for (const auto& r : store.registries) {
      if (r.name == *args.name) {
        chosen.push_back(&r);
        break;
      }
    }
    if (chosen.empty()) return fail(fmt::format("no registry named `{}`", *args.name));
  } else {
    for (const auto& r : store.registries) chosen.push_back(&r);
    if (chosen.empty()) {
      write_out(ctx.out, "no remote registries configured; nothing to update\n");
      return {};
    }
  }

  for (const auto* r : chosen) {
    if (auto guarded = core::RemoteStore::guard_cache_path(*root, r->path); !guarded)
      return fail(std::move(guarded.error()));
    if (Status updated = update_clone(ctx, *r); !updated) return updated;
  }
  return {};
}

}  // namespace nimbrel::cli
