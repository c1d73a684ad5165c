// Rebase runs the git program in the checkout: libgit2's rebase cannot stop on a conflict and
// hand the checkout to the user the way `git rebase` does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/store_refs.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"
#include "environment/session_objects.hpp"
#include "environment/store_objects.hpp"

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

using Env = std::map<std::string, std::optional<std::string>>;

// What `git <args>` gets in the working tree: the door's layout and options (`options` after them),
// `env` over the door's environment.
ProcessOptions rebase_process(const std::filesystem::path& workdir, const std::vector<std::string>& args, const Env& env,
                              const std::vector<std::string>& options = {}) {
  auto door = git_door::program_run(workdir);
  door.options.insert(door.options.end(), options.begin(), options.end());
  ProcessOptions o;
  o.argv = {"git"};
  for (auto& arg : door.command(args)) o.argv.push_back(std::move(arg));
  o.cwd = workdir;
  o.env = std::move(door.env);
  for (const auto& [name, value] : env) o.env[name] = value;
  return o;
}

// Runs git (by `run`), without a time-out; its trimmed standard output, or the failure text with
// its trimmed standard error.
std::string rebase_result(const std::function<ProcessResult()>& run, const RebaseTexts& texts) {
  ProcessResult r;
  try {
    r = run();
  } catch (const SpawnError& e) {
    detail::fail_text(texts.start_failure, std::strerror(e.error_number));
  }
  if (r.exit_code != 0) detail::fail_text(texts.failure, trimmed_text(r.err));
  return trimmed_text(r.out);
}

// `o` run as program_step runs git for the worktree: under a sandboxed session's walls.
std::string run_walled_rebase(const std::filesystem::path& workdir, const ProcessOptions& o, const RebaseTexts& texts,
                              bool hold_still = false, const std::vector<std::filesystem::path>& also_writable = {}) {
  return rebase_result(
      [&] {
        ProcessResult r;
        git_door::program_step(workdir, [&](bool) { r = run_process(o); }, hold_still, also_writable);
        return r;
      },
      texts);
}

