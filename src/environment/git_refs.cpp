// Read-only questions about references: ids behind refs and revisions, branch lists, the origin
// remote, the repository's own identity, checked-out and merged tests, unpushed branches and
// ahead/behind counts.

#include <string_view>

#include <fmt/format.h>

#include "environment/git_internal.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

using detail::check;
using detail::fail;
using detail::head_branch_name;

namespace {

// Calls visit(ref) for every branch of the type; fails with `list_step` when the listing cannot
// start and with "Failed to read branch" on an unreadable entry.
template <class Visit>
void visit_branches(git_repository* repo, git_branch_t type, std::string_view list_step, Visit&& visit) {
  git_reference_iterator* it = nullptr;
  check(branch_iterator(&it, repo, type), list_step);
  ReferenceIteratorPtr owner(it);
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) fail("Failed to read branch", rc);
    ReferencePtr ref_owner(ref);
    visit(ref);
  }
}

std::vector<std::string> list_branches(git_repository* repo, git_branch_t type, std::string_view list_step) {
  std::vector<std::string> out;
  visit_branches(repo, type, list_step, [&](git_reference* ref) {
    const char* name = nullptr;
    check(git_branch_name(&name, ref), "Failed to read branch");
    if (auto text = detail::utf8_or_none(name)) out.push_back(std::move(*text));
  });
  return out;
}

}  // namespace

// ----- ids and revisions -----------------------------------------------------------------------

std::optional<std::string> GitService::ref_tip_oid(const std::string& full_ref) const {
  auto id = detail::reference_name_to_id(repo_.get(), full_ref);
  if (!id) return std::nullopt;
  return oid_to_hex(*id);
}

std::optional<std::string> GitService::branch_tip_oid(const std::string& branch) const {
  auto id = detail::local_branch_target(repo_.get(), branch);
  if (!id) return std::nullopt;
  return oid_to_hex(*id);
}

std::optional<std::string> GitService::resolve_ref_oid(const std::string& revision) const {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo_.get(), revision.c_str()) < 0) return std::nullopt;
  ObjectPtr owner(obj);
  return oid_to_hex(*git_object_id(obj));
}

std::string GitService::resolve_branch_oid(const std::string& name) const {
  // The remote-tracking branch wins over a local branch of the same name.
  const std::string candidates[] = {"refs/remotes/origin/" + name, "refs/remotes/" + name, "refs/heads/" + name,
                                    "refs/tags/" + name};
  int rc = 0;
  for (const auto& full : candidates) {
    git_oid oid;
    rc = git_reference_name_to_id(&oid, repo_.get(), full.c_str());
    if (rc == 0) return oid_to_hex(oid);
  }
  fail(fmt::format("Cannot resolve ref '{}'", name), rc);
}

// ----- branches and remotes --------------------------------------------------------------------

std::vector<std::string> GitService::list_local_branches() const {
  return list_branches(repo_.get(), GIT_BRANCH_LOCAL, "Failed to list local branches");
}

std::vector<std::string> GitService::list_remote_branches() const {
  return list_branches(repo_.get(), GIT_BRANCH_REMOTE, "Failed to list remote branches");
}

bool GitService::local_branch_exists(const std::string& branch) const {
  git_reference* ref = nullptr;
  if (git_branch_lookup(&ref, repo_.get(), branch.c_str(), GIT_BRANCH_LOCAL) < 0) return false;
  git_reference_free(ref);
  return true;
}

bool GitService::remote_branch_exists(const std::string& branch) const {
  git_reference* ref = nullptr;
  if (git_branch_lookup(&ref, repo_.get(), ("origin/" + branch).c_str(), GIT_BRANCH_REMOTE) < 0) return false;
  git_reference_free(ref);
  return true;
}

