#include "environment/git_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/beneath.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_write_internal.hpp"

namespace vornelith::environment {

namespace detail {

void fail(std::string_view step, int rc) { throw Error::git(fmt::format("{}: {}", step, git2_message(rc))); }

int set_index(git_repository* repo, git_index* index) {
  if (int rc = git_repository_set_index(repo, nullptr); rc < 0 || !index) {
    if (rc == 0) git_door::index_dropped(repo);
    return rc;
  }
  return git_repository_set_index(repo, index);
}

void fail_text(std::string_view step, std::string_view cause) {
  throw Error::git(fmt::format("{}: {}", step, cause));
}

std::optional<std::string> utf8_or_none(const char* s) {
  if (!s) return std::nullopt;
  std::string_view v(s);
  if (!utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::string utf8_or_empty(const char* s) { return utf8_or_none(s).value_or(std::string()); }

std::string utf8_lossy(const char* s) { return s ? utf8::to_valid(s) : std::string(); }
std::string utf8_lossy(std::string_view s) { return utf8::to_valid(s); }

ReferencePtr find_reference(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, name.c_str()) < 0) return nullptr;
  return ReferencePtr(ref);
}

ReferencePtr upstream_of(git_repository* repo, git_reference* branch) {
  const char* short_name = nullptr;
  if (git_branch_name(&short_name, branch) < 0 || !short_name) return nullptr;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) return nullptr;
  ConfigPtr config(raw);
  auto value = [&](const std::string& key) -> std::string {
    const char* text = nullptr;
    return git_config_get_string(&text, config.get(), key.c_str()) == 0 && text ? text : "";
  };
  const std::string remote = value(fmt::format("branch.{}.remote", short_name));
  const std::string merge = value(fmt::format("branch.{}.merge", short_name));
  if (remote.empty() || merge.empty()) return nullptr;
  if (remote == ".") return find_reference(repo, merge);
  if (value(fmt::format("remote.{}.url", remote)).empty() && value(fmt::format("remote.{}.pushurl", remote)).empty())
    return nullptr;
  std::vector<std::string> specs;
  git_config_get_multivar_foreach(
      config.get(), fmt::format("remote.{}.fetch", remote).c_str(), nullptr,
      [](const git_config_entry* entry, void* out) {
        if (entry->value) static_cast<std::vector<std::string>*>(out)->emplace_back(entry->value);
        return 0;
      },
      &specs);
  for (const auto& text : specs) {
    git_refspec* spec = nullptr;
    if (git_refspec_parse(&spec, text.c_str(), 1) < 0) continue;
    std::unique_ptr<git_refspec, decltype(&git_refspec_free)> owned(spec, git_refspec_free);
    if (!git_refspec_src_matches(spec, merge.c_str())) continue;
    git_buf name = GIT_BUF_INIT;
    const int rc = git_refspec_transform(&name, spec, merge.c_str());
    ReferencePtr found = rc == 0 && name.ptr ? find_reference(repo, name.ptr) : nullptr;
    git_buf_dispose(&name);
    return found;
  }
  return nullptr;
}

std::optional<git_oid> reference_name_to_id(git_repository* repo, const std::string& name) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, name.c_str()) < 0) return std::nullopt;
  return oid;
}

std::optional<git_oid> local_branch_target(git_repository* repo, const std::string& branch) {
  git_reference* ref = nullptr;
  if (git_branch_lookup(&ref, repo, branch.c_str(), GIT_BRANCH_LOCAL) < 0) return std::nullopt;
  ReferencePtr owner(ref);
  const git_oid* target = git_reference_target(ref);
  if (!target) return std::nullopt;
  return *target;
}

std::optional<std::pair<size_t, size_t>> ahead_behind(git_repository* repo, const git_oid& a, const git_oid& b) {
  size_t ahead = 0, behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, &a, &b) < 0) return std::nullopt;
  return std::make_pair(ahead, behind);
}

