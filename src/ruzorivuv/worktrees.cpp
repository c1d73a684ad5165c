#include "ruzorivuv/worktrees.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/beneath.hpp"
#include "common/file_stamp.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git_door.hpp"
#include "environment/gitlinks.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/migration_index.hpp"
#include "ruzorivuv/payload_restore.hpp"
#include "ruzorivuv/tree_path_repair.hpp"
#include "ruzorivuv/vorn_error.hpp"
#include "ruzorivuv/worktree_steps.hpp"

namespace vornelith::ruzorivuv::worktree {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::worktree"); }

std::string text(const stdfs::path& p) { return utf8::to_valid(p.native()); }

int64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

// A place an agent writes (its worktree, its entry) goes by descriptor with no link followed,
// whatever is swapped in while it goes.
void remove_place(const stdfs::path& p, std::string_view op) {
  try {
    fs::beneath::remove_tree(p);
  } catch (const fs::beneath::Error& e) {
    throw Error::fs(op, p, e.code());
  }
}

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

// The commit a ref name leads to in the repository; nullopt when it does not resolve or the
// object is not a commit there.
std::optional<git_oid> commit_id_of(git_repository* repo, const std::string& name) {
  store_git::CommitPtr c = store_git::commit_of_ref(repo, name);
  if (!c) return std::nullopt;
  return *git_commit_id(c.get());
}

// The text of a small file with surrounding white space removed; nullopt when unreadable.
std::optional<std::string> read_trimmed(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t = ss.str();
  size_t b = t.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::string();
  size_t e = t.find_last_not_of(" \t\r\n\f\v");
  return t.substr(b, e - b + 1);
}

// The HEAD files of the store's worktree entries (one a session), each read again only when its
// file's stamp changed or is not settled: a creation asks which entries name its temporary
// branch, and the store has an entry for every session. Only a regular file is read (an agent
// can put anything in its entry).
struct HeadReads {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<fs::FileStamp, std::optional<std::string>>> by_path;
};
HeadReads& head_reads() {
  static HeadReads r;
  return r;
}
constexpr size_t kMostHeadReads = 4096;

// The trimmed HEAD of the entry `name` of the entries directory `dir` (open as `dir_fd`).
std::optional<std::string> entry_head(int dir_fd, const stdfs::path& dir, const std::string& name) {
  const std::string relative = name + "/HEAD";
  const std::optional<fs::FileStamp> stamp = fs::regular_file_stamp(dir_fd, relative.c_str());
  if (!stamp) return std::nullopt;
  const std::string key = (dir / relative).string();
  {
    std::lock_guard lock(head_reads().mutex);
    if (auto it = head_reads().by_path.find(key); it != head_reads().by_path.end() && it->second.first == *stamp)
      return it->second.second;
  }
  std::optional<std::string> head;
  try {
    const std::string t = fs::read_file(dir / relative);
    const size_t b = t.find_first_not_of(" \t\r\n\f\v");
    head = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t\r\n\f\v") - b + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::lock_guard lock(head_reads().mutex);
  if (stamp->settled) {
    if (head_reads().by_path.size() >= kMostHeadReads) head_reads().by_path.clear();
    head_reads().by_path[key] = {*stamp, head};
  } else {
    head_reads().by_path.erase(key);
  }
  return head;
}

// The entries of the store's worktrees directory whose HEAD is `wanted` (links among the entries
// followed only when `follow_links`).
std::vector<stdfs::path> entries_with_head(git_repository* bare, const std::string& wanted, bool follow_links) {
  std::vector<stdfs::path> out;
  std::string common = git_repository_commondir(bare);
  while (common.size() > 1 && common.back() == '/') common.pop_back();
  const stdfs::path dir = stdfs::path(common) / "worktrees";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  fs::UniqueFd owned(fd);
  // The directory's listing by its own types (a store has an entry for every session).
  const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (!listing) {
    if (list_fd >= 0) ::close(list_fd);
    return out;
  }
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (!follow_links && type != DT_DIR) continue;
    if (entry_head(fd, dir, std::string(name)) == wanted) out.push_back(dir / std::string(name));
  }
  ::closedir(listing);
  return out;
}

bool same_file(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return stdfs::equivalent(a, b, ec) && !ec;
}

// The administration entry is usable for W: libgit2 finds it valid, its `gitdir` names W's
// `.git`, and W's `.git` is a file that names the entry back. (libgit2 alone does not compare
// the two links, so a foreign repository at W could pass.)
bool entry_is_consistent(git_worktree* wt, const stdfs::path& admin, const stdfs::path& w) {
  if (git_worktree_validate(wt) != 0) return false;
  auto gitdir = read_trimmed(admin / "gitdir");
  if (!gitdir || !same_file(stdfs::path(*gitdir), w / ".git")) return false;
  std::error_code ec;
  if (stdfs::symlink_status(w / ".git", ec).type() != stdfs::file_type::regular) return false;
  auto link = read_trimmed(w / ".git");
  constexpr std::string_view kPrefix = "gitdir:";
  if (!link || link->rfind(kPrefix, 0) != 0) return false;
  std::string target = link->substr(kPrefix.size());
  size_t b = target.find_first_not_of(" \t");
  stdfs::path p = b == std::string::npos ? stdfs::path() : stdfs::path(target.substr(b));
  if (p.is_relative()) p = w / p;
  return same_file(p, admin);
}

void prune_default(git_worktree* wt, std::string_view sid) {
  git_worktree_prune_options opts = GIT_WORKTREE_PRUNE_OPTIONS_INIT;
  if (int rc = git_worktree_prune(wt, &opts); rc < 0) {
    logger()->warn("ruzorivuv worktree prune({}) failed: {} - continuing with re-add", sid, store_git::message(rc));
  }
}

// Step 5: the existing directory, reused when its HEAD stands on a line of the session whose
// tip is the commit it shows. nullopt: not reusable.
std::optional<stdfs::path> reuse_existing_ruzorivuv_worktree_if_usable(const stdfs::path& bare_repo,
                                                                     git_repository* bare, const stdfs::path& w,
                                                                     std::string_view sid) {
  store_git::RepoPtr wt;
  if (store_git::open_exact(w, wt) < 0) return std::nullopt;
  auto target = steps::head_symbolic_target(wt.get());
  if (!target) return std::nullopt;

  std::string line;
  if (target->rfind(line_prefix(sid), 0) == 0) {
    line = *target;
  } else if (*target == published_ref_name(sid)) {
    auto published = commit_id_of(bare, published_ref_name(sid));
    if (!published) return std::nullopt;
    auto found = line_ref_pointing_at(bare, sid, *published);
    if (!found) return std::nullopt;
    line = *found;
    steps::attach_head(wt.get(), sid, line, "ruzorivuv: repair reusable worktree HEAD to line ref",
                       "reference_symbolic (reuse HEAD -> line ref)");
  } else {
    return std::nullopt;
  }

  git_object* raw_head = nullptr;
  {
    git_reference* head = nullptr;
    int rc = git_reference_lookup(&head, wt.get(), "HEAD");
    if (rc == 0) {
      rc = git_reference_peel(&raw_head, head, GIT_OBJECT_COMMIT);
      git_reference_free(head);
    }
    if (rc < 0) throw Error::git_last(sid, "peel existing worktree HEAD", rc);
  }
  environment::ObjectPtr head_commit(raw_head);
  git_oid head_id = *git_object_id(head_commit.get());

  git_oid line_id;
  if (git_reference_name_to_id(&line_id, bare, line.c_str()) != 0) return std::nullopt;
  if (!git_oid_equal(&line_id, &head_id)) return std::nullopt;
  git_commit* in_bare = nullptr;
  if (git_commit_lookup(&in_bare, bare, &line_id) != 0) return std::nullopt;
  git_commit_free(in_bare);

  drop_orphan_temp_branch(bare, sid);
  hydrate_missing_payload_to_local_state(bare_repo, w, sid, head_id);
  return w;
}

// Step 6.3: the adopted worktree keeps its HEAD; the selected line's payload is hydrated.
stdfs::path finish_adoption(const stdfs::path& bare_repo, git_repository* bare, const stdfs::path& w,
                            std::string_view sid, const std::string& selected) {
  drop_orphan_temp_branch(bare, sid);
  git_oid commit;
  if (int rc = git_reference_name_to_id(&commit, bare, selected.c_str()); rc < 0) {
    throw Error::git_last(sid, "refname_to_id (hydrate payload)", rc);
  }
  hydrate_missing_payload_to_local_state(bare_repo, w, sid, commit);
  return w;
}

// Whether a HEAD of the store's (its own or a worktree entry's) names the branch: read from the
// HEAD files themselves, as git does, where libgit2's check opens every worktree repository of
// the store (as many as it has sessions).
bool checked_out_anywhere(git_repository* bare, const std::string& branch) {
  const stdfs::path common = git_repository_commondir(bare);
  const std::string wanted = "ref: refs/heads/" + branch;
  if (read_trimmed(common / "HEAD") == wanted) return true;
  return !entries_with_head(bare, wanted, true).empty();
}

// What git_worktree_add does for a branch (the entry `<common>/worktrees/<name>`, the work tree
// and its `.git` file, the entry's files, HEAD on the branch, then a checkout of it), with the
// branch's checked-out test made from the HEAD files. The cause of a failure, nullopt on success.
std::optional<std::string> add_worktree(git_repository* bare, std::string_view sid, const stdfs::path& w,
                                        const std::string& branch) {
  if (checked_out_anywhere(bare, branch)) return std::string("reference is already checked out");
  std::error_code ec;
  const stdfs::path common = stdfs::canonical(git_repository_commondir(bare), ec);
  if (ec) return "the store's git directory: " + ec.message();
  const stdfs::path entries = common / "worktrees";
  if (::mkdir(entries.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + text(entries) + ": " + std::strerror(errno);
  const stdfs::path entry = entries / std::string(sid);
  if (::mkdir(entry.c_str(), 0755) != 0) return "mkdir " + text(entry) + ": " + std::strerror(errno);
  stdfs::create_directories(w.parent_path(), ec);
  if (::mkdir(w.c_str(), 0755) != 0) return "mkdir " + text(w) + ": " + std::strerror(errno);
  const stdfs::path work = stdfs::canonical(w, ec);
  if (ec) return "the work tree: " + ec.message();
  try {
    fs::atomic_write(work / ".git", "gitdir: " + entry.native() + "/\n", 0644);
    fs::atomic_write(entry / "commondir", common.native() + "/\n", 0644);
    fs::atomic_write(entry / "gitdir", (work / ".git").native() + "\n", 0644);
    fs::atomic_write(entry / "HEAD", "ref: refs/heads/" + branch + "\n", 0644);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, work.c_str()); rc < 0) return store_git::message(rc);
  store_git::RepoPtr repo(raw);
  try {
    // What it checks out is read from the store's own objects and the shared history, another
    // session's directory only when a look-up gets there.
    environment::store_objects::scope_to_store(repo.get());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  git_checkout_options opts = environment::git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  if (int rc = git_checkout_head(repo.get(), &opts); rc < 0) return store_git::message(rc);
  return std::nullopt;
}

}  // namespace

namespace steps {

store_git::RepoPtr open_bare(const stdfs::path& bare_repo) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }
  return repo;
}

std::optional<std::string> head_symbolic_target(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::nullopt;
  store_git::ReferencePtr head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const char* t = git_reference_symbolic_target(head.get());
  if (!t) return std::nullopt;
  return std::string(t);
}

void attach_head(git_repository* repo, std::string_view sid, const std::string& target, const char* reflog,
                 std::string_view op) {
  git_reference* out = nullptr;
  int rc = git_reference_symbolic_create(&out, repo, "HEAD", target.c_str(), 1, reflog);
  git_reference_free(out);
  if (rc < 0) throw Error::git_last(sid, op, rc);
  // A sandboxed agent's own git directory goes with it.
  environment::agent_entry::follow_repository(repo);
}

environment::WorktreePtr lookup_worktree(git_repository* bare, std::string_view sid) {
  git_worktree* wt = nullptr;
  if (git_worktree_lookup(&wt, bare, std::string(sid).c_str()) != 0) return nullptr;
  return environment::WorktreePtr(wt);
}

store_git::RepoPtr add_on_temp_branch(git_repository* bare, std::string_view sid, const stdfs::path& w,
                                      const git_commit* commit, const std::string& head_target,
                                      const AddLabels& labels) {
  std::string branch = temp_branch_name(sid);
  git_reference* raw_branch = nullptr;
  if (int rc = git_branch_create(&raw_branch, bare, branch.c_str(), commit, 1); rc < 0) {
    throw Error::git_last(sid, labels.create_branch, rc);
  }
  git_reference_free(raw_branch);
  git_reference* raw_ref = nullptr;
  if (int rc = git_reference_lookup(&raw_ref, bare, ("refs/heads/" + branch).c_str()); rc < 0) {
    throw Error::git_last(sid, labels.find_branch, rc);
  }
  store_git::ReferencePtr branch_ref(raw_ref);

  if (std::optional<std::string> cause = add_worktree(bare, sid, w, branch)) {
    branch_ref.reset();
    git_reference* del = nullptr;
    if (git_branch_lookup(&del, bare, branch.c_str(), GIT_BRANCH_LOCAL) == 0) {
      git_branch_delete(del);
      git_reference_free(del);
    }
    throw Error::worktree_add(sid, *cause);
  }
  git_repository* raw_repo = nullptr;
  if (int rc = environment::git_door::open_worktree_entry(&raw_repo, bare, sid); rc < 0) {
    throw Error::git_last(sid, labels.open_worktree, rc);
  }
  store_git::RepoPtr repo(raw_repo);
  attach_head(repo.get(), sid, head_target, labels.attach_reflog, labels.attach_head);

  // Its HEAD is off the temporary branch now, which no other worktree ever had: deleted as a ref,
  // not through git_branch_delete, whose check opens every worktree of the store.
  branch_ref.reset();
  int rc = git_reference_remove(bare, ("refs/heads/" + branch).c_str());
  if (rc < 0) {
    logger()->warn("{}", fmt::format(fmt::runtime(labels.drop_warning), branch, store_git::message(rc)));
  }
  return repo;
}

}  // namespace steps

