#include "migrate/mirror_only.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <variant>
#include <vector>

#include "common/hash.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "convex_client/crypto.hpp"
#include "environment/git2.hpp"
#include "http/client.hpp"
#include "migrate/chain_migration.hpp"
#include "migrate/convex_nodes.hpp"
#include "migrate/git_auth.hpp"
#include "migrate/git_tree.hpp"
#include "migrate/identity.hpp"
#include "migrate/legacy_crypto.hpp"
#include "migrate/scratch_dir.hpp"
#include "migrate/seeding.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
namespace worktree = ruzorivuv::worktree;
using environment::RepoPtr;
using environment::workspace::WorkspaceDelta;

namespace {

constexpr const char* kLineReflog = "vornelith-migrate: line";
constexpr const char* kMetaReflog = "vornelith-migrate: meta";
constexpr std::string_view kMigratedFromNodeTrailer = "Vornelith-Migrated-From-Node: ";

template <class F>
auto step(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw MigrateError(fmt::format("{}: {}", what, e.what()));
  }
}

CheckpointRow row_of(const ConvexNode& node) {
  CheckpointRow row;
  row.id = node.id;
  row.parent_checkpoint_id = node.parent_id;
  row.kind = node.kind;
  row.title = node.summary;
  row.description = node.description;
  row.base_oid = node.base_commit_oid;
  row.created_at = node.created_at;
  row.created_by_user_id = node.created_by;
  row.created_by_display_name = node.created_by_display_name;
  return row;
}

std::string source_of(const MirrorOnlySession& s) {
  if (s.pr_number) return fmt::format("pr:{}", *s.pr_number);
  if (s.issue_id) return "issue:" + *s.issue_id;
  if (s.branch_name) return "branch:" + *s.branch_name;
  return "new";
}

SessionMeta record_of(const MirrorOnlySession& s, const std::string& sid, const std::string& operator_name) {
  SessionMeta meta;
  meta.schema_version = 1;
  meta.session_id = s.convex_session_id;
  meta.short_sid = sid;
  meta.title = s.title;
  meta.agent_type = s.agent_type;
  meta.branch_name = s.branch_name;
  // The record holds no negative pull-request number; the source text keeps it as given.
  if (s.pr_number && *s.pr_number >= 0) meta.pr_number = static_cast<uint64_t>(*s.pr_number);
  meta.issue_id = s.issue_id;
  meta.source = source_of(s);
  meta.migrated_at = now_rfc3339();
  meta.migrated_by = operator_name;
  return meta;
}

// A root's base commit: its id, or the outcome that ends the call before anything is written.
std::variant<git_oid, SessionOutcome> resolve_base(git_repository* repo, const std::string& text) {
  git_oid oid;
  if (int rc = git_oid_fromstrn(&oid, text.data(), text.size()); rc != 0 || text.size() != GIT_OID_HEXSZ) {
    throw MigrateError(fmt::format("invalid base_oid {}: {}", text,
                                   rc != 0 ? environment::git2_message(rc) : "not a full object id"));
  }
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &oid) != 0) {
    return SessionOutcome{"failed",
                          fmt::format("base commit {} not reachable in local bare repo - run `git fetch` first", text)};
  }
  git_commit_free(commit);
  return oid;
}

// The session's content key for this device, kept in the context under the cloud session id.
SharedContentKey unwrap_for_device(HydrationContext& context, const std::string& convex_session_id) {
  std::string wrapped = fetch_wrapped_session_key(context.connection, convex_session_id, context.device_id);
  std::string key;
  try {
    key = unwrap_session_key(wrapped, context.private_key);
  } catch (const std::exception& e) {
    throw MigrateError(std::string("unwrap_session_key: ") + e.what());
  }
  SharedContentKey content_key = content_key_from_bytes(key);
  convex_client::crypto::wipe(key);
  context.session_keys.insert_or_assign(convex_session_id, content_key);
  return content_key;
}

}  // namespace

std::string mirror_only_short_sid(std::string_view convex_session_id) {
  auto digest = sha256(convex_session_id);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return encode_crockford13(value);
}

std::string migrated_node_message(const CheckpointRow& row) {
  std::string title = row.title ? *row.title : "node " + row.id;
  std::string body = row.description && !row.description->empty() ? *row.description + "\n\n" : "";
  return fmt::format("{}\n\n{}{}{}\n{}{}\n", title, body, kMigratedFromNodeTrailer, row.id, kKindTrailer, row.kind);
}