std::string run_rebase(const std::optional<std::filesystem::path>& workdir, const std::vector<std::string>& args,
                       const Env& env, const RebaseTexts& texts) {
  if (!workdir) throw Error::git("No working directory");
  const ProcessOptions o = rebase_process(*workdir, args, env);
  return rebase_result([&] { return run_process(o); }, texts);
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

// The ref a HEAD file or a state's head-name names ("ref: <name>" or "<name>"), when it is valid.
std::optional<std::string> named_ref(std::string_view text) {
  if (text.starts_with("ref: ")) text.remove_prefix(5);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::string name(text);
  int valid = 0;
  if (!name.starts_with("refs/") || git_reference_name_is_valid(&valid, name.c_str()) < 0 || !valid)
    return std::nullopt;
  return name;
}

// The message of the last line of a reflog file, if any.
std::string last_reflog_message(const std::optional<std::string>& log) {
  if (!log) return {};
  std::string_view text = *log;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  text = text.substr(text.find_last_of('\n') == std::string_view::npos ? 0 : text.find_last_of('\n') + 1);
  const size_t tab = text.find('\t');
  return tab == std::string_view::npos ? std::string() : utf8::to_valid(std::string(text.substr(tab + 1)));
}

// A session's rebase runs git with a repository of the program's own, in the data directory under
// a name no agent can guess, which no agent writes: its HEAD, index and the other files above
// copied from the worktree's, the store's configuration, the refs the rebase reads (HEAD's and the
// state's when they are the session's own, and the upstream) at the store's values, the store's objects as an alternate, and
// the rebase state the program chose (the one it kept). What git reads of a rebase (its todo with
// any `exec` in it above all) is then that state, whatever the agent writes meanwhile in its own
// git directory; and git, under the session's walls when it is sandboxed, writes nothing of the
// store: once it ends the program keeps its new objects into the store, moves the session's refs
// it moved (from those values: a ref moved meanwhile stays) and copies the files and the state it
// left back.
class OwnGitDir {
  template <class Step>
  static void attempt(Step step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  }

 public:
  OwnGitDir(git_repository* repo, const git_door::Layout& layout, const RebaseState& state,
            const std::vector<std::string>& also_read)
      : repo_(repo), git_dir_(layout.git_dir), common_dir_(layout.common_dir) {
    const stdfs::path parent = paths::data_dir() / "rebases";
    const std::string prefix = sha256_hex(git_dir_.string()) + ".";
    // What a run cut short left behind (the program's own, never an agent's).
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(parent, ec))
      if (e.path().filename().string().starts_with(prefix) && e.path().extension() != ".state")
        stdfs::remove_all(e.path(), ec);
    dir_ = fs::make_private_temp_dir(parent, prefix);
    const fs::beneath::Root from(git_dir_), to(dir_);
    // Only the session's own refs are its rebase's to move (a HEAD the agent pointed elsewhere
    // names a ref git then does not find); the upstream is read, never moved.
    const std::string sid = git_dir_.filename().string();
    std::set<std::string> movable;
    auto may_move = [&](const std::string& text) {
      if (auto name = named_ref(text); name && store_refs::is_session_own(*name, sid)) movable.insert(*name);
    };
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
        if (std::string_view(name) == "HEAD") may_move(*bytes);
        to.write(name, *bytes);
        copied_.insert(name);
      }
    }
    for (const char* name : {"rebase-merge/head-name", "rebase-apply/head-name"})
      if (auto it = state.find(name); it != state.end()) may_move(it->second);
    // The store's config may be a link the program placed into its own directory there.
    if (auto config = fs::beneath::Root(common_dir_, fs::beneath::Links::InTree).read_regular("config"))
      to.write("config", *config);
    // The session's objects as it reads them: the shared history and its own, then the store's
    // own without their alternates (what the user's git wrote that no share copied yet) and what
    // the program's store-wide work wrote.
    const std::string own_sid = git_dir_.filename().string();
    to.write("objects/info/alternates", store_refs::shared_objects_view(common_dir_).string() + "\n" +
                                            store_objects::ensure_session(common_dir_, own_sid).string() + "\n" +
                                            store_refs::local_objects_view(common_dir_).string() + "\n" +
                                            store_refs::program_objects_place(common_dir_).string() + "\n");
    auto give = [&](const std::string& name, bool moves) {
      git_oid id;
      if (git_reference_name_to_id(&id, repo_, name.c_str()) != 0) return;
      to.write(name, oid_to_hex(id) + "\n");
      if (moves) refs_.emplace(name, id);
    };
    for (const auto& name : movable) give(name, true);
    for (const auto& name : also_read)
      if (!movable.count(name)) give(name, false);
    for (const auto& [name, data] : state) to.write(name, data);
  }
  // The repository a run the program did not see end left at `dir`, adopted to be settled or
  // dropped: the refs it was given are those its HEAD and state name, at the store's values (a run
  // cut short moved none of them there), and the files copied those the worktree's git directory
  // holds.
  OwnGitDir(git_repository* repo, const git_door::Layout& layout, const stdfs::path& dir)
      : repo_(repo), git_dir_(layout.git_dir), common_dir_(layout.common_dir), dir_(dir) {
    const fs::beneath::Root from(git_dir_);
    const std::string sid = git_dir_.filename().string();
    auto may_move = [&](const std::optional<std::string>& text) {
      git_oid id;
      if (!text) return;
      if (auto name = named_ref(*text); name && store_refs::is_session_own(*name, sid) &&
                                        git_reference_name_to_id(&id, repo_, name->c_str()) == 0)
        refs_.emplace(*name, id);
    };
    for (const char* name : kRebaseFiles) {
      try {
        if (auto st = from.status(name); st && S_ISREG(st->st_mode)) copied_.insert(name);
      } catch (const fs::beneath::Error&) {
      }
    }
    try {
      may_move(from.read_regular("HEAD", 4096));
    } catch (const fs::beneath::Error&) {
    }
    const fs::beneath::Root own(dir_);
    for (const char* name : {"rebase-merge/head-name", "rebase-apply/head-name"}) {
      try {
        may_move(own.read_regular(name, 4096));
      } catch (const fs::beneath::Error&) {
      }
    }
  }
  ~OwnGitDir() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  OwnGitDir(const OwnGitDir&) = delete;
  OwnGitDir& operator=(const OwnGitDir&) = delete;

  const stdfs::path& path() const { return dir_; }

  // Whether git was cut short while it wrote a file of its repository (a lock it holds meanwhile
  // is still there: the index, HEAD, a ref), the work tree's files then half written too.
  bool cut_mid_write() const {
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(dir_, stdfs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it.depth() == 0 && it->path().filename() == "objects") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().extension() == ".lock") return true;
    }
    return false;
  }

  // The objects git wrote kept into the store, so that the commits it made can be looked up there.
  void keep_objects() const {
    attempt([&] {
      session_objects::keep_into(dir_ / "objects", common_dir_, session_objects::kMaxObjectBytes, {},
                                 git_dir_.filename().string());
    });
  }

  // The commits whose trees git may have been writing into the work tree: the one it rebases onto,
  // the one its HEAD names and the one it was picking (the last of its done list).
  std::vector<git_oid> written_commits() const {
    std::vector<git_oid> out;
    auto add = [&](std::string_view text) {
      git_oid id;
      if (text.size() >= GIT_OID_HEXSZ && git_oid_fromstrn(&id, text.data(), GIT_OID_HEXSZ) == 0) out.push_back(id);
    };
    const fs::beneath::Root own(dir_);
    auto read = [&](const std::string& name) -> std::optional<std::string> {
      try {
        return own.read_regular(name, kMostStateBytes);
      } catch (const fs::beneath::Error&) {
        return std::nullopt;
      }
    };
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
      if (auto onto = read(std::string(state) + "/onto")) add(*onto);
      if (auto done = read(std::string(state) + "/done")) {
        std::string_view lines = *done;
        while (!lines.empty() && lines.back() == '\n') lines.remove_suffix(1);
        std::string_view last = lines.substr(lines.find_last_of('\n') == std::string_view::npos ? 0 : lines.find_last_of('\n') + 1);
        // "pick <commit> <subject>"
        if (const size_t space = last.find(' '); space != std::string_view::npos) add(last.substr(space + 1));
      }
    }
    if (auto head = read("HEAD")) {
      if (auto ref = named_ref(*head)) {
        if (auto at = read(*ref)) add(*at);
      } else {
        add(*head);
      }
    }
    return out;
  }

  // The state git left is kept; its objects go into the store, the session's refs it moved are
  // moved there, and it and the files go in place of the worktree's own, each on its own: a link the
  // agent put in the way of one stops no other.
  void settle() const {
    const RebaseState state = read_state(dir_);
    attempt([&] { keep_state(git_dir_, state); });
    attempt([&] {
      session_objects::keep_into(dir_ / "objects", common_dir_, session_objects::kMaxObjectBytes, {},
                                 git_dir_.filename().string());
    });
    const fs::beneath::Root from(dir_), to(git_dir_);
    for (const auto& ref : refs_) attempt([&] { move_branch(from, ref.first, ref.second); });
    for (const char* name : kRebaseFiles) {
      attempt([&] {
        if (auto bytes = from.read_regular(name, kMostFileBytes)) to.write(name, *bytes);
        else if (copied_.count(name)) to.remove(name);  // git removed it
      });
    }
    attempt([&] { restore_state(git_dir_, state); });
  }

 private:
  // The store's ref `name` moved to where git left it here, when git moved it from `was` and
  // the store holds that commit.
  void move_branch(const fs::beneath::Root& from, const std::string& name, const git_oid& was) const {
    const auto text = from.read_regular(name, 4096);
    git_oid now;
    if (!text || text->size() < GIT_OID_HEXSZ || git_oid_fromstrn(&now, text->data(), GIT_OID_HEXSZ) != 0 ||
        git_oid_equal(&now, &was))
      return;
    git_object* commit = nullptr;
    if (git_object_lookup(&commit, repo_, &now, GIT_OBJECT_COMMIT) != 0) {
      tell(fmt::format("Rebase: {} stays where it was: the commit git left it on is not in the store", name));
      return;
    }
    git_object_free(commit);
    std::string message = last_reflog_message(from.read_regular("logs/" + name, kMostFileBytes));
    if (message.empty()) message = "rebase";
    git_reference* moved = nullptr;
    if (git_reference_create_matching(&moved, repo_, name.c_str(), &now, 1, &was, message.c_str()) != 0) {
      const git_error* e = git_error_last();
      tell(fmt::format("Rebase: {} stays where it was: {}", name, e && e->message ? e->message : "it moved meanwhile"));
      return;
    }
    git_reference_free(moved);
  }

  void tell(const std::string& line) const {
    if (auto record = git_door::session_record_of(git_dir_)) git_door::tell_session(record->short_sid, line);
  }

  // An index of a large checkout: more than a read's usual bound.
  static constexpr size_t kMostFileBytes = size_t{1} << 30;
  git_repository* repo_;
  stdfs::path git_dir_;
  stdfs::path common_dir_;
  stdfs::path dir_;
  std::set<std::string> copied_;
  std::map<std::string, git_oid> refs_;  // the session's refs given to git, at their store values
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