// From the configuration, as get_remote_url below and for its reasons: the remote exists when it
// has a url or a pushurl, which is what git_remote_lookup asks before reading the rest.
bool GitService::has_origin_remote() const {
  git_config* cfg = nullptr;
  if (git_repository_config_snapshot(&cfg, repo_.get()) < 0) return false;
  ConfigPtr owner(cfg);
  for (const char* key : {"remote.origin.url", "remote.origin.pushurl"}) {
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, cfg, key) == 0) {
      git_config_entry_free(entry);
      return true;
    }
  }
  return false;
}

// Read from the configuration, not through git_remote_lookup, which loses memory on every call
// (git_remote_config.hpp) and reads refspecs and options nobody asked for. The answer is the same:
// remote.origin.url (none when empty), rewritten by the longest url.<base>.insteadOf prefix.
namespace {
std::string configured_origin_url(git_config* cfg) {
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, cfg, "remote.origin.url") < 0) return {};
  std::string url = entry->value ? entry->value : "";
  git_config_entry_free(entry);
  return url;
}
}  // namespace

std::optional<std::string> GitService::get_configured_remote_url() const {
  git_config* cfg = nullptr;
  if (git_repository_config_snapshot(&cfg, repo_.get()) < 0) return std::nullopt;
  ConfigPtr owner(cfg);
  const std::string url = configured_origin_url(cfg);
  if (url.empty()) return std::nullopt;
  return detail::utf8_or_none(url.c_str());
}

std::optional<std::string> GitService::get_remote_url() const { return origin_url_of(repo_.get()); }

std::optional<std::string> origin_url_of(git_repository* repo) {
  git_config* cfg = nullptr;
  if (git_repository_config_snapshot(&cfg, repo) < 0) return std::nullopt;
  ConfigPtr owner(cfg);
  const std::string url = configured_origin_url(cfg);
  if (url.empty()) return std::nullopt;
  return detail::utf8_or_none(rewritten_url(cfg, url, GIT_DIRECTION_FETCH).value_or(url).c_str());
}

// ----- user identity ---------------------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>> GitService::get_user_config() const {
  git_config* cfg = nullptr;
  check(git_repository_config(&cfg, repo_.get()), "Failed to open git config");
  ConfigPtr cfg_owner(cfg);
  git_config* local = nullptr;
  if (git_config_open_level(&local, cfg, GIT_CONFIG_LEVEL_LOCAL) < 0) return {std::nullopt, std::nullopt};
  ConfigPtr local_owner(local);
  git_config* snap = nullptr;
  check(git_config_snapshot(&snap, local), "Failed to snapshot local git config");
  ConfigPtr snap_owner(snap);
  auto get = [&](const char* key) -> std::optional<std::string> {
    const char* value = nullptr;
    if (git_config_get_string(&value, snap, key) < 0) return std::nullopt;
    return detail::utf8_or_none(value);
  };
  auto name = get("user.name");
  auto email = get("user.email");
  return {name, email};
}

void GitService::set_user_config(const std::optional<std::string>& name,
                                 const std::optional<std::string>& email) const {
  git_config* cfg = nullptr;
  check(git_repository_config(&cfg, repo_.get()), "Failed to open git config");
  ConfigPtr cfg_owner(cfg);
  git_config* local = nullptr;
  ConfigPtr local_owner;
  if (git_config_open_level(&local, cfg, GIT_CONFIG_LEVEL_LOCAL) == 0) local_owner.reset(local);
  git_config* target = local_owner ? local_owner.get() : cfg;
  auto apply = [&](const char* key, const std::optional<std::string>& value, std::string_view step) {
    if (value && !value->empty()) {
      check(git_config_set_string(target, key, value->c_str()), step);
    } else {
      git_config_delete_entry(target, key);  // a key that was not set is fine
    }
  };
  apply("user.name", name, "Failed to set user.name");
  apply("user.email", email, "Failed to set user.email");
}

// ----- worktrees and merge state ---------------------------------------------------------------

