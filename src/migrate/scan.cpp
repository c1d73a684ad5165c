#include "migrate/scan.hpp"

#include <chrono>
#include <set>
#include <vector>

#include "common/time.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "environment/git_cli.hpp"
#include "migrate/identity.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate {

namespace {

constexpr size_t kSampleCap = 10;

bool blank(const std::optional<std::string>& s) {
  if (!s) return true;
  return s->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

std::string pad_right(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }
std::string pad_left(const std::string& s, size_t n) { return s.size() >= n ? s : std::string(n - s.size(), ' ') + s; }

}  // namespace

bool is_convertible_shape(std::string_view shape) {
  return shape == "pure" || shape == "mixed" || shape == "pr-only" || shape == "branch-only";
}

codec::Json scan_summary_json(const ScanSummary& summary) {
  codec::Json out = codec::Json::object();
  out["total"] = summary.total;
  out["live"] = summary.live;
  out["deleted"] = summary.deleted;
  codec::Json shapes = codec::Json::object();
  for (const auto& [shape, s] : summary.shapes) {
    codec::Json one = codec::Json::object();
    one["total"] = s.total;
    one["live"] = s.live;
    one["deleted"] = s.deleted;
    shapes[shape] = std::move(one);
  }
  out["shapes"] = std::move(shapes);
  codec::Json flags = codec::Json::object();
  for (const auto& [flag, n] : summary.flags) flags[flag] = n;
  out["flags"] = std::move(flags);
  return out;
}

ScanSummary run_scan(const std::filesystem::path& home, const db::Database& db, MigrationState& state,
                     const Args& args, std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  std::string sql = "SELECT id, project_id, title, branch_name, base_branch, pr_number, deleted_at FROM sessions";
  std::vector<std::string> conditions;
  std::vector<db::SqlValue> binds;
  if (args.project) {
    conditions.push_back("project_id = ?");
    binds.emplace_back(*args.project);
  }
  if (args.session) {
    conditions.push_back("id = ?");
    binds.emplace_back(*args.session);
  }
  if (!args.include_deleted && !args.session) conditions.push_back("deleted_at IS NULL");
  conditions.push_back("COALESCE(agent_type, '') <> 'opencode'");
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];

