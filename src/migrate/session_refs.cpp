#include "migrate/session_refs.hpp"

#include <fmt/format.h>

#include <set>

#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/store_objects.hpp"
#include "migrate/identity.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_git.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
namespace worktree = ruzorivuv::worktree;
using environment::CommitPtr;
using environment::ReferencePtr;
using environment::RepoPtr;

namespace {

constexpr const char* kCreateMeta = "vornelith-migrate: create meta";
constexpr const char* kCreateLine = "vornelith-migrate: create line ref";
constexpr const char* kCreatePublished = "vornelith-migrate: create published ref";
constexpr std::string_view kFallbackBranches[] = {"develop", "dev", "main", "master"};

[[noreturn]] void git_failure(std::string_view what, int rc) {
  throw MigrateError(fmt::format("{}: {}", what, environment::git2_message(rc)));
}

std::optional<git_oid> resolve(git_repository* repo, const std::string& name) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, name.c_str()) != 0) return std::nullopt;
  return oid;
}

// The commit a branch ref leads to (symbolic refs followed, tags peeled); none otherwise, so a
// line never stands on anything but a commit.
std::optional<git_oid> branch_tip(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return std::nullopt;
  ReferencePtr ref(raw);
  CommitPtr commit = environment::try_peel_to_commit(ref.get());
  if (!commit) return std::nullopt;
  return *git_commit_id(commit.get());
}

bool is_commit(git_repository* repo, const git_oid& oid) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &oid) != 0) return false;
  git_commit_free(raw);
  return true;
}

std::string trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

git_oid find_tip(git_repository* repo, const LocalRefTarget& target) {
  if (const auto* published = std::get_if<PublishedTarget>(&target)) {
    std::string local = "refs/heads/" + published->branch_name;
    std::string remote = "refs/remotes/origin/" + published->branch_name;
    if (auto tip = branch_tip(repo, local)) return *tip;
    if (auto tip = branch_tip(repo, remote)) return *tip;
    throw MigrateError(fmt::format("branch '{}' not found in bare repo (neither {} nor {})", published->branch_name,
                                   local, remote));
  }
  const auto& branchless = std::get<BranchlessTarget>(target);
  if (const auto& text = branchless.remembered_base_oid) {
    git_oid oid;
    if (int rc = git_oid_fromstrn(&oid, text->data(), text->size()); rc != 0) {
      throw MigrateError(fmt::format("invalid remembered base oid {}: {}", *text, environment::git2_message(rc)));
    }
    if (is_commit(repo, oid)) return oid;
  }
  std::vector<std::string> candidates;
  if (branchless.base_branch) {
    std::string base = trim_ascii(*branchless.base_branch);
    if (!base.empty()) candidates.push_back(base);
  }
  for (std::string_view name : kFallbackBranches) push_unique_branch(candidates, std::string(name));
  std::vector<std::string> tried;
  for (const auto& candidate : candidates) {
    for (const char* prefix : {"refs/heads/", "refs/remotes/origin/"}) {
      tried.push_back(prefix + candidate);
      if (auto tip = branch_tip(repo, tried.back())) return *tip;
    }
  }
  throw MigrateError(fmt::format("no base branch found in bare repo (tried {})", fmt::join(tried, ", ")));
}

}  // namespace

RepoPtr open_bare_repo(const stdfs::path& bare_repo) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, bare_repo.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc != 0) {
    throw MigrateError(
        fmt::format("open bare repo {}: {}", utf8::to_valid(bare_repo.native()), environment::git2_message(rc)));
  }
  return RepoPtr(raw);
}

void write_for_session(git_repository* repo, std::string_view sid, const std::vector<git_oid>& bases) {
  try {
    if (!bases.empty()) environment::store_objects::copy_to_session(repo, sid, bases);
  } catch (const std::exception& e) {
    throw MigrateError(fmt::format("copy the bases of session {} into its objects: {}", sid, e.what()));
  }
  if (int rc = ruzorivuv::store_git::scope_to_session(repo, sid); rc < 0)
    throw MigrateError(fmt::format("open the objects of session {}: {}", sid, environment::git2_message(rc)));
}

