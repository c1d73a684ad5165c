#include "ruzorivuv/tree_path_repair.hpp"

#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::worktree {

namespace {

constexpr std::string_view kRepairOp = "repair session tree paths";

auto logger() { return log::get("vornelith::ruzorivuv::worktree"); }

int check(int rc) {
  if (rc < 0) throw RepairGitError(store_git::message(rc));
  return rc;
}

environment::TreePtr lookup_tree(git_repository* repo, const git_oid& id) {
  git_tree* t = nullptr;
  check(git_tree_lookup(&t, repo, &id));
  return environment::TreePtr(t);
}

environment::CommitPtr lookup_commit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &id));
  return environment::CommitPtr(c);
}

bool is_tree_entry(const git_tree_entry* e) { return git_tree_entry_filemode(e) == GIT_FILEMODE_TREE; }

std::string_view entry_name(const git_tree_entry* e) { return git_tree_entry_name(e); }

struct FlatEntry {
  std::string path;
  git_oid id;
  git_filemode_t mode;
};

// Every non-tree entry below the tree with its portable path, in tree order.
std::vector<FlatEntry> portable_entries(git_repository* repo, const git_tree* root, std::string_view prefix) {
  std::vector<FlatEntry> out;
  struct Frame {
    environment::TreePtr owned;
    const git_tree* tree;
    std::string prefix;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({nullptr, root, std::string(prefix)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= git_tree_entrycount(f.tree)) {
      stack.pop_back();
      continue;
    }
    const git_tree_entry* e = git_tree_entry_byindex(f.tree, f.next++);
    std::string name(entry_name(e));
    for (char& c : name)
      if (c == '\\') c = '/';
    std::string path = f.prefix.empty() ? name : f.prefix + "/" + name;
    if (is_tree_entry(e)) {
      environment::TreePtr sub = lookup_tree(repo, *git_tree_entry_id(e));
      const git_tree* raw = sub.get();
      stack.push_back({std::move(sub), raw, std::move(path)});
    } else {
      out.push_back({std::move(path), *git_tree_entry_id(e), git_tree_entry_filemode(e)});
    }
  }
  return out;
}

bool is_dot_git(std::string_view c) {
  return c.size() == 4 && c[0] == '.' && (c[1] | 0x20) == 'g' && (c[2] | 0x20) == 'i' && (c[3] | 0x20) == 't';
}

// The first path that cannot be written as it stands: the same path twice, a file on the path
// of another entry's directory, or a component that is empty, ".", ".." or ".git" (a rewritten
// "..\x" must never become a way out of the worktree).
std::optional<std::string> first_collision(const std::vector<FlatEntry>& entries) {
  std::set<std::string_view> files;
  for (const auto& e : entries) {
    if (!files.insert(e.path).second) return e.path;
  }
  for (const auto& e : entries) {
    std::string_view p = e.path;
    size_t start = 0;
    for (;;) {
      size_t slash = p.find('/', start);
      std::string_view component = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (component.empty() || component == "." || component == ".." || is_dot_git(component)) return e.path;
      if (slash == std::string_view::npos) break;
      if (files.count(p.substr(0, slash))) return e.path;
      start = slash + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

PortablePathCollision::PortablePathCollision(std::string path)
    : std::runtime_error("non-portable tree paths collide at " + utf8::to_valid(path)), path_(std::move(path)) {}

bool is_system_commit_message(std::string_view message) {
  if (!utf8::is_valid(message)) return false;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    std::string_view line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos && line.substr(first).substr(0, 15) == "Vornelith-Kind:") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool tree_has_nonportable_path(git_repository* bare, const git_tree* tree, RepairMemo* memo) {
  if (memo && memo->clean_trees.count(*git_tree_id(tree))) return false;
  std::vector<git_oid> visited;
  std::vector<environment::TreePtr> pending;
  auto scan = [&](const git_tree* t) {
    visited.push_back(*git_tree_id(t));
    size_t n = git_tree_entrycount(t);
    for (size_t i = 0; i < n; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      if (entry_name(e).find('\\') != std::string_view::npos) return true;
      if (is_tree_entry(e) && !(memo && memo->clean_trees.count(*git_tree_entry_id(e)))) {
        pending.push_back(lookup_tree(bare, *git_tree_entry_id(e)));
      }
    }
    return false;
  };
  if (scan(tree)) return true;
  while (!pending.empty()) {
    environment::TreePtr t = std::move(pending.back());
    pending.pop_back();
    if (scan(t.get())) return true;
  }
  // Nothing found: every tree searched is clean.
  if (memo) memo->clean_trees.insert(visited.begin(), visited.end());
  return false;
}

void add_tree_entries_with_portable_paths(git_repository* bare, git_index* index, const git_tree* tree,
                                          std::string_view prefix) {
  std::vector<FlatEntry> entries = portable_entries(bare, tree, prefix);
  if (auto collision = first_collision(entries)) throw PortablePathCollision(*collision);
  for (const auto& e : entries) {
    git_index_entry entry{};
    entry.mode = e.mode;
    entry.id = e.id;
    entry.path = e.path.c_str();
    check(git_index_add(index, &entry));
  }
}

git_oid repair_commit_tree_paths(git_repository* bare, const git_commit* start, RepairMemo& memo) {
  // Iterative post-order over system commits: a commit is settled once all its parents are.
  std::vector<git_oid> stack{*git_commit_id(start)};
  while (!stack.empty()) {
    git_oid id = stack.back();
    if (memo.commits.count(id)) {
      stack.pop_back();
      continue;
    }
    environment::CommitPtr commit = lookup_commit(bare, id);
    const char* raw_message = git_commit_message_raw(commit.get());
    if (!is_system_commit_message(raw_message ? raw_message : "")) {
      memo.commits.emplace(id, id);
      stack.pop_back();
      continue;
    }
    unsigned nparents = git_commit_parentcount(commit.get());
    bool waiting = false;
    for (unsigned i = 0; i < nparents; ++i) {
      const git_oid* p = git_commit_parent_id(commit.get(), i);
      if (!memo.commits.count(*p)) {
        stack.push_back(*p);
        waiting = true;
      }
    }
    if (waiting) continue;
    stack.pop_back();

    std::vector<git_oid> parents;
    bool parent_changed = false;
    for (unsigned i = 0; i < nparents; ++i) {
      const git_oid* p = git_commit_parent_id(commit.get(), i);
      const git_oid& repaired = memo.commits.at(*p);
      parent_changed = parent_changed || !git_oid_equal(p, &repaired);
      parents.push_back(repaired);
    }

    environment::TreePtr tree = lookup_tree(bare, *git_commit_tree_id(commit.get()));
    git_oid new_tree = *git_tree_id(tree.get());
    if (tree_has_nonportable_path(bare, tree.get(), &memo)) {
      git_index* raw_index = nullptr;
      check(git_index_new(&raw_index));
      environment::IndexPtr index(raw_index);
      try {
        add_tree_entries_with_portable_paths(bare, index.get(), tree.get(), "");
        check(git_index_write_tree_to(&new_tree, index.get(), bare));
      } catch (const PortablePathCollision& e) {
        logger()->warn("ruzorivuv worktree: leaving commit {} unrepaired: {}", environment::oid_to_hex(id), e.what());
      }
    }

    if (!parent_changed && git_oid_equal(&new_tree, git_tree_id(tree.get()))) {
      memo.commits.emplace(id, id);
      continue;
    }
    environment::TreePtr written = lookup_tree(bare, new_tree);
    std::vector<environment::CommitPtr> parent_commits;
    std::vector<const git_commit*> parent_ptrs;
    for (const auto& p : parents) {
      parent_commits.push_back(lookup_commit(bare, p));
      parent_ptrs.push_back(parent_commits.back().get());
    }
    git_oid rewritten;
    check(git_commit_create(&rewritten, bare, nullptr, git_commit_author(commit.get()),
                            git_commit_committer(commit.get()), git_commit_message_encoding(commit.get()),
                            raw_message ? raw_message : "", written.get(), parent_ptrs.size(), parent_ptrs.data()));
    memo.commits.emplace(id, rewritten);
  }
  return memo.commits.at(*git_commit_id(start));
}

size_t repair_session_tree_paths(git_repository* bare, std::string_view sid) {
  require_short_sid(sid);
  std::vector<std::string> names;
  auto collect = [&](std::string_view name) {
    if (utf8::is_valid(name)) names.emplace_back(name);
    return true;
  };
  if (int rc = store_git::visit_ref_names(bare, line_glob(sid), collect); rc < 0) {
    throw Error::git_last(sid, kRepairOp, rc);
  }
  if (int rc = store_git::visit_ref_names(bare, wip_glob(sid), collect); rc < 0) {
    throw Error::git_last(sid, kRepairOp, rc);
  }
  {
    git_oid ignored;
    std::string published = published_ref_name(sid);
    if (git_reference_name_to_id(&ignored, bare, published.c_str()) == 0) names.push_back(published);
  }

  RepairMemo memo;
  size_t moved = 0;
  try {
    for (const auto& name : names) {
      git_oid old_id;
      if (git_reference_name_to_id(&old_id, bare, name.c_str()) != 0) continue;
      git_commit* raw = nullptr;
      if (git_commit_lookup(&raw, bare, &old_id) != 0) continue;
      environment::CommitPtr commit(raw);
      git_oid new_id = repair_commit_tree_paths(bare, commit.get(), memo);
      if (git_oid_equal(&new_id, &old_id)) continue;

      // Moved only from where it was read: a checkpoint made meanwhile is never lost (the next
      // pass repairs that line).
      git_reference* out = nullptr;
      int rc = git_reference_create_matching(&out, bare, name.c_str(), &new_id, 1, &old_id,
                                             "ruzorivuv: repair non-portable tree paths");
      git_reference_free(out);
      if (rc == GIT_EMODIFIED) continue;
      check(rc);

      std::string new_payload = vorn::git::payload_ref_name(sid, new_id);
      environment::RepoPtr payloads = vorn::open_payload_repository(bare);
      git_oid existing;
      if (git_reference_name_to_id(&existing, payloads.get(), new_payload.c_str()) != 0) {
        if (auto old_payload = store_git::direct_target(payloads.get(), vorn::git::payload_ref_name(sid, old_id))) {
          git_reference* p = nullptr;
          int prc = git_reference_create(&p, payloads.get(), new_payload.c_str(), &*old_payload, 1,
                                         "ruzorivuv: copy payload ref for repaired checkpoint");
          git_reference_free(p);
          check(prc);
        }
      }
      ++moved;
    }
  } catch (const RepairGitError& e) {
    throw Error::git(sid, kRepairOp, e.what());
  }
  if (moved > 0) {
    logger()->warn("ruzorivuv worktree: repaired {} ref(s) with non-portable git tree paths for session {}", moved, sid);
  }
  return moved;
}

}  // namespace vornelith::ruzorivuv::worktree