// Runs `git <args>` for a session's worktree with its own repository holding `state` (and the
// branches `also_read` at the store's values), under the session's walls when it is sandboxed
// (its processes held still: the rebase checks out), and settles what git left however the run
// ends (a state that could not be kept leaves a continue refused, the abort still offered).
std::string run_own_rebase(git_repository* repo, const stdfs::path& workdir, const git_door::Layout& layout,
                           const RebaseState& state, const std::vector<std::string>& args, Env env,
                           const RebaseTexts& texts, const std::vector<std::string>& also_read = {}) {
  OwnGitDir own(repo, layout, state, also_read);
  struct Settle {
    const OwnGitDir& own;
    git_repository* repo;
    ~Settle() {
      own.settle();
      // A sandboxed agent's own git directory goes with what the rebase left.
      agent_entry::follow_repository(repo);
    }
  } settle{own, repo};
  env["GIT_DIR"] = own.path().string();
  env["GIT_COMMON_DIR"] = std::nullopt;
  // Its own objects, and through its alternates the session's and the shared history.
  env["GIT_OBJECT_DIRECTORY"] = std::nullopt;
  env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
  // No hook runs: git moves no ref of the store here (the program does, after), and the store's
  // hooks lie outside the session's walls.
  const ProcessOptions o = rebase_process(workdir, args, env, {"-c", "core.hooksPath=/dev/null"});
  return run_walled_rebase(workdir, o, texts, /*hold_still=*/true, {own.path()});
}