void drop_orphan_temp_branch(git_repository* bare, std::string_view sid) {
  std::string branch = temp_branch_name(sid);
  git_reference* ref = nullptr;
  if (git_branch_lookup(&ref, bare, branch.c_str(), GIT_BRANCH_LOCAL) != 0) return;
  store_git::ReferencePtr owned(ref);
  if (int rc = git_branch_delete(ref); rc < 0) {
    logger()->warn("ruzorivuv worktree: failed to drop orphaned temp branch {}: {}", branch, store_git::message(rc));
  }
}

stdfs::path quarantine_path(const stdfs::path& parent, std::string_view sid, int64_t now_secs) {
  std::string base = fmt::format("{}.stale-{}", sid, now_secs);
  stdfs::path candidate = parent / base;
  if (!exists_no_follow(candidate)) return candidate;
  for (int n = 1; n <= 99; ++n) {
    candidate = parent / fmt::format("{}-{}", base, n);
    if (!exists_no_follow(candidate)) return candidate;
  }
  return parent / fmt::format("{}-overflow", base);
}

void remove_or_quarantine_stale_worktree(const stdfs::path& dir, std::string_view sid) {
  remove_or_quarantine_stale_worktree(dir, sid, now_seconds());
}

void remove_or_quarantine_stale_worktree(const stdfs::path& dir, std::string_view sid, int64_t now_secs) {
  require_short_sid(sid);
  bool quarantine = false;
  {
    store_git::RepoPtr repo;
    // A sandboxed session's worktree (found by its entry) is read under its walls. One no session
    // is recorded for may have been any agent's, sandboxed or not: it is not read, but kept aside.
    if (store_git::open_exact(dir, repo) == 0 && environment::git_door::work_tree_of(repo.get())) {
      if (!environment::git_door::session_record(sid)) quarantine = true;
      else try {
        environment::git_door::worktree_step(repo.get(), [&](git_repository* step) {
          git_status_options opts = environment::git2_options(git_status_options_init, GIT_STATUS_OPTIONS_VERSION);
          opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
          // Gitlinks passed by (libgit2 would open each nested repository), compared after.
          opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                       GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
          git_index* raw_index = nullptr;
          if (git_repository_index(&raw_index, step) != 0) return;
          environment::IndexPtr index(raw_index);
          environment::gitlinks::Unmarked unmarked(raw_index);
          git_status_list* list = nullptr;
          if (git_status_list_new(&list, step, &opts) == 0) {
            environment::StatusListPtr owned(list);
            quarantine = git_status_list_entrycount(list) > 0 || environment::gitlinks::commit_changes(step) > 0;
          }
        });
      } catch (const Error&) {
        quarantine = true;  // unread: kept aside, never deleted
      }
    }
  }
  if (!quarantine) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
      quarantine = true;
    } else {
      for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        // A `.git` directory holding anything is a repository of someone's (the door opens none
        // there): kept aside, never deleted.
        std::error_code git_ec;
        if (utf8::to_valid(it->path().filename().native()) != ".git" ||
            (stdfs::is_directory(it->symlink_status(git_ec)) && !stdfs::is_empty(it->path(), git_ec))) {
          quarantine = true;
          break;
        }
      }
      if (ec) quarantine = true;
    }
  }
  if (!quarantine) {
    remove_place(dir, "remove_dir_all (stale worktree)");
    return;
  }
  stdfs::path parent = dir.has_parent_path() ? dir.parent_path() : stdfs::path(".");
  stdfs::path target = quarantine_path(parent, sid, now_secs);
  std::error_code ec;
  stdfs::rename(dir, target, ec);
  if (ec) {
    throw Error::fs("rename stale worktree to quarantine", fmt::format("{} -> {}", text(dir), text(target)),
                    ec.message());
  }
  logger()->warn("ruzorivuv worktree: quarantined stale worktree for session {} at {}", sid, text(target));
}

