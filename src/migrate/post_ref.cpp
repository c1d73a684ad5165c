#include "migrate/post_ref.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "migrate/agent_history.hpp"
#include "migrate/checkpoint_rows.hpp"
#include "migrate/git_tree.hpp"
#include "migrate/identity.hpp"
#include "migrate/live_workspace.hpp"
#include "migrate/scratch_dir.hpp"
#include "migrate/seeding.hpp"
#include "migrate/session_refs.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/state_dir.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
using environment::CommitPtr;
using environment::TreePtr;

namespace {

std::string shown(const stdfs::path& p) { return utf8::to_valid(p.native()); }

std::string error_text(const std::exception& e) { return e.what(); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string wip_message(const CheckpointRow& row) {
  std::string out = row.title.value_or("wip") + "\n\n";
  if (row.description && !blank(*row.description)) out += *row.description + "\n\n";  // as stored
  out += std::string(kMigratedFromTrailer) + row.id + "\n";
  out += "Vornelith-Kind: wip\n";
  out += "Vornelith-Legacy-Kind: " + row.kind + "\n";
  return out;
}

// Whole seconds since the epoch; a date that does not read is the epoch itself.
int64_t commit_seconds(const std::string& created_at) {
  const auto t = parse_rfc3339(created_at);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

[[noreturn]] void git_fail(int rc) { throw MigrateError(environment::git2_message(rc)); }

git_oid parent_for(const CheckpointRow& row, const CheckpointCommitMap& map, const std::optional<git_oid>& current) {
  if (row.parent_checkpoint_id) {
    if (auto found = map.find(*row.parent_checkpoint_id); found != map.end()) return found->second;
  }
  if (current) return *current;
  if (row.base_oid) {
    if (auto base = environment::parse_full_oid(*row.base_oid)) return *base;
  }
  throw MigrateError("legacy WIP checkpoint " + row.id + " has no migrated parent commit");
}

std::string read_manifest(const std::string& path) {
  try {
    return fs::read_file(path);
  } catch (const fs::FsError& e) {
    throw MigrateError("read manifest " + utf8::to_valid(path) + ": " + e.code.message());
  }
}

struct WipContext {
  const db::Database& db;
  std::optional<HydrationContext>& hydration;
  const std::string& legacy_session_id;
  const std::string& short_sid;
  const stdfs::path& bare_repo;
  git_repository* repo;
  const ruzorivuv::SessionMeta& meta;
  const Args& args;
  const MigratedCliSession& cli_session;
  const std::optional<git_oid>& current;
};

// One checkpoint; true when it wrote a WIP ref.
bool migrate_one(const WipContext& cx, const CheckpointRow& row, CheckpointCommitMap& map) {
  const git_oid parent_id = parent_for(row, map, cx.current);
  CommitPtr parent;
  {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, cx.repo, &parent_id) < 0) {
      throw MigrateError("legacy WIP checkpoint " + row.id + " parent commit " + environment::oid_to_hex(parent_id) +
                         " is not reachable");
    }
    parent.reset(raw);
  }

  const codec::Json manifest = codec::Json::parse(read_manifest(row.manifest_path));
  std::optional<environment::workspace::WorkspaceDelta> delta;
  try {
    delta = hydrate_checkpoint_delta(cx.hydration, cx.db, cx.legacy_session_id, row.manifest_path, cx.args.convex_url);
  } catch (const NoWrappedKey&) {
    throw MigrateError("no session key on this device for legacy WIP checkpoint " + row.id);
  }

  // The work directory and its session-state directory (decrypted artifacts) share one private
  // parent, gone on every path.
  ScratchDir scratch;
  const stdfs::path& work = scratch.work_dir();
  try {
    seed_from_oid(work, cx.bare_repo, environment::oid_to_hex(parent_id));
  } catch (const std::exception& e) {
    throw MigrateError("seed WIP checkpoint " + row.id + ": " + error_text(e));
  }
  if (delta) {
    try {
      apply_delta(work, *delta);
    } catch (const std::exception& e) {
      throw MigrateError("apply WIP checkpoint " + row.id + " delta: " + error_text(e));
    }
  }
  const stdfs::path worktree = ruzorivuv::repo_path::vornelith_home() / "w" / cx.short_sid;
  try {
    apply_legacy_vorn_artifacts(cx.hydration, cx.db, cx.legacy_session_id, cx.short_sid, work, worktree, manifest,
                                cx.meta.agent_type, cx.cli_session, cx.args.convex_url);
  } catch (const std::exception& e) {
    throw MigrateError("apply .vorn artifacts for WIP checkpoint " + row.id + ": " + error_text(e));
  }

  const git_oid tree_id = snapshot_directory_to_tree(cx.repo, work, parent_id);
  if (git_oid_equal(&tree_id, git_commit_tree_id(parent.get()))) {
    map[row.id] = parent_id;  // nothing changed: later checkpoints build on the same parent
    return false;
  }
  TreePtr tree;
  {
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, cx.repo, &tree_id); rc < 0) git_fail(rc);
    tree.reset(raw);
  }

  const std::string name = pick_commit_name({row.created_by_display_name, row.created_by_user_id, cx.meta.migrated_by});
  const std::string email = vornelith_local_email(name);
  git_signature* raw_sig = nullptr;
  if (int rc = git_signature_new(&raw_sig, name.c_str(), email.c_str(), commit_seconds(row.created_at), 0); rc < 0) {
    git_fail(rc);
  }
  environment::SignaturePtr sig(raw_sig);
  const std::string message = wip_message(row);
  git_oid commit_id;
  const git_commit* parents[] = {parent.get()};
  if (int rc = git_commit_create(&commit_id, cx.repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                                 tree.get(), 1, parents);
      rc < 0) {
    git_fail(rc);
  }

  const stdfs::path state = ruzorivuv::vorn::session_state_dir_for_worktree(work);
  try {
    ruzorivuv::vorn::write_payload_metadata_to_state_dir(state, commit_id, "migrated_wip");
  } catch (const std::exception& e) {
    throw MigrateError("write payload metadata for migrated WIP " + row.id + ": " + error_text(e));
  }
  try {
    ruzorivuv::vorn::write_payload_ref_from_state_dir(cx.repo, state, cx.short_sid, commit_id);
  } catch (const std::exception& e) {
    throw MigrateError("write payload ref for migrated WIP checkpoint " + row.id + ": " + error_text(e));
  }
  std::error_code ec;
  stdfs::remove_all(state, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw MigrateError("clean migrated WIP payload state " + shown(state) + ": " + ec.message());
  }

  const std::string ref = ruzorivuv::worktree::wip_ref_name(cx.short_sid, short_sid_from_uuid(row.id));
  git_reference* out = nullptr;
  if (int rc = git_reference_create(&out, cx.repo, ref.c_str(), &commit_id, 1, "vornelith-migrate: create legacy wip ref");
      rc < 0) {
    git_fail(rc);
  }
  git_reference_free(out);
  map[row.id] = commit_id;
  return true;
}

}  // namespace