bool GitService::is_branch_checked_out(const std::string& branch) const {
  git_repository* repo = repo_.get();
  if (!git_repository_is_bare(repo)) {
    if (head_branch_name(repo) == branch) return true;
  }
  bool found = false;
  detail::visit_linked_worktrees(repo, [&](const char* name, git_repository* wt_repo) {
    found = detail::utf8_or_none(name) && head_branch_name(wt_repo) == branch;
    return found;
  });
  return found;
}

bool GitService::is_branch_merged(const std::string& branch, const std::string& target) const {
  git_repository* repo = repo_.get();
  auto branch_id = detail::local_branch_target(repo, branch);
  auto target_id = detail::reference_name_to_id(repo, "refs/remotes/origin/" + target);
  if (!target_id) target_id = detail::local_branch_target(repo, target);
  if (!branch_id || !target_id) return false;
  if (git_oid_equal(&*branch_id, &*target_id)) return true;
  return git_graph_descendant_of(repo, &*target_id, &*branch_id) == 1;
}

std::vector<std::string> GitService::unpushed_branches() const {
  git_repository* repo = repo_.get();
  std::vector<std::string> out;
  visit_branches(repo, GIT_BRANCH_LOCAL, "Failed to list branches", [&](git_reference* ref) {
    const char* raw_name = nullptr;
    if (git_branch_name(&raw_name, ref) < 0) return;
    auto name = detail::utf8_or_none(raw_name);
    if (!name) return;
    ReferencePtr upstream = detail::upstream_of(repo, ref);
    if (!upstream) {
      out.push_back(*name);
      return;
    }
    const git_oid* local = git_reference_target(ref);
    if (!local) return;
    const git_oid* up = git_reference_target(upstream.get());
    if (!up) {
      out.push_back(*name);
      return;
    }
    if (git_oid_equal(local, up)) return;
    // When the count itself fails we cannot show the commits are on the upstream: unpushed.
    auto counts = detail::ahead_behind(repo, *local, *up);
    if (!counts || counts->first >= 1) out.push_back(*name);
  });
  return out;
}

bool GitService::is_orphan_remote_branch(const std::string& branch, const std::vector<std::string>& bases) const {
  git_repository* repo = repo_.get();
  auto branch_id = detail::reference_name_to_id(repo, "refs/remotes/origin/" + branch);
  if (!branch_id) return false;
  for (const auto& base : bases) {
    auto base_id = detail::reference_name_to_id(repo, "refs/remotes/origin/" + base);
    if (!base_id) continue;
    if (git_oid_equal(&*base_id, &*branch_id)) return false;
    git_oid merge_base;
    if (git_merge_base(&merge_base, repo, &*branch_id, &*base_id) == 0) return false;
  }
  return true;
}

// ----- counts ----------------------------------------------------------------------------------

BranchComparison GitService::branch_ahead_behind(const std::string& a, const std::string& b) const {
  auto a_hex = resolve_branch_oid(a);
  auto b_hex = resolve_branch_oid(b);
  git_oid a_id, b_id;
  git_oid_fromstr(&a_id, a_hex.c_str());
  git_oid_fromstr(&b_id, b_hex.c_str());
  size_t ahead = 0, behind = 0;
  check(git_graph_ahead_behind(&ahead, &behind, repo_.get(), &a_id, &b_id), "Failed to compute ahead/behind");
  return BranchComparison{ahead, behind};
}

std::pair<uint32_t, uint32_t> GitService::get_ref_divergence(const std::string& revision) const {
  git_repository* repo = repo_.get();
  auto head_id = detail::head_target(repo);
  if (!head_id) return {0, 0};
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, revision.c_str()) < 0) return {0, 0};
  ObjectPtr obj_owner(obj);
  auto counts = detail::ahead_behind(repo, *head_id, *git_object_id(obj));
  if (!counts) return {0, 0};
  return {static_cast<uint32_t>(counts->first), static_cast<uint32_t>(counts->second)};
}

}  // namespace vornelith::environment
