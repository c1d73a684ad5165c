#include "migrate/migrate_runner.hpp"

#include <chrono>
#include <cstdlib>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "environment/git_cli.hpp"
#include "migrate/app_json.hpp"
#include "migrate/identity.hpp"
#include "migrate/legacy_sql.hpp"
#include "migrate/scan.hpp"

namespace vornelith::migrate {

namespace {

using codec::Json;

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string pad_right(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

// A note may quote a remote URL or a git message; user info never leaves the tool.
std::optional<std::string> redacted(std::optional<std::string> note) {
  if (note) note = environment::redact_urls_in_text(*note);
  return note;
}

SessionOutcome convert(const std::function<SessionOutcome()>& fn) {
  try {
    SessionOutcome outcome = fn();
    outcome.note = redacted(std::move(outcome.note));
    return outcome;
  } catch (const std::exception& e) {
    return {"failed", environment::redact_urls_in_text(e.what())};
  }
}

}  // namespace

Json migrate_summary_json(const MigrateSummary& summary) {
  Json out = Json::object();
  out["local_targets"] = summary.local_targets;
  out["mirror_only_targets"] = summary.mirror_only_targets;
  Json results = Json::object();
  for (const auto& [word, n] : summary.results) results[word] = n;
  out["results"] = std::move(results);
  return out;
}

std::string operator_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    if (const char* v = std::getenv(name); v && utf8::is_valid(v)) return v;
  }
  return kToolName;
}

std::vector<std::string> select_local_targets(const MigrationState& state, const Args& args) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : state.sessions) {
    if (args.session && id != *args.session) continue;
    if (args.project && (!entry.project_id || *entry.project_id != *args.project)) continue;
    if (!args.session && !args.include_deleted && entry.flags.count("deleted")) continue;
    if (!is_convertible_shape(entry.shape)) continue;
    if (!args.session && (entry.status == "migrated" || entry.status == "skipped")) continue;
    out.push_back(id);
  }
  return out;
}

std::vector<MirrorOnlySession> load_mirror_only_sessions(const db::Database& db, const Args& args) {
  std::string sql =
      "SELECT m.convex_session_id, m.org_id, m.canonical_project_id, m.agent_type, m.branch_name, m.pr_number, "
      "m.issue_id, m.title, p.id AS project_id, p.clone_url FROM convex_session_mirror m "
      "LEFT JOIN projects p ON p.convex_project_id = m.canonical_project_id AND p.org_id = m.org_id "
      "WHERE NOT EXISTS (SELECT 1 FROM sessions s JOIN projects ps ON ps.id = s.project_id "
      "WHERE s.branch_name = m.branch_name AND COALESCE(s.pr_number, -1) = COALESCE(m.pr_number, -1) "
      "AND COALESCE(s.agent_type, '') = COALESCE(m.agent_type, '') AND COALESCE(ps.org_id, '') = COALESCE(m.org_id, ''))";
  std::vector<db::SqlValue> binds;
  if (args.project) {
    sql += " AND p.id = ?";
    binds.emplace_back(*args.project);
  }
  if (args.app_startup_json) sql += " AND p.id IS NOT NULL";
  std::vector<MirrorOnlySession> out;
  for (const auto& row : db.read([&](db::Connection& c) { return c.query_values(sql, binds); })) {
    MirrorOnlySession s;
    s.convex_session_id = row.get<std::string>("convex_session_id");
    s.org_id = row.get<std::string>("org_id");
    s.canonical_project_id = row.get<std::string>("canonical_project_id");
    s.agent_type = row.get<std::optional<std::string>>("agent_type");
    s.branch_name = row.get<std::optional<std::string>>("branch_name");
    s.pr_number = row.get<std::optional<int64_t>>("pr_number");
    s.issue_id = row.get<std::optional<std::string>>("issue_id");
    s.title = row.get<std::optional<std::string>>("title");
    s.project_id = row.get<std::optional<std::string>>("project_id");
    s.clone_url = row.get<std::optional<std::string>>("clone_url");
    out.push_back(std::move(s));
  }
  return out;
}

void upsert_mirror_only_session_state(MigrationState& state, const MirrorOnlySession& session,
                                      const std::string& word, const std::optional<std::string>& note) {
  SessionState& entry = state.sessions[session.convex_session_id];
  entry.shape = "mirror-only";
  entry.project_id = session.project_id;
  entry.title = session.title;
  entry.branch_name = session.branch_name;
  entry.status = word == "deferred" ? "skipped" : word;
  if ((entry.status == "failed" || entry.status == "not-implemented") && note) entry.error = note;
  else entry.error.reset();
  if (word == "migrated") entry.migrated_at = now_rfc3339();
}

