#include "migrate/chain_migration.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "migrate/agent_history.hpp"
#include "migrate/git_tree.hpp"
#include "migrate/identity.hpp"
#include "migrate/scratch_dir.hpp"
#include "migrate/seeding.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/state_dir.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
namespace worktree = ruzorivuv::worktree;
namespace vorn = ruzorivuv::vorn;
using environment::RepoPtr;
using environment::workspace::WorkspaceDelta;

namespace {

constexpr const char* kCreateMeta = "vornelith-migrate: create meta";
constexpr const char* kCreateLine = "vornelith-migrate: create line ref";
constexpr const char* kCreatePublished = "vornelith-migrate: create published ref";
constexpr std::string_view kPayloadSource = "migrated_checkpoint";

bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

[[noreturn]] void fail_step(const std::string& what, const std::exception& cause) {
  throw MigrateError(fmt::format("{}: {}", what, cause.what()));
}

// Runs `step`, its failure becoming "{what}: {cause}".
template <class F>
auto step(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    fail_step(what, e);
  }
}

// How a root's base commit reads: its id, or the outcome that ends the call before anything is
// written.
struct Base {
  std::optional<git_oid> oid;
  std::optional<SessionOutcome> outcome;
};

Base resolve_base(git_repository* repo, const std::string& text) {
  git_oid oid;
  if (int rc = git_oid_fromstrn(&oid, text.data(), text.size()); rc != 0) {
    throw MigrateError(fmt::format("invalid base_oid {}: {}", text, environment::git2_message(rc)));
  }
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &oid) != 0) {
    return {std::nullopt, SessionOutcome{"failed", fmt::format("base commit {} not reachable in bare repo", text)}};
  }
  git_commit_free(commit);
  return {oid, std::nullopt};
}

std::string read_manifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw MigrateError(fmt::format("read manifest {}: {}", path, std::strerror(errno)));
  return text;
}

}  // namespace

std::string migrated_checkpoint_message(const CheckpointRow& row) {
  std::string title = row.title ? *row.title : "checkpoint " + row.id;
  std::string body = row.description && !row.description->empty() ? *row.description + "\n\n" : "";
  return fmt::format("{}\n\n{}{}{}\n{}{}\n", title, body, kMigratedFromTrailer, row.id, kKindTrailer, row.kind);
}