std::string PostRefMigrationResult::note_suffix() const {
  std::vector<std::string> items;
  if (wip_refs != 0) items.push_back(std::to_string(wip_refs) + " WIP ref(s)");
  if (unsaved_workspace_paths != 0) items.push_back(std::to_string(unsaved_workspace_paths) + " unsaved workspace path(s)");
  if (items.empty()) return {};
  std::string out = " | finalized ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

bool legacy_session_row_exists(const db::Database& db, const std::string& legacy_session_id) {
  return db.query_one("SELECT id FROM sessions WHERE id = ?1 LIMIT 1", legacy_session_id).has_value();
}

uint64_t migrate_legacy_wip_refs(const db::Database& db, std::optional<HydrationContext>& hydration,
                                 const std::string& legacy_session_id, const std::string& short_sid,
                                 const stdfs::path& bare_repo, const ruzorivuv::SessionMeta& meta, const Args& args,
                                 const MigratedCliSession& cli_session) {
  auto repo = open_bare_repo(bare_repo);
  const auto rows = load_wip_checkpoints(db, legacy_session_id);
  if (rows.empty()) return 0;
  CheckpointCommitMap map = migrated_checkpoint_commit_map(repo.get(), short_sid);
  std::optional<git_oid> current;
  if (auto text = session_current_oid(bare_repo, short_sid)) {
    current = environment::parse_full_oid(*text);
    if (!current) {
      throw MigrateError("invalid current session oid for " + short_sid + ": unable to parse OID - not a full length hex id");
    }
  }
  // A row's base is the parent of one whose parent was never migrated.
  std::vector<git_oid> bases;
  for (const auto& row : rows) {
    std::optional<git_oid> base = row.base_oid ? environment::parse_full_oid(*row.base_oid) : std::nullopt;
    git_commit* found = nullptr;
    if (base && git_commit_lookup(&found, repo.get(), &*base) == 0) bases.push_back(*base);
    git_commit_free(found);
  }
  git_error_clear();
  write_for_session(repo.get(), short_sid, bases);
  const WipContext cx{db, hydration, legacy_session_id, short_sid, bare_repo, repo.get(), meta, args, cli_session, current};
  uint64_t written = 0;
  for (const auto& row : rows) {
    if (migrate_one(cx, row, map)) ++written;
  }
  return written;
}

PostRefMigrationResult complete_legacy_post_ref_migration(
    const db::Database& db, std::optional<HydrationContext>& hydration, const std::string& legacy_session_id,
    const std::string& short_sid, const stdfs::path& bare_repo, const stdfs::path& store_home,
    const stdfs::path& data_dir, const ruzorivuv::SessionMeta& meta, const Args& args,
    const MigratedCliSession& cli_session, const std::optional<std::string>& current_checkpoint_id) {
  PostRefMigrationResult result;
  result.wip_refs =
      migrate_legacy_wip_refs(db, hydration, legacy_session_id, short_sid, bare_repo, meta, args, cli_session);
  result.unsaved_workspace_paths = replay_legacy_live_workspace(legacy_session_id, short_sid, bare_repo, store_home,
                                                                data_dir, meta.agent_type, cli_session,
                                                                current_checkpoint_id);
  return result;
}

}  // namespace vornelith::migrate