std::optional<git_oid> head_target(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) < 0) return std::nullopt;
  ReferencePtr owner(head);
  const git_oid* t = git_reference_target(head);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> head_branch_name(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) < 0) return std::nullopt;
  ReferencePtr owner(head);
  if (!git_reference_is_branch(head)) return std::nullopt;
  return utf8_or_none(git_reference_shorthand(head));
}

void visit_linked_worktrees(git_repository* repo, const std::function<bool(const char*, git_repository*)>& visit) {
  Git2StrArray names;
  if (git_worktree_list(&names.arr, repo) < 0) return;
  for (size_t i = 0; i < names.arr.count; ++i) {
    git_worktree* wt = nullptr;
    if (git_worktree_lookup(&wt, repo, names.arr.strings[i]) < 0) continue;
    WorktreePtr wt_owner(wt);
    git_repository* wt_repo = nullptr;
    if (git_door::open_ext(&wt_repo, git_worktree_path(wt), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
      continue;
    RepoPtr wt_repo_owner(wt_repo);
    if (visit(names.arr.strings[i], wt_repo)) return;
  }
}

DiffPtr diff_against_first_parent(git_repository* repo, git_commit* commit, const git_diff_options* opts) {
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, commit), "Failed to get tree");
  TreePtr tree_owner(tree);
  TreePtr parent_tree;
  if (git_commit_parentcount(commit) > 0) {
    git_commit* parent = nullptr;
    check(git_commit_parent(&parent, commit, 0), "Failed to get parent");
    CommitPtr parent_owner(parent);
    git_tree* pt = nullptr;
    check(git_commit_tree(&pt, parent), "Failed to get parent tree");
    parent_tree.reset(pt);
  }
  git_diff* raw = nullptr;
  check(git_diff_tree_to_tree(&raw, repo, parent_tree.get(), tree, opts), "Failed to diff");
  return DiffPtr(raw);
}

git_oid head_target_or_fail(git_repository* repo) {
  if (auto t = head_target(repo)) return *t;
  throw Error::git("No HEAD");
}

git_oid resolve_base_branch(git_repository* repo, const std::string& base) {
  if (auto remote = reference_name_to_id(repo, "refs/remotes/origin/" + base)) return *remote;
  std::string step = fmt::format("Cannot resolve base branch '{}'", base);
  git_reference* branch = nullptr;
  int rc = git_branch_lookup(&branch, repo, base.c_str(), GIT_BRANCH_LOCAL);
  if (rc < 0) fail(step, rc);
  ReferencePtr owner(branch);
  const git_oid* t = git_reference_target(branch);
  if (!t) fail_text(step, "no target");
  return *t;
}

git_oid parse_commit_id(const std::string& text) {
  auto oid = parse_full_oid(text);
  if (!oid) fail_text(fmt::format("Invalid OID '{}'", text), "expected 40 hexadecimal digits");
  return *oid;
}

}  // namespace detail

bool is_mcp_managed_path(std::string_view path) {
  if (path.empty()) return false;
  if (path == ".claude/settings.local.json" || path == "opencode.json" || path == ".mcp.json") return true;
  return path.starts_with(".codex/") || path.starts_with(".gemini/");
}

GitService GitService::open(const std::string& path) { return GitService(RepoPtr(git_door::open_checked(path))); }

void GitService::hold_index_file() { held_index_ = std::make_shared<detail::HeldIndexFile>(repo_.get()); }

void GitService::with_worktree(const std::function<void(const GitService&)>& read) const {
  git_door::worktree_step(repo_.get(), [&](git_repository* step) {
    if (step == repo_.get()) {
      read(*this);
      return;
    }
    // The step's repository stays the door's: lent, never owned.
    GitService walled{RepoPtr(step)};
    struct Lent {
      GitService& service;
      ~Lent() { (void)std::move(service).take_repository().release(); }
    } lent{walled};
    read(walled);
  });
}

std::optional<std::filesystem::path> GitService::workdir() const { return git_door::work_tree_of(repo_.get()); }

SignaturePtr GitService::commit_signature() const {
  git_signature* sig = nullptr;
  if (git_signature_default(&sig, repo_.get()) == 0) return SignaturePtr(sig);
  git2_check(git_signature_now(&sig, kFallbackUserName, kFallbackUserEmail), "Failed to create signature");
  return SignaturePtr(sig);
}