RepoPtr open_session_repo(const stdfs::path& bare_repo, std::string_view sid) {
  RepoPtr repo = open_bare_repo(bare_repo);
  write_for_session(repo.get(), sid);
  return repo;
}

void update_meta_ref(const stdfs::path& bare_repo, std::string_view sid, const SessionMeta& meta,
                     std::string_view message) {
  RepoPtr repo = open_session_repo(bare_repo, sid);
  ruzorivuv::session_meta::write_to_repo(repo.get(), sid, meta, message);
}

std::optional<std::string> session_published_oid(const stdfs::path& bare_repo, std::string_view sid) {
  RepoPtr repo = open_bare_repo(bare_repo);
  auto oid = resolve(repo.get(), worktree::published_ref_name(sid));
  if (!oid) return std::nullopt;
  return environment::oid_to_hex(*oid);
}

std::optional<std::string> session_current_oid(const stdfs::path& bare_repo, std::string_view sid) {
  stdfs::path wt = worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(), sid);
  std::error_code ec;
  if (stdfs::exists(wt, ec)) {
    git_repository* raw = nullptr;
    if (environment::git_door::open_ext(&raw, wt.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
      RepoPtr worktree_repo(raw);
      git_reference* head = nullptr;
      if (git_repository_head(&head, worktree_repo.get()) == 0) {
        ReferencePtr ref(head);
        if (const git_oid* target = git_reference_target(ref.get())) return environment::oid_to_hex(*target);
      }
    }
  }
  RepoPtr repo = open_bare_repo(bare_repo);
  std::string glob = worktree::line_glob(sid);
  git_reference_iterator* raw_it = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw_it, repo.get(), glob.c_str()); rc != 0) {
    git_failure("list " + glob, rc);
  }
  environment::ReferenceIteratorPtr it(raw_it);
  std::set<std::string> targets;
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    ReferencePtr owned(ref);
    if (const git_oid* target = git_reference_target(ref)) targets.insert(environment::oid_to_hex(*target));
  }
  if (targets.size() == 1) return *targets.begin();
  repo.reset();
  return session_published_oid(bare_repo, sid);
}

std::optional<std::string> migrated_checkpoint_id(std::string_view message) {
  if (!utf8::is_valid(message)) return std::nullopt;
  while (!message.empty()) {
    size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kMigratedFromTrailer.size() || line.substr(0, kMigratedFromTrailer.size()) != kMigratedFromTrailer) {
      continue;
    }
    std::string_view id = semantic_diff::trim_white_space(line.substr(kMigratedFromTrailer.size()));
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

CheckpointCommitMap migrated_checkpoint_commit_map(git_repository* repo, std::string_view sid) {
  std::vector<git_oid> tips;
  std::string glob = worktree::line_glob(sid);
  git_reference_iterator* raw_it = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw_it, repo, glob.c_str()); rc != 0) git_failure("list " + glob, rc);
  environment::ReferenceIteratorPtr it(raw_it);
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    ReferencePtr owned(ref);
    if (const git_oid* target = git_reference_target(ref)) tips.push_back(*target);
  }
  if (auto published = resolve(repo, worktree::published_ref_name(sid))) tips.push_back(*published);

  CheckpointCommitMap map;
  std::set<std::string> examined;
  for (const auto& tip : tips) {
    git_revwalk* raw_walk = nullptr;
    if (int rc = git_revwalk_new(&raw_walk, repo); rc != 0) git_failure("revwalk", rc);
    environment::RevwalkPtr walk(raw_walk);
    if (int rc = git_revwalk_push(walk.get(), &tip); rc != 0) git_failure("revwalk push", rc);
    git_oid oid;
    for (;;) {
      int rc = git_revwalk_next(&oid, walk.get());
      if (rc == GIT_ITEROVER) break;
      if (rc != 0) continue;
      if (!examined.insert(environment::oid_to_hex(oid)).second) continue;
      git_commit* raw = nullptr;
      if (git_commit_lookup(&raw, repo, &oid) != 0) continue;
      CommitPtr commit(raw);
      const char* message = git_commit_message_raw(commit.get());
      if (auto id = migrated_checkpoint_id(message ? message : "")) map.emplace(*id, oid);
    }
  }
  return map;
}

