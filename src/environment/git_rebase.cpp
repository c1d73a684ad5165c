// Rebase runs the git program in the checkout: libgit2's rebase cannot stop on a conflict and
// hand the checkout to the user the way `git rebase` does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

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
  const int fd = ::dup(dir_fd);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    out[prefix] = std::string(kNotAFile);
    return;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = prefix + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        out[rel] = std::string(kNotAFile);
        continue;
      }
      read_state_dir(sub, rel, out, bytes);
      ::close(sub);
      continue;
    }
    const int file = S_ISREG(st.st_mode) ? ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (file < 0) {
      out[rel] = std::string(kNotAFile);
      continue;
    }
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = ::read(file, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (bytes += static_cast<size_t>(n)) > kMostStateBytes) {
        data = std::string(kNotAFile);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(file);
    out[rel] = std::move(data);
  }
  ::closedir(dir);
}

RebaseState read_state(const stdfs::path& git_dir) {
  RebaseState out;
  size_t bytes = 0;
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    struct stat st {};
    if (::lstat((git_dir / name).c_str(), &st) != 0) continue;
    const int fd = S_ISDIR(st.st_mode)
                       ? ::open((git_dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                       : -1;
    if (fd < 0) {
      out[name] = std::string(kNotAFile);
      continue;
    }
    read_state_dir(fd, name, out, bytes);
    ::close(fd);
  }
  return out;
}

// The git directory of a session's worktree (below the store home), whose rebase state the
// program keeps; nullopt for any other checkout.
std::optional<stdfs::path> session_git_dir(const stdfs::path& workdir) {
  std::error_code ec;
  const stdfs::path home = stdfs::weakly_canonical(paths::store_home(), ec);
  const stdfs::path at = stdfs::weakly_canonical(workdir, ec);
  if (ec) return std::nullopt;
  auto a = at.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++a) {
    if (h->empty()) continue;
    if (a == at.end() || *a != *h) return std::nullopt;
  }
  return git_door::layout_of(workdir).git_dir;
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
void keep_state(const stdfs::path& git_dir) {
  const RebaseState state = read_state(git_dir);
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

// Puts the kept state back in place of whatever the git directory holds now.
void restore_state(const stdfs::path& git_dir, const RebaseState& kept) {
  std::error_code ec;
  for (const char* name : {"rebase-merge", "rebase-apply"}) stdfs::remove_all(git_dir / name, ec);
  for (const auto& [name, data] : kept) {
    const stdfs::path target = git_dir / name;
    stdfs::create_directories(target.parent_path(), ec);
    fs::atomic_write(target, data, 0644);
  }
}

// Keeps the state a run of the program's own left, when it ends however it ends (a failure to
// keep it leaves a continue refused, the abort still offered).
struct KeepAfter {
  const std::optional<stdfs::path>& dir;
  ~KeepAfter() {
    try {
      if (dir) keep_state(*dir);
    } catch (const std::exception&) {
    }
  }
};

// The program's own rebase runs pass the store's guard hook.
const std::map<std::string, std::optional<std::string>> kOwnRun = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};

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
  // Whatever stops it (a conflict), the state it leaves is the program's own; where a rebase is
  // in progress already git refuses to start, and that state stays another's.
  auto git_dir = session_git_dir(*wd);
  if (git_dir && !read_state(*git_dir).empty()) git_dir.reset();
  KeepAfter keep{git_dir};
  return run_rebase(wd, {"rebase", "--end-of-options", upstream}, kOwnRun, {"Failed to run git rebase", "Rebase failed"});
}

std::string GitService::continue_rebase() const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  const auto git_dir = session_git_dir(*wd);
  if (git_dir) {
    const RebaseState now = read_state(*git_dir);
    const auto kept = load_kept(*git_dir);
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
  }
  KeepAfter keep{git_dir};
  // GIT_EDITOR=true accepts the prepared messages without opening an editor.
  auto env = kOwnRun;
  env["GIT_EDITOR"] = "true";
  auto out = run_rebase(wd, {"rebase", "--continue"}, env,
                        {"Failed to run git rebase --continue", "Rebase continue failed"});
  cleanup_merge_temp_files();
  return out;
}

void GitService::abort_rebase() const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  const auto git_dir = session_git_dir(*wd);
  std::map<std::string, std::optional<std::string>> env;
  if (git_dir) {
    // Only the program's own state moves the refs (its head-name and orig-head name them): the
    // kept one goes back in place first. A state the program never kept is only taken away: git
    // would check out and move whatever it names.
    if (auto kept = load_kept(*git_dir)) {
      restore_state(*git_dir, *kept);
      env = kOwnRun;
    } else if (!read_state(*git_dir).empty()) {
      restore_state(*git_dir, {});
      cleanup_merge_temp_files();
      return;
    }
  }
  // Once the rebase is over, nothing is kept; a state the abort left stays unkept.
  struct ForgetAfter {
    const std::optional<stdfs::path>& dir;
    ~ForgetAfter() {
      std::error_code ec;
      if (dir && read_state(*dir).empty()) stdfs::remove(kept_file(*dir), ec);
    }
  } forget{git_dir};
  run_rebase(wd, {"rebase", "--abort"}, env, {"Failed to run git rebase --abort", "Abort rebase failed"});
  cleanup_merge_temp_files();
}

}  // namespace vornelith::environment