std::string nested_too_deep_text(std::string_view path) {
  return fmt::format("the directory {} is nested deeper than {} directories", utf8::to_valid(path), kMaxDirectoryDepth);
}

namespace {
// The names a search of the working tree's directories lists at most.
constexpr size_t kMostNamesSearched = 1'000'000;

// Each directory below the work tree of `repo` that libgit2's walks meet, in byte order, depth
// first: no ignored directory entered, no link, no ".git"; a nested repository is entered (libgit2
// looks into one for the files it holds). `found` is told each (its descriptor, its path in the tree,
// its depth) until it names a path, the walk's answer. Opened through descriptors, so a path
// longer than the system allows is walked too; nullopt past kMostNamesSearched names.
std::optional<std::string> search_directories(
    git_repository* repo, const std::function<std::optional<std::string>(int, const std::string&, size_t)>& found) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  fs::UniqueFd root(::open(workdir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  size_t names_left = kMostNamesSearched;
  bool spent = false;
  const auto ignored = [&](const std::string& dir) {
    int yes = 0;
    const bool known = git_ignore_path_is_ignored(&yes, repo, (dir + "/").c_str()) == 0;
    git_error_clear();
    return known && yes != 0;
  };
  std::function<std::optional<std::string>(int, const std::string&, size_t)> walk =
      [&](int dir, const std::string& rel, size_t depth) -> std::optional<std::string> {
    auto names = fs::beneath::names_in(dir);
    if (!names) return std::nullopt;
    if (names->size() > names_left) {
      spent = true;
      return std::nullopt;
    }
    names_left -= names->size();
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (name == ".git") continue;
      fs::UniqueFd sub(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;  // no directory
      std::string path = rel.empty() ? name : rel + "/" + name;
      if (auto answer = found(sub.get(), path, depth + 1)) return answer;
      if (ignored(path)) continue;
      if (auto answer = walk(sub.get(), path, depth + 1)) return answer;
      if (spent) return std::nullopt;
    }
    return std::nullopt;
  };
  return walk(root.get(), "", 0);
}

}  // namespace

std::optional<std::string> directory_nested_too_deep(git_repository* repo) {
  return search_directories(repo, [](int, const std::string& path, size_t depth) -> std::optional<std::string> {
    if (depth > kMaxDirectoryDepth) return path;
    return std::nullopt;
  });
}

std::optional<std::string> nested_repository(git_repository* repo) {
  return search_directories(repo, [](int dir, const std::string& path, size_t) -> std::optional<std::string> {
    struct stat st {};
    if (::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) return path;
    return std::nullopt;
  });
}

namespace detail {

void on_worktree(git_repository* repo, HeldIndexFile* held,
                 const std::function<void(git_repository*, HeldIndexFile*)>& work) {
  git_door::worktree_step(repo, [&](git_repository* step) {
    try {
      work(step, step == repo ? held : nullptr);
    } catch (const Error& e) {
      // libgit2 names no directory where the nesting stopped its walk: found here, on the step's
      // repository (under the session's walls, for a sandboxed one).
      if (e.message().find("directory nesting too deep") == std::string::npos) throw;
      const auto deep = directory_nested_too_deep(step);
      if (!deep) throw;
      throw Error::invalid_operation(nested_too_deep_text(*deep));
    }
  });
}

TreePtr lookup_tree(git_repository* repo, const git_oid& id, std::string_view step) {
  git_tree* t = nullptr;
  check(git_tree_lookup(&t, repo, &id), step);
  return TreePtr(t);
}

TreePtr write_index_tree(git_repository* repo, git_index* index) {
  git_oid tree_id;
  check(git_index_write_tree(&tree_id, index), "Failed to write tree");
  return lookup_tree(repo, tree_id, "Failed to find tree");
}

SignaturePtr signature_or_fail(const GitService& git) {
  try {
    return git.commit_signature();
  } catch (const Error& e) {
    fail_text("Failed to get signature", e.message());
  }
}

}  // namespace detail

}  // namespace vornelith::environment