std::string migrated_meta_message(const SessionMeta& meta, std::optional<size_t> leaf_count) {
  std::string id = meta.session_id.value_or("(native)");
  std::string out = fmt::format("session meta (migrated from {})\n\nshort_sid: {}\nlegacy_uuid: {}", id, meta.short_sid, id);
  if (leaf_count) out += fmt::format("\nleaf_count: {}\n", *leaf_count);
  return out;
}

git_oid write_migrated_meta_commit(git_repository* repo, const SessionMeta& meta, const std::string& message) {
  namespace session_meta = ruzorivuv::session_meta;
  git_tree* raw_tree = nullptr;
  session_meta::TreeStep step{};
  if (int rc = session_meta::write_meta_tree(repo, session_meta::encode(meta), raw_tree, step); rc < 0) {
    git_failure("write meta tree", rc);
  }
  environment::TreePtr tree(raw_tree);
  std::string name = pick_commit_name({meta.migrated_by});
  std::string email = vornelith_local_email(name);
  git_signature* raw_sig = nullptr;
  if (int rc = git_signature_now(&raw_sig, name.c_str(), email.c_str()); rc != 0) git_failure("meta signature", rc);
  environment::SignaturePtr sig(raw_sig);
  git_oid commit;
  if (int rc = git_commit_create(&commit, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(), 0,
                                 nullptr);
      rc != 0) {
    git_failure("write meta commit", rc);
  }
  return commit;
}

void force_ref(git_repository* repo, const std::string& name, const git_oid& target, const char* reflog) {
  git_reference* out = nullptr;
  if (int rc = git_reference_create(&out, repo, name.c_str(), &target, 1, reflog); rc != 0) {
    git_failure("write ref " + name, rc);
  }
  git_reference_free(out);
}

SessionOutcome migrate_branchless_or_published_session_local(const stdfs::path& bare_repo, const std::string& sid,
                                                             const LocalRefTarget& target, const SessionMeta& meta,
                                                             bool push, const std::optional<ForgeAuth>& auth) {
  RepoPtr repo = open_bare_repo(bare_repo);
  if (push && !auth) throw MigrateError("--push requested but no Git provider auth available");
  std::string meta_ref = meta_ref_name(sid);
  if (resolve(repo.get(), meta_ref)) {
    if (!push) return {"skipped", "already migrated (local meta ref exists)"};
    size_t n = push_existing_session_refs(repo.get(), sid, *auth);
    return {"migrated", fmt::format("already had local refs; pushed {} existing ref(s) to origin", n)};
  }

  git_oid tip = find_tip(repo.get(), target);
  write_for_session(repo.get(), sid, {tip});
  git_oid meta_commit = write_migrated_meta_commit(repo.get(), meta, migrated_meta_message(meta));
  std::string line_ref = worktree::line_ref_name(sid, sid);
  bool published = std::holds_alternative<PublishedTarget>(target);
  // The meta ref marks the session converted, so it comes last: a failure before it leaves a
  // session the next run converts again rather than one it skips with refs missing.
  force_ref(repo.get(), line_ref, tip, kCreateLine);
  if (published) force_ref(repo.get(), worktree::published_ref_name(sid), tip, kCreatePublished);
  force_ref(repo.get(), meta_ref, meta_commit, kCreateMeta);

  std::string note = fmt::format("local refs created ({}) | tip={}", published ? 3 : 2,
                                 environment::oid_to_hex(tip).substr(0, 10));
  if (push) {
    std::vector<std::string> refs = {meta_ref, line_ref};
    if (published) refs.push_back(worktree::published_ref_name(sid));
    push_session_refs(repo.get(), refs, *auth);
    note += " + pushed to origin";
  }
  return {"migrated", note};
}

}  // namespace vornelith::migrate
