// The flat list of branches and tags for the git viewer, and the map from commit id to the
// labels that log pages carry. The application's own branches (the configuration branch and
// deleted sessions' branches) never show in either.

#include <fmt/format.h>

#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

using detail::check;

namespace {

bool hidden_local(std::string_view name) {
  return name == "vornelith/config" || name.starts_with("vornelith/deleted/");
}

// The list hides the application's branches of every remote.
bool hidden_remote_in_list(std::string_view name) {
  return name.find("/HEAD") != std::string_view::npos || name.ends_with("/vornelith/config") ||
         name.find("/vornelith/deleted/") != std::string_view::npos;
}

// The ref map hides only those of origin.
bool hidden_remote_in_map(std::string_view name) {
  return name.find("/HEAD") != std::string_view::npos || name == "origin/vornelith/config" ||
         name.starts_with("origin/vornelith/deleted/");
}

std::string branch_name(git_reference* ref) {
  const char* name = nullptr;
  if (git_branch_name(&name, ref) < 0) return {};
  return detail::utf8_or_empty(name);
}

// Calls fn(name, direct target or null) for every branch of the type; the result is libgit2's
// failure code when the iteration cannot start, else 0.
template <class Fn>
int for_each_branch(git_repository* repo, git_branch_t type, Fn&& fn) {
  git_reference_iterator* it = nullptr;
  if (int rc = branch_iterator(&it, repo, type); rc < 0) return rc;
  ReferenceIteratorPtr owner(it);
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) continue;  // an unreadable entry is skipped
    ReferencePtr ref_owner(ref);
    fn(branch_name(ref), git_reference_target(ref));
  }
  return 0;
}

struct TagItem {
  std::string name;
  std::string oid;  // the commit the tag peels to, else the id its reference points at
};

std::string tag_name(const char* ref_name) {
  std::string name = detail::utf8_lossy(ref_name);
  while (name.starts_with("refs/tags/")) name.erase(0, 10);
  return name;
}

// Returns libgit2's result code of the iteration.
int collect_tags(git_repository* repo, std::vector<TagItem>& out) {
  struct Ctx {
    git_repository* repo;
    std::vector<TagItem>* out;
  } ctx{repo, &out};
  auto cb = [](const char* name, git_oid* oid, void* payload) -> int {
    auto& c = *static_cast<Ctx*>(payload);
    std::string hex = oid_to_hex(*oid);
    git_object* obj = nullptr;
    if (git_object_lookup(&obj, c.repo, oid, GIT_OBJECT_ANY) == 0) {
      ObjectPtr owner(obj);
      git_object* peeled = nullptr;
      if (git_object_peel(&peeled, obj, GIT_OBJECT_COMMIT) == 0) {
        hex = oid_to_hex(*git_object_id(peeled));
        git_object_free(peeled);
      }
    }
    c.out->push_back(TagItem{tag_name(name), std::move(hex)});
    return 0;
  };
  return git_tag_foreach(repo, cb, &ctx);
}

}  // namespace

std::vector<RefInfo> GitService::list_refs() const {
  git_repository* repo = repo_.get();
  auto head = detail::head_target(repo);
  std::vector<RefInfo> out;

  int rc = for_each_branch(repo, GIT_BRANCH_LOCAL, [&](std::string name, const git_oid* target) {
    if (hidden_local(name)) return;
    bool is_head = target && head ? git_oid_equal(target, &*head) : (!target && !head);
    out.push_back(RefInfo{std::move(name), RefType::LocalBranch, target ? oid_to_hex(*target) : "", is_head});
  });
  check(rc, "Failed to list branches");

  rc = for_each_branch(repo, GIT_BRANCH_REMOTE, [&](std::string name, const git_oid* target) {
    if (hidden_remote_in_list(name)) return;
    out.push_back(RefInfo{std::move(name), RefType::RemoteBranch, target ? oid_to_hex(*target) : "", false});
  });
  check(rc, "Failed to list remote branches");

  std::vector<TagItem> tags;
  check(collect_tags(repo, tags), "Failed to list tags");
  for (auto& t : tags) out.push_back(RefInfo{std::move(t.name), RefType::Tag, std::move(t.oid), false});
  return out;
}

RefMap GitService::build_ref_map() const {
  git_repository* repo = repo_.get();
  RefMap map;
  for_each_branch(repo, GIT_BRANCH_LOCAL, [&](std::string name, const git_oid* target) {
    if (hidden_local(name) || !target) return;
    map[oid_to_hex(*target)].push_back(std::move(name));
  });
  for_each_branch(repo, GIT_BRANCH_REMOTE, [&](std::string name, const git_oid* target) {
    if (hidden_remote_in_map(name) || !target) return;
    map[oid_to_hex(*target)].push_back(std::move(name));
  });
  std::vector<TagItem> tags;
  collect_tags(repo, tags);  // a failed iteration keeps the labels gathered before it
  for (auto& t : tags) map[t.oid].push_back("tag: " + t.name);
  if (auto head = detail::head_target(repo)) map[oid_to_hex(*head)].push_back("HEAD");
  return map;
}

}  // namespace vornelith::environment
