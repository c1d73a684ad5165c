// Rebase runs the git program in the checkout: libgit2's rebase cannot stop on a conflict and
// hand the checkout to the user the way `git rebase` does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

namespace {

std::string trimmed_text(const std::string& bytes) {
  std::string text = utf8::to_valid(bytes);
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

struct RebaseTexts {
  const char* start_failure;
  const char* failure;
};

// Runs `git <args>` in the working tree, without a time-out; git's trimmed standard output, or
// the failure text with git's trimmed standard error.
std::string run_rebase(const std::optional<std::filesystem::path>& workdir, std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env, const RebaseTexts& texts) {
  if (!workdir) throw Error::git("No working directory");
  auto door = git_door::program_run(*workdir);
  ProcessOptions o;
  o.argv = {"git"};
  for (auto& arg : door.command(args)) o.argv.push_back(std::move(arg));
  o.cwd = *workdir;
  o.env = std::move(door.env);
  for (auto& [name, value] : env) o.env[name] = std::move(value);
  ProcessResult r;
  try {
    r = run_process(o);
  } catch (const SpawnError& e) {
    detail::fail_text(texts.start_failure, std::strerror(e.error_number));
  }
  if (r.exit_code != 0) detail::fail_text(texts.failure, trimmed_text(r.err));
  return trimmed_text(r.out);
}

}  // namespace

namespace {

namespace stdfs = std::filesystem;

// A rebase's state as git keeps it in the git directory: each file below rebase-merge/ and
// rebase-apply/ by its relative name, with its bytes; anything but a regular file or a directory
// (a link, a pipe) as a marker of its own, never followed or opened.
using RebaseState = std::map<std::string, std::string>;
constexpr std::string_view kNotAFile = "\0(not a regular file)";
constexpr size_t kMostStateBytes = 64u << 20;

void read_state_dir(int dir_fd, const std::string& prefix, RebaseState& out, size_t& bytes) {
  const auto names = fs::beneath::names_in(dir_fd);
  if (!names) {
    out[prefix] = std::string(kNotAFile);
    return;
  }
  for (const auto& name : *names) {
    const std::string rel = prefix + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const fs::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) read_state_dir(sub.get(), rel, out, bytes);
      else out[rel] = std::string(kNotAFile);
      continue;
    }
    const fs::UniqueFd file(S_ISREG(st.st_mode) ? ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    if (!file) {
      out[rel] = std::string(kNotAFile);
      continue;
    }
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = ::read(file.get(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (bytes += static_cast<size_t>(n)) > kMostStateBytes) {
        data = std::string(kNotAFile);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    out[rel] = std::move(data);
  }
}

RebaseState read_state(const stdfs::path& git_dir) {
  RebaseState out;
  size_t bytes = 0;
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    struct stat st {};
    if (::lstat((git_dir / name).c_str(), &st) != 0) continue;
    const fs::UniqueFd dir(S_ISDIR(st.st_mode)
                               ? ::open((git_dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                               : -1);
    if (dir) read_state_dir(dir.get(), name, out, bytes);
    else out[name] = std::string(kNotAFile);
  }
  return out;
}

// The layout of a session's worktree (below the store home), whose rebase state the program
// keeps; nullopt for any other checkout.
std::optional<git_door::Layout> session_layout(const stdfs::path& workdir) {
  std::error_code ec;
  const stdfs::path home = stdfs::weakly_canonical(paths::store_home(), ec);
  const stdfs::path at = stdfs::weakly_canonical(workdir, ec);
  if (ec) return std::nullopt;
  auto a = at.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++a) {
    if (h->empty()) continue;
    if (a == at.end() || *a != *h) return std::nullopt;
  }
  return git_door::layout_of(workdir);
}

stdfs::path kept_file(const stdfs::path& git_dir) {
  return paths::data_dir() / "rebases" / (sha256_hex(git_dir.string()) + ".state");
}

std::optional<RebaseState> load_kept(const stdfs::path& git_dir) {
  std::string text;
  try {
    text = fs::read_file(kept_file(git_dir));
  } catch (const fs::FsError&) {
    return std::nullopt;
  }
  RebaseState out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    const size_t space = line.find(' ');
    auto name = base64_decode(line.substr(0, space));
    auto data = space == std::string_view::npos ? std::nullopt : base64_decode(line.substr(space + 1));
    if (!name || !data) return std::nullopt;
    out[*name] = std::move(*data);
  }
  return out;
}

// After each of the program's own rebase runs: the state git left, kept (none kept when the
// rebase is over).
void keep_state(const stdfs::path& git_dir, const RebaseState& state) {
  const stdfs::path file = kept_file(git_dir);
  std::error_code ec;
  if (state.empty()) {
    stdfs::remove(file, ec);
    return;
  }
  std::string text;
  for (const auto& [name, data] : state) text += base64_encode(name) + " " + base64_encode(data) + "\n";
  fs::create_private_dirs(file.parent_path());
  fs::atomic_write(file, text, 0600);
}

// The names whose bytes differ between the two states.
std::vector<std::string> changed_names(const RebaseState& kept, const RebaseState& now) {
  std::vector<std::string> out;
  for (const auto& [name, data] : now) {
    auto it = kept.find(name);
    if (it == kept.end() || it->second != data) out.push_back(utf8::to_valid(name));
  }
  for (const auto& [name, data] : kept)
    if (!now.count(name)) out.push_back(utf8::to_valid(name));
  return out;
}

// Puts `state` in place of whatever rebase state the git directory holds now, following no link
// the agent may have put there.
void restore_state(const stdfs::path& git_dir, const RebaseState& state) {
  const fs::beneath::Root to(git_dir);
  for (const char* name : {"rebase-merge", "rebase-apply"}) to.remove_all(name);
  for (const auto& [name, data] : state) to.write(name, data, {.mode = 0644});
}

// The files of a worktree's git directory that a rebase reads and writes beside its state.
constexpr const char* kRebaseFiles[] = {"HEAD", "ORIG_HEAD", "REBASE_HEAD", "AUTO_MERGE", "MERGE_MSG", "index",
                                        "logs/HEAD"};

// A session's rebase runs git with a git directory of the program's own, in the data directory,
// which no agent writes: its HEAD, index and the other files above copied from the worktree's, and
// the rebase state the program chose (the one it kept). What git reads of a rebase (its todo with
// any `exec` in it above all) is then that state, whatever the agent writes meanwhile in its own
// git directory; what git left is copied back once it ends, and kept from this copy.
class OwnGitDir {
  template <class Step>
  static void attempt(Step step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  }