SessionOutcome migrate_mirror_only_session(const db::Database& db, const stdfs::path& home,
                                           std::optional<HydrationContext>& hydration,
                                           const MirrorOnlySession& session, const Args& args,
                                           const std::string& operator_name) {
  const std::string& cloud_id = session.convex_session_id;
  if (!session.clone_url) return {"deferred", fmt::format("project for {} not imported on this device", cloud_id)};
  auto owner_repo = ruzorivuv::repo_path::parse_org_repo(*session.clone_url);
  if (!owner_repo) return {"failed", "unparsable clone_url: " + *session.clone_url};
  const std::string slug = owner_repo->owner + "/" + owner_repo->name;
  const stdfs::path bare_repo = ruzorivuv::repo_path::bare_repo_path(home, owner_repo->owner, owner_repo->name);
  std::error_code ec;
  if (!stdfs::exists(stdfs::status(bare_repo, ec)) || ec) {
    return {"deferred", fmt::format("bare repo missing for {}; not migrating from this device", slug)};
  }
  const std::string sid = mirror_only_short_sid(cloud_id);
  RepoPtr repo = open_bare_repo(bare_repo);

  std::optional<ForgeAuth> auth;
  if (args.push) {
    auth = lookup_forge_auth_for_bare(db, repo.get());
    if (!auth) return {"failed", "no Git provider token in DB matches the bare repo's origin host"};
  }
  const std::string meta_ref = meta_ref_name(sid);
  git_oid existing;
  if (git_reference_name_to_id(&existing, repo.get(), meta_ref.c_str()) == 0) {
    if (!auth || args.dry_run) return {"skipped", "already migrated (local meta ref exists)"};
    size_t n = push_existing_session_refs(repo.get(), sid, *auth);
    return {"migrated", fmt::format("already had local refs; pushed {} existing ref(s) to origin", n)};
  }
  if (args.dry_run) {
    return {"not-implemented",
            fmt::format("(dry-run) mirror-only: would attempt Convex-pull for {} on {}", cloud_id, slug)};
  }

  if (!hydration) hydration.emplace(step("hydration init", [&] { return HydrationContext::init(args.convex_url, db); }));
  HydrationContext& context = *hydration;
  SharedContentKey key;
  try {
    key = unwrap_for_device(context, cloud_id);
  } catch (const NoWrappedKey&) {
    return {"deferred", "no session key on this device; another participant will migrate"};
  }

  std::vector<ConvexNode> nodes = fetch_node_chain_from_convex(context, cloud_id);
  if (nodes.empty()) return {"deferred", "session has no nodes on Convex"};
  // Every download ends before anything is written.
  std::shared_ptr<http::Client> http = http::api_client();
  std::map<std::string, std::optional<WorkspaceDelta>> deltas;
  for (const auto& node : nodes) {
    deltas.insert_or_assign(node.id, fetch_workspace_delta_for_node(context, *http, *key, node, cloud_id));
  }

  std::vector<CheckpointRow> rows;
  rows.reserve(nodes.size());
  for (const auto& node : nodes) rows.push_back(row_of(node));
  std::vector<CheckpointRow> sorted = topo_sort_checkpoints(rows);

  // Each root's chain is rebuilt from, and parented on, its own root's base commit (a root that
  // names none takes the first row's), so that a root started elsewhere keeps its own tree. All
  // bases are checked before anything is written.
  const std::optional<std::string>& first_base = sorted.front().base_oid;
  if (!first_base || first_base->empty()) throw MigrateError("root node has no baseOid");
  std::map<std::string, std::pair<git_oid, std::string>> base_of_root;
  for (const auto& row : sorted) {
    if (chain_root_to(sorted, row.id).front() != row.id) continue;
    const std::string& text = row.base_oid && !row.base_oid->empty() ? *row.base_oid : *first_base;
    auto base = resolve_base(repo.get(), text);
    if (auto* outcome = std::get_if<SessionOutcome>(&base)) return *outcome;
    base_of_root.insert_or_assign(row.id, std::make_pair(std::get<git_oid>(base), text));
  }

  std::vector<git_oid> bases;
  for (const auto& [root, base] : base_of_root) bases.push_back(base.first);
  write_for_session(repo.get(), sid, bases);

  std::map<std::string, git_oid> built;
  for (const auto& row : sorted) {
    std::vector<std::string> chain = chain_root_to(sorted, row.id);
    const git_oid& base = base_of_root.at(chain.front()).first;
    const std::string& base_text = base_of_root.at(chain.front()).second;
    ScratchDir scratch;
    const stdfs::path& work = scratch.work_dir();
    step("seed cp " + row.id + " from base", [&] { seed_from_oid(work, bare_repo, base_text); });
    for (const auto& id : chain) {
      auto it = deltas.find(id);
      if (it != deltas.end() && it->second) step("apply delta " + id, [&] { apply_delta(work, *it->second); });
    }
    git_oid tree = snapshot_directory_to_tree(repo.get(), work, base);
    git_oid parent = base;
    if (row.parent_checkpoint_id) {
      auto it = built.find(*row.parent_checkpoint_id);
      if (it == built.end()) throw MigrateError(fmt::format("parent node {} not materialized", *row.parent_checkpoint_id));
      parent = it->second;
    }
    built.insert_or_assign(
        row.id, write_migrated_row_commit(repo.get(), row, operator_name, migrated_node_message(row), tree, parent));
  }

  std::set<std::string> parents;
  for (const auto& row : sorted) {
    if (row.parent_checkpoint_id) parents.insert(*row.parent_checkpoint_id);
  }
  std::vector<std::string> leaves;
  for (const auto& row : sorted) {
    if (!parents.count(row.id)) leaves.push_back(row.id);
  }
  if (leaves.empty()) throw MigrateError("computed zero leaves for mirror-only session but at least one expected");
  for (const auto& id : leaves) {
    auto it = built.find(id);
    if (it == built.end()) throw MigrateError(fmt::format("leaf {} has no built commit", id));
    force_ref(repo.get(), worktree::line_ref_name(sid, short_sid_from_uuid(id)), it->second, kLineReflog);
  }
  // The meta ref marks the session converted, so it comes last.
  SessionMeta meta = record_of(session, sid, operator_name);
  std::string message = fmt::format("session meta (migrated from Convex {})\n\nshort_sid: {}\nconvex_session_id: {}\n",
                                    cloud_id, sid, cloud_id);
  force_ref(repo.get(), meta_ref, write_migrated_meta_commit(repo.get(), meta, message), kMetaReflog);

  std::string note = fmt::format("{} nodes pulled from Convex, {} line(s)", nodes.size(), leaves.size());
  if (auth) note += fmt::format(" + pushed {} ref(s) to origin", push_existing_session_refs(repo.get(), sid, *auth));
  return {"migrated", note};
}

}  // namespace vornelith::migrate