// The repositories runs cut short left for the session worktree whose git directory is `git_dir`
// (a crash while git ran), newest first.
std::vector<stdfs::path> cut_short_runs(const stdfs::path& git_dir) {
  const std::string prefix = sha256_hex(git_dir.string()) + ".";
  std::vector<std::pair<stdfs::file_time_type, stdfs::path>> found;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(paths::data_dir() / "rebases", ec)) {
    std::error_code kind;
    if (e.path().filename().string().starts_with(prefix) && e.path().extension() != ".state" &&
        e.is_directory(kind) && !e.is_symlink(kind))
      found.emplace_back(e.last_write_time(kind), e.path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<stdfs::path> out;
  for (auto& [when, path] : found) out.push_back(std::move(path));
  return out;
}

// The work tree made to agree again with the worktree's git directory, which the cut-short run
// never wrote (its HEAD and index as before the run): its index checked out forced, once against
// each tree git may have been writing (what it held of theirs and the index does not goes).
// Conflicted entries (a stopped rebase's) are left as they stand.
void put_work_tree_back(git_repository* repo, const std::vector<git_oid>& written) {
  git_door::worktree_step(repo, [&](git_repository* on) {
    git_index* raw = nullptr;
    if (int rc = git_repository_index(&raw, on); rc < 0) detail::fail("Failed to read the worktree's index", rc);
    IndexPtr index(raw);
    std::vector<TreePtr> baselines;
    std::set<std::string> seen;
    for (const auto& id : written) {
      git_commit* commit = nullptr;
      if (git_commit_lookup(&commit, on, &id) != 0) continue;
      CommitPtr owned(commit);
      git_tree* tree = nullptr;
      if (!seen.insert(oid_to_hex(*git_commit_tree_id(commit))).second || git_commit_tree(&tree, commit) != 0) continue;
      baselines.emplace_back(tree);
    }
    if (baselines.empty()) baselines.emplace_back(nullptr);  // against the index itself
    for (const auto& baseline : baselines) {
      git_checkout_options opts = git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
      opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_SKIP_UNMERGED;
      opts.baseline = baseline.get();
      if (int rc = git_checkout_index(on, index.get(), &opts); rc < 0)
        detail::fail("Failed to put the worktree back", rc);
    }
  }, /*hold_still=*/true);
}

}  // namespace

