#include "migrate/local_session.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "common/paths.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "migrate/chain_migration.hpp"
#include "migrate/git_auth.hpp"
#include "migrate/identity.hpp"
#include "migrate/legacy_sql.hpp"
#include "migrate/mirror_only.hpp"
#include "migrate/post_ref.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
using codec::Json;

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool present(const std::optional<std::string>& text) { return text && !trimmed(*text).empty(); }

std::optional<std::string> present_or_none(const std::optional<std::string>& text) {
  return present(text) ? text : std::nullopt;
}

std::string split_note(const SplitCounts& c) {
  return fmt::format(
      " | split: {} checkpoint(s), {} shadow-op(s), {} base-merge-log row(s), {} guest-agent row(s) snapshotted",
      c.checkpoints, c.shadow_ops, c.base_merge_logs, c.guest_agents);
}

// A record that cannot be read counts as no record.
std::optional<SessionMeta> load_meta(const stdfs::path& bare, const std::string& sid) {
  try {
    return SessionMeta::load(bare, sid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr const char* kNoToken = "no Git provider token in DB matches the bare repo's origin host";

std::optional<ForgeAuth> forge_auth(const db::Database& db, const stdfs::path& bare) {
  environment::RepoPtr repo = open_bare_repo(bare);
  return lookup_forge_auth_for_bare(db, repo.get());
}

// Everything one session's steps share.
struct Session {
  const std::string& id;
  const stdfs::path& home;
  const db::Database& db;
  const Args& args;
  std::optional<HydrationContext>& cloud;
  MigrationSessionDetails details;
  stdfs::path bare;
  std::string sid;
  stdfs::path data_dir;
  MigratedCliSession cli;
};

struct Completion {
  PostRefMigrationResult post_ref;
  SplitCounts split;
};

// A session whose record exists (found here or fetched from origin): the record repaired, the
// legacy work in progress and live workspace carried over while the legacy row exists, then the
// split with the commits the session stands on.
Completion complete_existing(Session& s, const SessionMeta& stored) {
  SessionMeta record = repair_existing_migrated_meta(stored, s.data_dir, s.details.title, s.bare, s.sid);
  Completion done;
  if (legacy_session_row_exists(s.db, s.id)) {
    done.post_ref = complete_legacy_post_ref_migration(s.db, s.cloud, s.id, s.sid, s.bare, s.home, s.data_dir, record,
                                                       s.args, s.cli, s.details.current_checkpoint_id);
  }
  std::optional<std::string> current = session_current_oid(s.bare, s.sid);
  std::optional<std::string> published = session_published_oid(s.bare, s.sid);
  done.split = split_legacy_session_into_v2(s.db, s.id, s.sid, record.cli_session_id, current, published);
  return done;
}

// After a conversion that wrote or found the refs.
SessionOutcome finalise(Session& s, const SessionMeta& prepared, const SessionOutcome& migration) {
  if (migration.word == "skipped") {
    if (!s.db.query_one("SELECT id FROM sessions WHERE id = ?1", s.id)) return migration;
  } else if (migration.word != "migrated") {
    return migration;
  }
  SessionMeta record = load_meta(s.bare, s.sid).value_or(prepared);
  PostRefMigrationResult post_ref;
  try {
    post_ref = complete_legacy_post_ref_migration(s.db, s.cloud, s.id, s.sid, s.bare, s.home, s.data_dir, record,
                                                  s.args, s.cli, s.details.current_checkpoint_id);
  } catch (const std::exception& e) {
    return {"failed", fmt::format("ruzorivuv refs written but legacy workspace finalization failed for {}: {}. Re-run "
                                  "migrate to retry the finalization.",
                                  s.id, e.what())};
  }
  std::optional<std::string> cli_id = record.cli_session_id ? record.cli_session_id : s.cli.target_cli_session_id;
  std::optional<std::string> published = session_published_oid(s.bare, s.sid);
  std::optional<std::string> current = session_current_oid(s.bare, s.sid);
  SplitCounts split;
  try {
    split = split_legacy_session_into_v2(s.db, s.id, s.sid, cli_id, current, published);
  } catch (const std::exception& e) {
    return {"failed", fmt::format("ruzorivuv refs written but legacy row split failed for {}: {}. Re-run migrate to "
                                  "retry the split.",
                                  s.id, e.what())};
  }
  return {migration.word, migration.note.value_or("") + post_ref.note_suffix() + split_note(split)};
}

}  // namespace

std::optional<std::string> json_string(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<MigrationSessionDetails> migration_session_details_from_row(const db::Database& db,
                                                                          const std::string& session_id) {
  auto row = db.query_one(
      "SELECT id, project_id, title, agent_type, branch_name, base_branch, pr_number, pr_url, issue_id, issue_url, "
      "created_at, cli_session_id, current_checkpoint_id, last_published_checkpoint_id, upstream_base_tip_oid "
      "FROM sessions WHERE id = ?1",
      session_id);
  if (!row) return std::nullopt;
  using Text = std::optional<std::string>;
  MigrationSessionDetails d;
  d.project_id = row->get<Text>("project_id");
  d.title = row->get<Text>("title");
  d.agent_type = row->get<Text>("agent_type");
  d.branch_name = row->get<Text>("branch_name");
  d.base_branch = row->get<Text>("base_branch");
  d.pr_number = row->get<std::optional<int64_t>>("pr_number");
  d.pr_url = row->get<Text>("pr_url");
  d.issue_id = row->get<Text>("issue_id");
  d.issue_url = row->get<Text>("issue_url");
  d.created_at = row->get<Text>("created_at");
  d.cli_session_id = row->get<Text>("cli_session_id");
  d.current_checkpoint_id = row->get<Text>("current_checkpoint_id");
  d.last_published_checkpoint_id = row->get<Text>("last_published_checkpoint_id");
  d.upstream_base_tip_oid = row->get<Text>("upstream_base_tip_oid");
  return d;
}

MigrationSessionDetails migration_session_details_from_undo(const db::Database& db, const std::string& session_id) {
  std::optional<std::string> row_data = db.query_value<std::string>(
      "SELECT row_data FROM migration_undo WHERE short_sid = ?1 AND source_table = 'sessions'",
      short_sid_from_uuid(session_id));
  if (!row_data) throw MigrateError("session " + session_id + " not in sessions or migration undo log");
  codec::Document doc = codec::parse_json(*row_data);
  const Json& row = *doc.root;
  MigrationSessionDetails d;
  d.project_id = json_string(row, "project_id");
  d.title = json_string(row, "title");
  d.agent_type = json_string(row, "agent_type");
  d.cli_session_id = json_string(row, "cli_session_id");
  d.branch_name = json_string(row, "branch_name");
  d.base_branch = json_string(row, "base_branch");
  d.pr_url = json_string(row, "pr_url");
  d.issue_id = json_string(row, "issue_id");
  d.issue_url = json_string(row, "issue_url");
  d.created_at = json_string(row, "created_at");
  d.current_checkpoint_id = json_string(row, "current_checkpoint_id");
  d.last_published_checkpoint_id = json_string(row, "last_published_checkpoint_id");
  d.upstream_base_tip_oid = json_string(row, "upstream_base_tip_oid");
  if (row.is_object()) {
    auto pr = row.find("pr_number");
    // Integers only: a fraction, an exponent or a value past the signed range counts as absent.
    if (pr != row.end() && pr->is_number_integer()) {
      if (!pr->is_number_unsigned()) d.pr_number = pr->get<int64_t>();
      else if (pr->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        d.pr_number = static_cast<int64_t>(pr->get<uint64_t>());
    }
  }
  return d;
}

uint64_t probe_chain_hydration(const db::Database& db, const std::string& session_id) {
  return static_cast<uint64_t>(db.query_value<int64_t>("SELECT COUNT(*) FROM session_checkpoints WHERE session_id = ?1 "
                                                       "AND kind NOT IN ('wip', 'auto_update')",
                                                       session_id)
                                   .value_or(0));
}

SessionMeta prepare_migrated_session_meta(const MigrationSessionDetails& d, const std::string& session_id,
                                          const std::string& sid, const std::string& operator_name,
                                          const MigratedCliSession& cli) {
  SessionMeta meta;
  meta.schema_version = 1;
  meta.session_id = session_id;
  meta.short_sid = sid;
  meta.title = d.title;
  meta.agent_type = d.agent_type;
  meta.branch_name = d.branch_name;
  meta.base_branch = d.base_branch;
  // The record holds no negative PR number; the source still names what the row had.
  if (d.pr_number && *d.pr_number >= 0) meta.pr_number = static_cast<uint64_t>(*d.pr_number);
  meta.pr_url = d.pr_url;
  meta.issue_id = d.issue_id;
  meta.issue_url = d.issue_url;
  meta.cli_session_id = cli.target_cli_session_id;
  if (d.pr_number) meta.source = fmt::format("pr:{}", *d.pr_number);
  else if (d.issue_id) meta.source = "issue:" + *d.issue_id;
  else if (d.branch_name) meta.source = "branch:" + *d.branch_name;
  else meta.source = "new";
  meta.created_at = d.created_at;
  meta.migrated_at = now_rfc3339();
  meta.migrated_by = operator_name;
  return meta;
}

std::string anchor_text(const LocalRefTarget& anchor) {
  if (auto* published = std::get_if<PublishedTarget>(&anchor)) return "published branch " + published->branch_name;
  const auto& base = std::get<BranchlessTarget>(anchor);
  if (base.remembered_base_oid) return "unpublished base " + base.remembered_base_oid->substr(0, 10);
  if (base.base_branch) return "unpublished base branch " + *base.base_branch;
  return "unpublished default base";
}

SessionOutcome migrate_session(const std::string& session_id, const std::string& shape, const stdfs::path& home,
                               const std::string& operator_name, const db::Database& db, const Args& args,
                               std::optional<HydrationContext>& cloud) {
  Session s{session_id, home, db, args, cloud, {}, {}, {}, {}, {}};
  if (auto from_row = migration_session_details_from_row(db, session_id)) s.details = std::move(*from_row);
  else s.details = migration_session_details_from_undo(db, session_id);
  const MigrationSessionDetails& d = s.details;

  if (!d.project_id) return {"failed", "no project_id"};
  std::optional<std::string> clone_url;
  if (auto row = db.query_one("SELECT clone_url FROM projects WHERE id = ?1", *d.project_id)) {
    if (auto* text = std::get_if<std::string>(&row->value("clone_url"))) clone_url = *text;
  }
  if (!clone_url) return {"failed", "no clone_url on project"};
  std::optional<ruzorivuv::repo_path::OwnerRepo> owner_repo = ruzorivuv::repo_path::parse_org_repo(*clone_url);
  if (!owner_repo) return {"failed", "unparsable clone_url: " + environment::redact_url(*clone_url)};
  const bool has_branch = present(d.branch_name);
  const std::string protected_note = "session branch '" + d.branch_name.value_or("") + "' is protected";
  if (has_branch && d.base_branch && trimmed(*d.base_branch) == *d.branch_name) return {"skipped", protected_note};
  s.bare = ruzorivuv::repo_path::bare_repo_path(home, owner_repo->owner, owner_repo->name);
  std::error_code ec;
  if (stdfs::symlink_status(s.bare, ec).type() == stdfs::file_type::not_found)
    return {"failed", "bare repo missing: " + utf8::to_valid(s.bare.native())};
  if (has_branch && is_protected_migration_branch(clone_url, home, d.base_branch, *d.branch_name))
    return {"skipped", protected_note};
  s.sid = short_sid_from_uuid(session_id);
  s.data_dir = paths::resolve_data_dir();
  const std::string meta_ref = meta_ref_name(s.sid);

  if (args.dry_run) {
    if (load_meta(s.bare, s.sid)) return {"skipped", "already migrated (local meta ref exists)"};
  } else {
    s.cli = resolve_migrated_cli_session(d.agent_type, d.cli_session_id, d.title, session_id, s.data_dir);
    // With --push a converted session goes through its conversion, which pushes the refs it has.
    if (!args.push) {
      if (auto stored = load_meta(s.bare, s.sid)) {
        Completion done = complete_existing(s, *stored);
        return {"skipped", "already migrated (local meta ref exists)" + done.post_ref.note_suffix() +
                               split_note(done.split)};
      }
    }
  }

  std::optional<ForgeAuth> auth = forge_auth(db, s.bare);
  if (remote_session_meta_exists(s.bare, meta_ref, auth)) {
    if (args.dry_run) return {"skipped", "already migrated on origin; would fetch/adopt refs"};
    size_t fetched = fetch_remote_session_refs(s.bare, s.sid, auth);
    std::optional<SessionMeta> stored = fetched == 0 ? std::nullopt : load_meta(s.bare, s.sid);
    if (!stored)
      return {"failed", "origin has migrated session refs, but the migrator could not fetch/load the meta ref"};
    Completion done = complete_existing(s, *stored);
    return {"skipped", fmt::format("already migrated on origin; fetched/adopted {} ref(s){}{}", fetched,
                                   done.post_ref.note_suffix(), split_note(done.split))};
  }

  const SessionMeta prepared = prepare_migrated_session_meta(d, session_id, s.sid, operator_name, s.cli);
  SessionOutcome migration;
  if (shape == "pure" || shape == "mixed") {
    if (args.dry_run)
      return {"not-implemented",
              fmt::format("(dry-run) {}: would hydrate {} checkpoint(s)", shape, probe_chain_hydration(db, session_id))};
    if (args.push && !auth) return {"failed", kNoToken};
    migration = migrate_chain_session(d.current_checkpoint_id, d.last_published_checkpoint_id, session_id, s.sid,
                                      s.bare, args.push ? auth : std::nullopt, db, cloud, prepared, args, s.cli);
  } else if (shape == "pr-only" || shape == "branch-only") {
    if (!d.branch_name) return {"failed", shape + " session has no branch_name"};
    LocalRefTarget anchor = shape == "pr-only"
                                ? LocalRefTarget(PublishedTarget{*d.branch_name})
                                : LocalRefTarget(BranchlessTarget{present_or_none(d.base_branch),
                                                                  present_or_none(d.upstream_base_tip_oid)});
    if (args.dry_run)
      return {"migrated", fmt::format("(dry-run) would create refs{} for {} on {}/{} anchored at {}",
                                      args.push ? " + push" : "", s.sid, owner_repo->owner, owner_repo->name,
                                      anchor_text(anchor))};
    if (args.push && !auth) return {"failed", kNoToken};
    migration = migrate_branchless_or_published_session_local(s.bare, s.sid, anchor, prepared, args.push,
                                                              args.push ? auth : std::nullopt);
  } else {
    return {"failed", "unexpected shape '" + shape + "' reached dispatch"};
  }
  return finalise(s, prepared, migration);
}

SessionOutcome LegacyConversions::migrate_session(const db::Database& db, const Args& args,
                                                  const LocalConversion& input) {
  return vornelith::migrate::migrate_session(input.session_id, input.shape, input.home, input.operator_name, db, args,
                                             cloud_);
}

SessionOutcome LegacyConversions::migrate_mirror_only_session(const db::Database& db, const Args& args,
                                                              const MirrorOnlyConversion& input) {
  return vornelith::migrate::migrate_mirror_only_session(db, input.home, cloud_, input.session, args,
                                                         input.operator_name);
}

}  // namespace vornelith::migrate