MigrateSummary run_migrate(const std::filesystem::path& home, const db::Database& db, MigrationState& state,
                           const Args& args, Conversions& conversions, std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  if (!args.dry_run) ensure_migration_sql_schema(db);
  const std::string op = operator_name();
  if (state.sessions.empty() && !args.app_startup_json) throw NoSessionsClassified();

  MigrateSummary summary;
  auto local = select_local_targets(state, args);
  std::vector<MirrorOnlySession> mirror;
  if (!args.session) {
    for (auto& s : load_mirror_only_sessions(db, args))
      if (should_include_mirror_only_session(state, args, s.convex_session_id)) mirror.push_back(std::move(s));
  }
  summary.local_targets = local.size();
  summary.mirror_only_targets = mirror.size();
  const uint64_t total = local.size() + mirror.size();
  if (!args.app_startup_json) {
    out << "migrate target count: " << local.size() << " local + " << mirror.size() << " mirror-only\n";
    if (args.dry_run) out << "(DRY RUN - no refs will be written)\n";
    if (args.push) out << "(--push set: refs will be pushed to origin after local creation)\n";
  }

  uint64_t processed = 0;
  for (const auto& id : local) {
    std::optional<SessionState> before;
    if (auto it = state.sessions.find(id); it != state.sessions.end()) before = it->second;
    const std::string shape = before ? before->shape : "unknown";
    Json flags = Json::array();
    if (before)
      for (const auto& f : before->flags) flags.push_back(f);
    auto common = [&](Json& p) {
      p["sessionId"] = id;
      p["shape"] = shape;
      p["title"] = before ? text_or_null(before->title) : Json(nullptr);
      p["branchName"] = before ? text_or_null(before->branch_name) : Json(nullptr);
      p["projectId"] = before ? text_or_null(before->project_id) : Json(nullptr);
      p["flags"] = flags;
      p["mirrorOnly"] = false;
    };
    if (args.app_startup_json) {
      Json p = Json::object();
      common(p);
      p["processed"] = processed;
      p["total"] = total;
      emit_app_json(out, "session_started", p);
    }
    SessionOutcome outcome =
        convert([&] { return conversions.migrate_session(db, args, LocalConversion{home, id, shape, op}); });
    ++summary.results[outcome.word];
    SessionState& entry = state.sessions[id];
    entry.status = outcome.word;
    if ((outcome.word == "failed" || outcome.word == "deferred" || outcome.word == "not-implemented") && outcome.note)
      entry.error = outcome.note;
    else
      entry.error.reset();
    if (outcome.word == "migrated") entry.migrated_at = now_rfc3339();
    ++processed;
    if (args.app_startup_json) {
      Json p = Json::object();
      common(p);
      p["status"] = outcome.word;
      p["note"] = text_or_null(outcome.note);
      p["processed"] = processed;
      p["total"] = total;
      emit_app_json(out, "session_finished", p);
    } else if (args.verbose || outcome.word == "failed" || outcome.word == "not-implemented") {
      out << "  " << outcome.word << " " << id << " " << outcome.note.value_or("") << "\n" << std::flush;
    }
  }

  for (const auto& s : mirror) {
    if (args.app_startup_json) {
      Json p = Json::object();
      p["sessionId"] = s.convex_session_id;
      p["title"] = text_or_null(s.title);
      p["branchName"] = text_or_null(s.branch_name);
      p["projectId"] = text_or_null(s.project_id);
      p["mirrorOnly"] = true;
      p["processed"] = processed;
      p["total"] = total;
      emit_app_json(out, "session_started", p);
    }
    SessionOutcome outcome = convert(
        [&] { return conversions.migrate_mirror_only_session(db, args, MirrorOnlyConversion{home, s, op}); });
    ++summary.results[outcome.word];
    upsert_mirror_only_session_state(state, s, outcome.word, outcome.note);
    ++processed;
    if (args.app_startup_json) {
      Json p = Json::object();
      p["sessionId"] = s.convex_session_id;
      p["mirrorOnly"] = true;
      p["title"] = text_or_null(s.title);
      p["branchName"] = text_or_null(s.branch_name);
      p["projectId"] = text_or_null(s.project_id);
      p["status"] = outcome.word;
      p["note"] = text_or_null(outcome.note);
      p["processed"] = processed;
      p["total"] = total;
      emit_app_json(out, "session_finished", p);
    } else if (args.verbose || outcome.word == "failed" || outcome.word == "deferred" ||
               outcome.word == "not-implemented") {
      out << "  " << outcome.word << " mirror-only:" << s.convex_session_id << " " << outcome.note.value_or("")
          << "\n" << std::flush;
    }
  }

  if (!args.app_startup_json) {
    out << "\n== Results ==\n";
    for (const auto& [word, n] : summary.results) out << "  " << pad_right(word, 18) << "  " << n << "\n";
    out << "\nmigrate finished in " << format_duration(std::chrono::steady_clock::now() - started) << "\n"
        << std::flush;
  }
  return summary;
}

}  // namespace vornelith::migrate