int64_t migrated_checkpoint_time(std::string_view created_at) {
  auto t = parse_rfc3339(created_at);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

git_oid write_migrated_row_commit(git_repository* repo, const CheckpointRow& row,
                                  const std::optional<std::string>& fallback_name, const std::string& message,
                                  const git_oid& tree_id, const git_oid& parent_id) {
  std::string name = pick_commit_name({row.created_by_display_name, row.created_by_user_id, fallback_name});
  std::string email = vornelith_local_email(name);
  git_signature* raw_sig = nullptr;
  environment::git2_check(
      git_signature_new(&raw_sig, name.c_str(), email.c_str(), migrated_checkpoint_time(row.created_at), 0),
      "checkpoint signature");
  environment::SignaturePtr sig(raw_sig);
  git_tree* raw_tree = nullptr;
  environment::git2_check(git_tree_lookup(&raw_tree, repo, &tree_id), "find snapshot tree");
  environment::TreePtr tree(raw_tree);
  git_commit* raw_parent = nullptr;
  environment::git2_check(git_commit_lookup(&raw_parent, repo, &parent_id), "find parent commit");
  environment::CommitPtr parent(raw_parent);
  const git_commit* parents[1] = {parent.get()};
  git_oid commit;
  environment::git2_check(git_commit_create(&commit, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                                            tree.get(), 1, parents),
                          "write checkpoint commit");
  return commit;
}

SessionOutcome migrate_chain_session(const std::optional<std::string>& current_checkpoint_id,
                                     const std::optional<std::string>& last_published_checkpoint_id,
                                     const std::string& legacy_session_id, const std::string& sid,
                                     const stdfs::path& bare_repo, const std::optional<ForgeAuth>& auth,
                                     const db::Database& db, std::optional<HydrationContext>& hydration,
                                     const SessionMeta& meta, const Args& args, const MigratedCliSession& cli) {
  RepoPtr repo = open_bare_repo(bare_repo);
  if (args.push && !auth) throw MigrateError("--push requested but no Git provider auth available");
  const std::string meta_ref = meta_ref_name(sid);
  git_oid existing;
  if (git_reference_name_to_id(&existing, repo.get(), meta_ref.c_str()) == 0) {
    if (!args.push) return {"skipped", "already migrated (local meta ref exists)"};
    size_t n = push_existing_session_refs(repo.get(), sid, *auth);
    return {"migrated", fmt::format("already had local refs; pushed {} existing ref(s) to origin", n)};
  }

  std::vector<CheckpointRow> rows = load_real_checkpoints(db, legacy_session_id);
  if (rows.empty()) return {"failed", "session has no real checkpoints (only WIPs)"};
  std::vector<CheckpointRow> sorted = topo_sort_checkpoints(rows);

  // Each root's chain is rebuilt from, and parented on, the root's own base commit; a root that
  // names none takes the first one's. Every base is checked before anything is written.
  const std::optional<std::string>& first_base = sorted.front().base_oid;
  if (blank(first_base)) return {"skipped", "checkpoint chain has no base commit; ignored"};
  std::map<std::string, git_oid> base_of_root;
  std::map<std::string, std::string> base_text_of_root;
  for (const auto& row : sorted) {
    if (chain_root_to(sorted, row.id).front() != row.id) continue;
    const std::string& text = blank(row.base_oid) ? *first_base : *row.base_oid;
    Base base = resolve_base(repo.get(), text);
    if (base.outcome) return *base.outcome;
    base_of_root.emplace(row.id, *base.oid);
    base_text_of_root.emplace(row.id, text);
  }

  std::map<std::string, codec::Json> manifests;
  std::map<std::string, std::optional<WorkspaceDelta>> deltas;
  for (const auto& row : sorted) {
    manifests[row.id] = codec::Json::parse(read_manifest(row.manifest_path));
    try {
      deltas[row.id] = hydrate_checkpoint_delta(hydration, db, legacy_session_id, row.manifest_path, args.convex_url);
    } catch (const NoWrappedKey&) {
      return {"deferred", "no session key on this device; another participant will migrate"};
    }
  }

  std::vector<git_oid> bases;
  for (const auto& [root, oid] : base_of_root) bases.push_back(oid);
  write_for_session(repo.get(), sid, bases);

  const stdfs::path session_worktree = worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(), sid);
  std::map<std::string, git_oid> migrated;
  for (const auto& row : sorted) {
    std::vector<std::string> chain = chain_root_to(sorted, row.id);
    const git_oid& base = base_of_root.at(chain.front());
    ScratchDir scratch;
    const stdfs::path& work = scratch.work_dir();
    step("seed cp " + row.id, [&] { seed_from_oid(work, bare_repo, base_text_of_root.at(chain.front())); });
    for (const auto& id : chain) {
      if (const auto& delta = deltas.at(id)) step("apply cp " + id + " delta", [&] { apply_delta(work, *delta); });
      step("apply .vorn artifacts for cp " + id, [&] {
        apply_legacy_vorn_artifacts(hydration, db, legacy_session_id, sid, work, session_worktree, manifests.at(id),
                                    meta.agent_type, cli, args.convex_url);
      });
    }
    git_oid tree = snapshot_directory_to_tree(repo.get(), work, base);

    git_oid parent = base;
    if (row.parent_checkpoint_id) {
      auto it = migrated.find(*row.parent_checkpoint_id);
      if (it == migrated.end()) {
        throw MigrateError(fmt::format("parent cp {} not yet materialized", *row.parent_checkpoint_id));
      }
      parent = it->second;
    }
    git_oid commit =
        write_migrated_row_commit(repo.get(), row, meta.migrated_by, migrated_checkpoint_message(row), tree, parent);

    stdfs::path state = vorn::session_state_dir_for_worktree(work);
    step("write payload metadata for migrated checkpoint " + row.id,
         [&] { vorn::write_payload_metadata_to_state_dir(state, commit, kPayloadSource); });
    step("write payload ref for migrated checkpoint " + row.id,
         [&] { vorn::write_payload_ref_from_state_dir(repo.get(), state, sid, commit); });
    std::error_code ec;
    stdfs::remove_all(state, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw MigrateError(
          fmt::format("clean migrated temp payload state {}: {}", utf8::to_valid(state.native()), ec.message()));
    }
    migrated[row.id] = commit;
  }

  std::set<std::string> parents;
  for (const auto& row : sorted) {
    if (row.parent_checkpoint_id) parents.insert(*row.parent_checkpoint_id);
  }
  size_t leaves = 0;
  std::set<std::string> lines;
  for (const auto& row : sorted) {
    if (parents.count(row.id)) continue;
    ++leaves;
    lines.insert(row.id);
  }
  if (leaves == 0) throw MigrateError("computed zero leaves but at least one expected");
  if (current_checkpoint_id && migrated.count(*current_checkpoint_id)) lines.insert(*current_checkpoint_id);

  std::vector<std::string> written;
  for (const auto& id : lines) {
    written.push_back(worktree::line_ref_name(sid, short_sid_from_uuid(id)));
    force_ref(repo.get(), written.back(), migrated.at(id), kCreateLine);
  }
  if (last_published_checkpoint_id) {
    auto it = migrated.find(*last_published_checkpoint_id);
    if (it == migrated.end()) {
      throw MigrateError(fmt::format("legacy published checkpoint {} was not materialized", *last_published_checkpoint_id));
    }
    written.push_back(worktree::published_ref_name(sid));
    force_ref(repo.get(), written.back(), it->second, kCreatePublished);
  }
  git_oid meta_commit = write_migrated_meta_commit(repo.get(), meta, migrated_meta_message(meta, leaves));
  force_ref(repo.get(), meta_ref, meta_commit, kCreateMeta);
  written.push_back(meta_ref);

  std::string note = fmt::format("{} cps materialized, {} line(s)", migrated.size(), leaves);
  if (args.push) {
    push_session_refs(repo.get(), written, *auth);
    note += " + pushed to origin";
  }
  return {"migrated", note};
}

}  // namespace vornelith::migrate