 public:
  OwnGitDir(const git_door::Layout& layout, const RebaseState& state)
      : git_dir_(layout.git_dir), dir_(paths::data_dir() / "rebases" / (sha256_hex(git_dir_.string()) + ".git")) {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
    fs::create_private_dirs(dir_);
    const fs::beneath::Root from(git_dir_), to(dir_);
    for (const char* name : kRebaseFiles) {
      std::optional<std::string> bytes;
      try {
        bytes = from.read_regular(name, kMostFileBytes);
      } catch (const fs::beneath::Error& e) {
        // Without its HEAD or index git would see another checkout: nothing runs.
        if (std::string_view(name) == "HEAD" || std::string_view(name) == "index")
          throw Error::git(fmt::format("Rebase failed: {} of the worktree's git directory is not a file ({})", name,
                                       e.code().message()));
      }
      if (bytes) {
        to.write(name, *bytes);
        copied_.insert(name);
      }
    }
    to.write("commondir", layout.common_dir.string() + "\n");
    for (const auto& [name, data] : state) to.write(name, data);
  }
  ~OwnGitDir() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  OwnGitDir(const OwnGitDir&) = delete;
  OwnGitDir& operator=(const OwnGitDir&) = delete;

  const stdfs::path& path() const { return dir_; }

  // The state git left is kept, and it and the files go in place of the worktree's own, each on
  // its own: a link the agent put in the way of one stops no other.
  void settle() const {
    const RebaseState state = read_state(dir_);
    attempt([&] { keep_state(git_dir_, state); });
    const fs::beneath::Root from(dir_), to(git_dir_);
    for (const char* name : kRebaseFiles) {
      attempt([&] {
        if (auto bytes = from.read_regular(name, kMostFileBytes)) to.write(name, *bytes);
        else if (copied_.count(name)) to.remove(name);  // git removed it
      });
    }
    attempt([&] { restore_state(git_dir_, state); });
  }