std::optional<std::string> GitService::settle_interrupted_rebase() const {
  auto wd = workdir();
  if (!wd) return std::nullopt;
  const auto layout = session_layout(*wd);
  if (!layout) return std::nullopt;
  const auto one_at_a_time = lock_rebases_of(layout->git_dir);
  std::vector<stdfs::path> runs = cut_short_runs(layout->git_dir);
  if (runs.empty()) return std::nullopt;
  std::error_code ec;
  for (size_t i = 1; i < runs.size(); ++i) stdfs::remove_all(runs[i], ec);
  const OwnGitDir own(repo_.get(), *layout, runs.front());
  if (own.cut_mid_write()) {
    own.keep_objects();
    put_work_tree_back(repo_.get(), own.written_commits());
    // The state kept before the run (a rebase stopped on a conflict) still stands.
    return load_kept(layout->git_dir)
               ? std::string("A rebase step was cut short when the program ended: the worktree is back where the "
                             "rebase stood before it; continue the rebase (git_continue_rebase) or abort it "
                             "(git_abort_rebase)")
               : std::string("A rebase was cut short when the program ended: the worktree is back at its line, as "
                             "before the rebase");
  }
  own.settle();
  return read_state(layout->git_dir).empty()
             ? std::string("A rebase was cut short when the program ended, between its steps: the session is at the "
                           "line the rebase had reached, with no rebase in progress")
             : std::string("A rebase was cut short when the program ended, between its steps: it is in progress; "
                           "continue it (git_continue_rebase) or abort it (git_abort_rebase)");
}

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
  if (read_state(layout->git_dir).empty()) {
    // The upstream as git will name it, read from the store into the rebase's own repository.
    std::vector<std::string> upstream_ref;
    git_reference* ref = nullptr;
    if (git_reference_dwim(&ref, repo_.get(), upstream.c_str()) == 0) {
      upstream_ref.emplace_back(git_reference_name(ref));
      git_reference_free(ref);
    }
    return run_own_rebase(repo_.get(), *wd, *layout, {}, args, kOwnRun, texts, upstream_ref);
  }
  // git only refuses here, reading the state the worktree's git directory holds: under the walls.
  return run_walled_rebase(*wd, rebase_process(*wd, args, kOwnRun), texts);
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
  auto out = run_own_rebase(repo_.get(), *wd, *layout, now.empty() ? RebaseState{} : *kept, args, env, texts);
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
    run_own_rebase(repo_.get(), *wd, *layout, *kept, args, kOwnRun, texts);
  } else if (!read_state(layout->git_dir).empty()) {
    restore_state(layout->git_dir, {});
  } else {
    run_own_rebase(repo_.get(), *wd, *layout, {}, args, {}, texts);
  }
  cleanup_merge_temp_files();
}

}  // namespace vornelith::environment