  // One connection for the whole scan: the statements run one after another.
  return db.read([&](db::Connection& c) {
    auto rows = c.query_values(sql, binds);
    ProjectLookup projects;
    for (const auto& row : c.query("SELECT id, clone_url FROM projects"))
      projects[row.get<std::string>("id")] = row.get<std::optional<std::string>>("clone_url");
    if (!args.app_startup_json) out << "scanning " << rows.size() << " sessions...\n";

    std::map<std::string, uint64_t> shape_total, shape_live, flag_counts;
    std::map<std::string, std::vector<std::string>> samples;
    db::Statement checkpoints(c,
                              "SELECT id, kind, hydration_status, convex_node_id, head_oid, base_oid "
                              "FROM session_checkpoints WHERE session_id = ?1");
    for (const auto& row : rows) {
      auto id = row.get<std::string>("id");
      auto project_id = row.get<std::optional<std::string>>("project_id");
      auto title = row.get<std::optional<std::string>>("title");
      auto branch = row.get<std::optional<std::string>>("branch_name");
      auto base = row.get<std::optional<std::string>>("base_branch");
      bool has_pr = !std::holds_alternative<std::nullptr_t>(row.value("pr_number"));
      (void)row.get<std::optional<int64_t>>("pr_number");
      bool deleted = row.get<std::optional<std::string>>("deleted_at").has_value();

      std::set<std::string> flags;
      if (deleted) flags.insert("deleted");
      auto project = project_id ? projects.find(*project_id) : projects.end();
      if (!project_id || project == projects.end()) flags.insert("orphan-project");
      if (project_id && (project == projects.end() || !project->second)) flags.insert("no-clone-url");
      if (!blank(branch)) {
        std::optional<std::string> url = project != projects.end() ? project->second : std::nullopt;
        if (is_protected_migration_branch(url, home, base, *branch)) flags.insert("protected-branch");
      }

      uint64_t counted = 0;
      bool any = false, wip_only = true, placeholder_only = true, stuck = false, missing_base = false;
      checkpoints.bind_all(id);
      while (checkpoints.step()) {
        auto cp = checkpoints.row();
        any = true;
        auto kind = cp.get<std::string>("kind");
        auto hydration = cp.get<std::optional<std::string>>("hydration_status");
        bool counts = kind != "auto_update" && kind != "wip";
        if (counts) {
          ++counted;
          wip_only = false;
        }
        if (hydration && *hydration == "ready") placeholder_only = false;
        if (hydration && *hydration == "failed") stuck = true;
        if (counts && !cp.get<std::optional<std::string>>("convex_node_id")) stuck = true;
        if (counts && blank(cp.get<std::optional<std::string>>("base_oid"))) missing_base = true;
        (void)cp.get<std::optional<std::string>>("head_oid");
      }
      checkpoints.reset();
      if (!any) {
        flags.insert("no-metadata");
      } else {
        if (wip_only) flags.insert("wip-only");
        if (placeholder_only) flags.insert("placeholder-only");
        if (stuck) flags.insert("stuck-upload");
        if (missing_base) flags.insert("missing-base");
      }

      std::string shape;
      if (flags.count("orphan-project") || flags.count("protected-branch") || flags.count("missing-base")) shape = "skip";
      else if (has_pr && flags.count("placeholder-only") && counted > 0) shape = "needs-attention";
      else if (has_pr && counted == 0) shape = "pr-only";
      else if (has_pr) shape = "mixed";
      else if (flags.count("no-metadata") && !blank(branch)) shape = "branch-only";
      else if (flags.count("no-metadata")) shape = "skip";
      else if (flags.count("placeholder-only")) shape = "needs-attention";
      else if (counted > 0) shape = "pure";
      else shape = "skip";

      ++shape_total[shape];
      if (!deleted) ++shape_live[shape];
      for (const auto& flag : flags) {
        ++flag_counts[flag];
        if ((flag == "orphan-project" || flag == "stuck-upload") && samples[flag].size() < kSampleCap)
          samples[flag].push_back(id);
      }
      if (shape == "needs-attention") {
        auto& list = samples["needs-attention"];
        if (list.size() < kSampleCap && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
      }

      SessionState& entry = state.sessions[id];
      entry.project_id = project_id;
      entry.title = title;
      entry.branch_name = branch;
      entry.shape = shape;
      entry.flags = flags;
      if (entry.status != "migrated" && entry.status != "skipped") entry.status = "pending";
    }
    state.last_scan_at = now_rfc3339();

    ScanSummary summary;
    summary.total = rows.size();
    for (const auto& [shape, n] : shape_total) {
      uint64_t live = shape_live.count(shape) ? shape_live[shape] : 0;
      summary.shapes[shape] = ShapeSummary{n, live, n - live};
      summary.live += live;
    }
    summary.deleted = summary.total - summary.live;
    summary.flags = flag_counts;

    if (!args.app_startup_json) {
      out << "\n== Totals ==\n";
      out << "  total    " << summary.total << "\n";
      out << "  live     " << summary.live << "\n";
      out << "  deleted  " << summary.deleted << "\n";
      out << "\n== Shape (all sessions) ==\n";
      for (const auto& [shape, s] : summary.shapes)
        out << "  " << pad_right(shape, 18) << "  " << pad_left(std::to_string(s.total), 5) << "     (" << s.live
            << " live, " << s.deleted << " deleted)\n";
      out << "\n== Flags ==\n";
      if (flag_counts.empty()) out << "  (none)\n";
      for (const auto& [flag, n] : flag_counts) out << "  " << pad_right(flag, 20) << "  " << n << "\n";
      bool any_sample = false;
      for (const auto& [key, list] : samples) any_sample = any_sample || !list.empty();
      if (any_sample) {
        out << "\n== Sessions needing attention ==\n";
        for (const auto& [key, list] : samples) {
          if (list.empty()) continue;
          out << "  [" << key << "]\n";
          for (const auto& id : list) out << "    " << id << "\n";
        }
      }
      if (args.verbose) print_verbose_per_session(state, projects, home, out);
      out << "\nscanned in " << format_duration(std::chrono::steady_clock::now() - started) << "\n" << std::flush;
    }
    return summary;
  });
}

void print_verbose_per_session(const MigrationState& state, const ProjectLookup& projects,
                               const std::filesystem::path& home, std::ostream& out) {
  out << "\n== Per-session plan ==\n";
  std::map<std::string, std::vector<const std::pair<const std::string, SessionState>*>> groups;
  for (const auto& entry : state.sessions) groups[entry.second.shape].push_back(&entry);
  for (const auto& [shape, entries] : groups) {
    if (shape == "skip") continue;
    out << "\n  [" << shape << "]\n";
    for (const auto* entry : entries) {
      const SessionState& s = entry->second;
      std::string repo = "(no clone_url)";
      std::string bare = "MISSING";
      if (s.project_id) {
        auto p = projects.find(*s.project_id);
        if (p != projects.end() && p->second) {
          if (auto owner_repo = ruzorivuv::repo_path::parse_org_repo(*p->second)) {
            repo = owner_repo->owner + "/" + owner_repo->name;
            std::error_code ec;
            auto path = ruzorivuv::repo_path::bare_repo_path(home, owner_repo->owner, owner_repo->name);
            if (std::filesystem::exists(path, ec)) bare = "ok";
          } else {
            // A URL's user info may hold a token.
            repo = "(unparsable: " + environment::redact_url(*p->second) + ")";
          }
        }
      }
      std::string flag_text;
      if (!s.flags.empty()) {
        flag_text = " [";
        bool first = true;
        for (const auto& f : s.flags) {
          flag_text += (first ? "" : ",") + f;
          first = false;
        }
        flag_text += "]";
      }
      out << "    " << entry->first << " -> " << short_sid_from_uuid(entry->first) << " | "
          << s.title.value_or("(untitled)") << " | branch:" << s.branch_name.value_or("(none)") << " | " << repo
          << " | bare:" << bare << flag_text << "\n";
    }
  }
}

}  // namespace vornelith::migrate
