#include "migrate/undo.hpp"

#include <chrono>
#include <map>
#include <set>

#include "common/codec.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "migrate/legacy_sql.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
using environment::RepoPtr;

namespace {

std::string show(const stdfs::path& p) { return utf8::to_valid(p.native()); }

std::string pad(const std::string& label) { return label.size() >= 22 ? label : label + std::string(22 - label.size(), ' '); }

std::vector<std::string> list_refs(git_repository* repo, const std::string& glob) {
  std::vector<std::string> out;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) != 0) return out;
  environment::ReferenceIteratorPtr it(raw);
  const char* name = nullptr;
  while (git_reference_next_name(&name, raw) == 0) {
    if (utf8::is_valid(name)) out.emplace_back(name);
  }
  return out;
}

bool meta_records_migration(git_repository* repo, const std::string& meta_ref) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, meta_ref.c_str()) != 0) return false;
  git_commit* commit_raw = nullptr;
  if (git_commit_lookup(&commit_raw, repo, &oid) != 0) return false;
  environment::CommitPtr commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit_raw) != 0) return false;
  environment::TreePtr tree(tree_raw);
  const git_tree_entry* entry = git_tree_entry_byname(tree_raw, "meta.json");
  if (!entry) return false;
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry)) != 0) return false;
  environment::BlobPtr blob(blob_raw);
  std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob_raw)),
                        static_cast<size_t>(git_blob_rawsize(blob_raw)));
  codec::Json meta = codec::Json::parse(text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return false;
  auto it = meta.find("migrated_at");
  return it != meta.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::vector<std::string> migrated_short_sids(git_repository* repo) {
  std::set<std::string> sids;
  for (const auto& name : list_refs(repo, std::string(kSessionsRefPrefix) + "*")) {
    std::string rest = name.substr(std::string_view(kSessionsRefPrefix).size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) continue;
    sids.insert(rest.substr(0, slash));
  }
  std::vector<std::string> out;
  for (const auto& sid : sids)
    if (meta_records_migration(repo, std::string(kSessionsRefPrefix) + sid + "/meta")) out.push_back(sid);
  return out;
}

stdfs::path bare_path_for_project(const db::Database& db, const stdfs::path& home, const std::string& project_id) {
  auto row = db.query_one("SELECT clone_url FROM projects WHERE id = ?1", project_id);
  if (!row) throw MigrateError("project " + project_id + " not found");
  auto url = row->get<std::optional<std::string>>("clone_url");
  if (!url) throw MigrateError("project " + project_id + " has no clone_url");
  auto owner_repo = ruzorivuv::repo_path::parse_org_repo(*url);
  if (!owner_repo) throw MigrateError("cannot parse clone_url '" + environment::redact_url(*url) + "'");
  return ruzorivuv::repo_path::bare_repo_path(home, owner_repo->owner, owner_repo->name);
}

std::vector<UndoTarget> collect_undo_targets(const db::Database& db, const Args& args, const MigrationState& state,
                                             const stdfs::path& home) {
  if (args.session) {
    std::optional<std::string> project;
    if (auto it = state.sessions.find(*args.session); it != state.sessions.end()) project = it->second.project_id;
    if (!project) {
      auto row = db.query_one("SELECT project_id FROM sessions WHERE id = ?1", *args.session);
      if (row) {
        const auto& v = row->value("project_id");
        if (const auto* text = std::get_if<std::string>(&v)) project = *text;
      }
    }
    if (!project) throw MigrateError("session " + *args.session + " not found in state or SQLite");
    return {UndoTarget{bare_path_for_project(db, home, *project), *args.session}};
  }
  if (args.project) return {UndoTarget{bare_path_for_project(db, home, *args.project), std::nullopt}};
  std::vector<UndoTarget> out;
  std::error_code ec;
  for (stdfs::directory_iterator owners(home / "repos", ec), end; !ec && owners != end; owners.increment(ec)) {
    std::error_code type_ec;
    if (!owners->is_directory(type_ec) || owners->is_symlink(type_ec)) continue;
    std::error_code inner;
    for (stdfs::directory_iterator repos(owners->path(), inner); !inner && repos != end; repos.increment(inner)) {
      if (repos->is_directory(type_ec) && !repos->is_symlink(type_ec)) out.push_back(UndoTarget{repos->path(), std::nullopt});
    }
  }
  return out;
}

void push_delete_refs(git_repository* repo, const std::vector<std::string>& refs, const ForgeAuth& auth) {
  std::vector<std::string> specs;
  for (const auto& r : refs) specs.push_back(":" + r);
  ruzorivuv::publish::push_refspecs(repo, specs, publish_auth(auth));
}

void run_undo(const db::Database& db, const Args& args, MigrationState& state, const stdfs::path& home,
              std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  if (!args.dry_run) ensure_migration_sql_schema(db);
  auto targets = collect_undo_targets(db, args, state, home);

  std::map<stdfs::path, std::vector<const UndoTarget*>> groups;
  for (const auto& t : targets) groups[t.bare].push_back(&t);
  out << "undo target count: " << groups.size() << " bare repo(s), " << targets.size()
      << " session ref namespace(s)\n";
  if (args.dry_run) out << "(DRY RUN - refs will be enumerated but not deleted)\n";
  if (args.push) out << "(--push set: refs will also be deleted from origin)\n";

  uint64_t listed = 0, deleted = 0;
  RestoreCounts restored;
  std::set<std::string> touched;
  std::vector<std::string> errors;
  environment::git2_init();

  for (const auto& [bare, group] : groups) {
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, bare.c_str()) != 0) {
      errors.push_back("cannot open bare repo " + show(bare));
      continue;
    }
    RepoPtr repo(raw);
    std::optional<ForgeAuth> auth;
    if (args.push) {
      try {
        auth = lookup_forge_auth_for_bare(db, raw);
        if (!auth) errors.push_back("no Git provider token for bare repo " + show(bare) + " - skipping push");
      } catch (const std::exception& e) {
        errors.push_back("auth lookup failed for " + show(bare) + ": " + environment::redact_urls_in_text(e.what()));
      }
    }
    std::set<std::string> names;
    for (const UndoTarget* t : group) {
      std::vector<std::string> sids;
      if (t->session_id) sids.push_back(short_sid_from_uuid(*t->session_id));
      else sids = migrated_short_sids(raw);
      for (const auto& sid : sids)
        for (auto& n : list_refs(raw, std::string(kSessionsRefPrefix) + sid + "/*")) names.insert(std::move(n));
      if (t->session_id) touched.insert(*t->session_id);
    }
    listed += names.size();
    if (names.empty()) {
      if (args.verbose) out << "  " << show(bare) << " - no matching refs\n";
      continue;
    }
    if (auth && !args.dry_run) {
      try {
        push_delete_refs(raw, std::vector<std::string>(names.begin(), names.end()), *auth);
      } catch (const std::exception& e) {
        errors.push_back(show(bare) + ": push --delete failed: " + environment::redact_urls_in_text(e.what()));
        continue;
      }
    }
    for (const auto& name : names) {
      if (args.dry_run) {
        if (args.verbose) out << "  (dry) would delete " << name << " in " << show(bare) << "\n";
        continue;
      }
      git_reference* ref = nullptr;
      if (git_reference_lookup(&ref, raw, name.c_str()) != 0) {
        ++deleted;  // gone since it was listed
        continue;
      }
      environment::ReferencePtr owned(ref);
      if (git_reference_delete(ref) != 0) {
        const git_error* e = git_error_last();
        errors.push_back("delete " + name + ": " + (e && e->message ? e->message : "unknown error"));
      } else {
        ++deleted;
      }
    }
  }

  if (!args.dry_run) {
    for (const auto& id : touched) {
      const std::string sid = short_sid_from_uuid(id);
      try {
        RestoreCounts c = restore_legacy_session_from_undo_log(db, sid, err);
        restored.sessions += c.sessions;
        restored.checkpoints += c.checkpoints;
        restored.shadow_ops += c.shadow_ops;
        restored.base_merge_logs += c.base_merge_logs;
        restored.guest_agents += c.guest_agents;
      } catch (const std::exception& e) {
        errors.push_back("undo SQL restore for session " + id + " (short_sid " + sid + ") failed: " + e.what());
      }
    }
    for (const auto& id : touched) {
      auto it = state.sessions.find(id);
      if (it == state.sessions.end()) continue;
      it->second.status = "pending";
      it->second.error.reset();
      it->second.migrated_at.reset();
    }
  }

  out << "\n== Results ==\n";
  out << pad("  refs listed") << listed << "\n";
  out << pad("  refs deleted") << deleted << "\n";
  out << pad("  sessions touched") << touched.size() << "\n";
  out << pad("  sql rows restored") << "sessions=" << restored.sessions << " checkpoints=" << restored.checkpoints
      << " shadow_ops=" << restored.shadow_ops << " base_merge_logs=" << restored.base_merge_logs
      << " guest_agents=" << restored.guest_agents << "\n";
  if (!errors.empty()) {
    out << "\n== Errors ==\n";
    for (const auto& e : errors) out << "  " << e << "\n";
  }
  out << "\nundo finished in " << format_duration(std::chrono::steady_clock::now() - started) << "\n" << std::flush;
}

}  // namespace vornelith::migrate