 private:
  // An index of a large checkout: more than a read's usual bound.
  static constexpr size_t kMostFileBytes = size_t{1} << 30;
  stdfs::path git_dir_;
  stdfs::path dir_;
  std::set<std::string> copied_;
};

// One rebase step at a time in a session's worktree, from its check of the state to the state
// kept: two would share the git directory of the program's own, and the second would run on a
// state the first had moved on from. Held by the callers below.
std::unique_lock<std::mutex> lock_rebases_of(const stdfs::path& git_dir) {
  static std::mutex mutex;
  static std::map<std::string, std::mutex> locks;  // never let go of: a few bytes a worktree
  std::mutex* lock;
  {
    std::lock_guard guard(mutex);
    lock = &locks[git_dir.string()];
  }
  return std::unique_lock(*lock);
}

// The program's own rebase runs pass the store's guard hook.
const std::map<std::string, std::optional<std::string>> kOwnRun = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};

// Runs `git <args>` for a session's worktree with its own git directory holding `state`, and
// settles what git left however the run ends (a state that could not be kept leaves a continue
// refused, the abort still offered).
std::string run_own_rebase(const stdfs::path& workdir, const git_door::Layout& layout, const RebaseState& state,
                           std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                           const RebaseTexts& texts) {
  OwnGitDir own(layout, state);
  struct Settle {
    const OwnGitDir& own;
    ~Settle() { own.settle(); }
  } settle{own};
  env["GIT_DIR"] = own.path().string();
  return run_rebase(workdir, std::move(args), std::move(env), texts);
}

}  // namespace

std::string GitService::rebase_onto(const std::string& base) const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  // A base that git would read as an option ("-x", "--exec=...") is refused outright; the
  // upstream also follows --end-of-options.
  int valid = 0;
  if (base.empty() || base.front() == '-' || git_branch_name_is_valid(&valid, base.c_str()) < 0 || !valid)
    throw Error::git(fmt::format("Rebase failed: invalid base branch name '{}'", base));
  std::string upstream = has_origin_remote() ? "origin/" + base : base;
  const std::vector<std::string> args = {"rebase", "--end-of-options", upstream};
  const RebaseTexts texts = {"Failed to run git rebase", "Rebase failed"};
  // Whatever stops it (a conflict), the state it leaves is the program's own; where a rebase is
  // in progress already git refuses to start, and that state stays another's.
  const auto layout = session_layout(*wd);
  if (!layout) return run_rebase(wd, args, kOwnRun, texts);
  const auto one_at_a_time = lock_rebases_of(layout->git_dir);
  if (read_state(layout->git_dir).empty()) return run_own_rebase(*wd, *layout, {}, args, kOwnRun, texts);
  return run_rebase(wd, args, kOwnRun, texts);
}

std::string GitService::continue_rebase() const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  // GIT_EDITOR=true accepts the prepared messages without opening an editor.
  auto env = kOwnRun;
  env["GIT_EDITOR"] = "true";
  const std::vector<std::string> args = {"rebase", "--continue"};
  const RebaseTexts texts = {"Failed to run git rebase --continue", "Rebase continue failed"};
  const auto layout = session_layout(*wd);
  if (!layout) {
    auto out = run_rebase(wd, args, env, texts);
    cleanup_merge_temp_files();
    return out;
  }
  const auto one_at_a_time = lock_rebases_of(layout->git_dir);
  const RebaseState now = read_state(layout->git_dir);
  const auto kept = load_kept(layout->git_dir);
  if (!now.empty() && !kept) {
    throw Error::git(
        "Rebase continue refused: this rebase was not started by Vornelith; abort it (git_abort_rebase) instead");
  }
  if (!now.empty()) {
    auto changed = changed_names(*kept, now);
    if (!changed.empty()) {
      std::string names;
      for (const auto& n : changed) names += (names.empty() ? "" : ", ") + n;
      throw Error::git(fmt::format(
          "Rebase continue refused: the rebase state changed since Vornelith stopped it ({}); abort the rebase "
          "(git_abort_rebase) to return to where it started",
          names));
    }
  }
  // git continues the kept state, not what the agent's directory holds by the time it reads it.
  auto out = run_own_rebase(*wd, *layout, now.empty() ? RebaseState{} : *kept, args, env, texts);
  cleanup_merge_temp_files();
  return out;
}

void GitService::abort_rebase() const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  const std::vector<std::string> args = {"rebase", "--abort"};
  const RebaseTexts texts = {"Failed to run git rebase --abort", "Abort rebase failed"};
  const auto layout = session_layout(*wd);
  if (!layout) {
    run_rebase(wd, args, {}, texts);
    cleanup_merge_temp_files();
    return;
  }
  const auto one_at_a_time = lock_rebases_of(layout->git_dir);
  // Only the program's own state moves the refs (its head-name and orig-head name them): git
  // aborts the kept one. A state the program never kept is only taken away: git would check out
  // and move whatever it names.
  if (auto kept = load_kept(layout->git_dir)) {
    run_own_rebase(*wd, *layout, *kept, args, kOwnRun, texts);
  } else if (!read_state(layout->git_dir).empty()) {
    restore_state(layout->git_dir, {});
  } else {
    run_own_rebase(*wd, *layout, {}, args, {}, texts);
  }
  cleanup_merge_temp_files();
}

}  // namespace vornelith::environment