stdfs::path admin_entry(git_repository* bare, std::string_view name) {
  std::string common = git_repository_commondir(bare);
  while (common.size() > 1 && common.back() == '/') common.pop_back();
  return stdfs::path(common) / "worktrees" / std::string(name);
}

size_t remove_stale_temp_branch_admin_entries(git_repository* bare, std::string_view sid) {
  require_short_sid(sid);
  size_t removed = 0;
  for (const auto& entry : entries_with_head(bare, "ref: refs/heads/" + temp_branch_name(sid), false)) {
    remove_place(entry, "remove_dir_all (stale temp worktree admin)");
    ++removed;
  }
  return removed;
}

void hydrate_missing_payload_to_local_state(const stdfs::path& bare_repo, const stdfs::path& worktree,
                                            std::string_view sid, const git_oid& checkpoint) {
  try {
    vorn::restore_missing_payload_to_local_state(worktree, bare_repo, sid, checkpoint);
  } catch (const vorn::VornError& e) {
    throw Error::hydrate_payload(sid, e.what());
  }
}

stdfs::path materialize_session_worktree(const stdfs::path& bare_repo, const stdfs::path& home,
                                         std::string_view sid, const std::optional<std::string>& line_id) {
  require_short_sid(sid);
  stdfs::path w = session_worktree_path(home, sid);
  store_git::RepoPtr bare = steps::open_bare(bare_repo);
  if (!MigrationIndex::holds(bare.get(), sid)) throw Error::no_ruzorivuv_refs(sid);
  // What the repair rewrites is the session's own.
  if (int rc = store_git::scope_to_session(bare.get(), sid); rc < 0)
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));

  size_t repaired = repair_session_tree_paths(bare.get(), sid);

  if (exists_no_follow(w)) {
    if (auto reused = reuse_existing_ruzorivuv_worktree_if_usable(bare_repo, bare.get(), w, sid)) return *reused;
  }

  if (environment::WorktreePtr existing = steps::lookup_worktree(bare.get(), sid)) {
    bool prune =
        repaired > 0 || !exists_no_follow(w) || !entry_is_consistent(existing.get(), admin_entry(bare.get(), sid), w);
    if (!prune) {
      std::string selected = resolve_line_refname(bare.get(), sid, line_id);
      git_repository* raw = nullptr;
      if (int rc = environment::git_door::open_worktree_entry(&raw, bare.get(), sid); rc < 0) {
        throw Error::git_last(sid, "open_from_worktree (existing)", rc);
      }
      store_git::RepoPtr wt(raw);
      auto target = steps::head_symbolic_target(wt.get());
      if (target && target->rfind(line_prefix(sid), 0) == 0) {
        return finish_adoption(bare_repo, bare.get(), w, sid, selected);
      }
      if (target && *target == published_ref_name(sid) && selected.rfind(line_prefix(sid), 0) == 0) {
        auto published = commit_id_of(bare.get(), published_ref_name(sid));
        auto line = commit_id_of(bare.get(), selected);
        if (published && line && git_oid_equal(&*published, &*line)) {
          steps::attach_head(wt.get(), sid, selected, "ruzorivuv: repair HEAD to selected line ref",
                             "reference_symbolic (repair HEAD -> line ref)");
          return finish_adoption(bare_repo, bare.get(), w, sid, selected);
        }
      }
      // Anything else in HEAD (another session's line, a branch, a detached commit) is no
      // record of this session: its line is written back, as its links are, and its work stays
      // where it is. Only a review's worktree is built again.
      if (!target || *target != review_ref_name(sid)) {
        const std::string was = target ? utf8::to_valid(*target) : std::string("a detached commit");
        steps::attach_head(wt.get(), sid, selected, "ruzorivuv: HEAD written back to the session's line",
                           "reference_symbolic (write back HEAD)");
        remove_stale_temp_branch_admin_entries(bare.get(), sid);
        logger()->warn("ruzorivuv worktree: session {}: HEAD named {}; wrote back {}", sid, was, selected);
        environment::git_door::tell_session(
            sid, fmt::format("wrote back HEAD, which named {}, to the session's line {}", was, selected));
        return finish_adoption(bare_repo, bare.get(), w, sid, selected);
      }
      logger()->warn("ruzorivuv worktree: existing worktree for session {} has non-substrate HEAD {}; recreating", sid,
                     utf8::to_valid(*target));
    }
    prune_default(existing.get(), sid);
  }

  // Build afresh.
  stdfs::path parent = w.parent_path();
  {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) throw Error::fs("create_dir_all", parent, ec);
  }
  if (exists_no_follow(w)) remove_or_quarantine_stale_worktree(w, sid);
  stdfs::path admin = admin_entry(bare.get(), sid);
  if (exists_no_follow(admin)) remove_place(admin, "remove_dir_all (stale worktree admin)");
  if (size_t n = remove_stale_temp_branch_admin_entries(bare.get(), sid); n > 0) {
    logger()->warn("ruzorivuv worktree: removed {} stale temp-branch worktree admin entries for session {}", n, sid);
  }
  bare = steps::open_bare(bare_repo);
  drop_orphan_temp_branch(bare.get(), sid);

  std::string line = resolve_line_refname(bare.get(), sid, line_id);
  git_reference* raw_line = nullptr;
  if (int rc = git_reference_lookup(&raw_line, bare.get(), line.c_str()); rc < 0) {
    throw Error::git_last(sid, "find_reference (line)", rc);
  }
  store_git::ReferencePtr line_ref(raw_line);
  git_object* raw_commit = nullptr;
  if (int rc = git_reference_peel(&raw_commit, line_ref.get(), GIT_OBJECT_COMMIT); rc < 0) {
    throw Error::git_last(sid, "peel line ref to commit", rc);
  }
  environment::ObjectPtr commit(raw_commit);

  steps::add_on_temp_branch(bare.get(), sid, w, reinterpret_cast<const git_commit*>(commit.get()), line,
                            {"create temp worktree branch", "find_reference (temp branch)", "open_from_worktree",
                             "reference_symbolic (HEAD -> line ref)", "ruzorivuv: attach HEAD to line ref",
                             "ruzorivuv worktree: failed to drop temp branch {}: {}"});
  hydrate_missing_payload_to_local_state(bare_repo, w, sid, *git_object_id(commit.get()));
  return w;
}

void cleanup_session_worktree(const stdfs::path& bare_repo, const stdfs::path& home, std::string_view sid) {
  require_short_sid(sid);
  stdfs::path w = session_worktree_path(home, sid);
  {
    store_git::RepoPtr bare = steps::open_bare(bare_repo);
    if (environment::WorktreePtr existing = steps::lookup_worktree(bare.get(), sid)) {
      // The working tree and its entry are the agent's to write: removed by descriptor below
      // (libgit2 would remove them by path, through whatever link was swapped in meanwhile).
      if (git_worktree_is_locked(nullptr, existing.get()) > 0)
        throw Error::fs("worktree prune", stdfs::path(git_worktree_path(existing.get())),
                        std::make_error_code(std::errc::device_or_resource_busy));
      remove_place(admin_entry(bare.get(), sid), "remove_dir_all (worktree entry)");
    }
  }
  remove_place(w, "remove_dir_all (worktree content)");
  store_git::RepoPtr bare = steps::open_bare(bare_repo);
  remove_stale_temp_branch_admin_entries(bare.get(), sid);
  drop_orphan_temp_branch(bare.get(), sid);
}

}  // namespace vornelith::ruzorivuv::worktree
