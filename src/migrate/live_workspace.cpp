#include "migrate/live_workspace.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "migrate/agent_history.hpp"
#include "migrate/seeding.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"
#include "migrate/workspace_overlay.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/worktrees.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

namespace {

std::string shown(const stdfs::path& p) { return utf8::to_valid(p.native()); }

void create_parent(const stdfs::path& file) {
  const auto parent = file.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw MigrateError("create " + shown(parent) + ": " + ec.message());
}

// The line ids whose refs stand exactly on the commit, in byte order.
std::vector<std::string> line_ids_at(git_repository* repo, std::string_view sid, const git_oid& commit) {
  const std::string glob = ruzorivuv::worktree::line_glob(sid);
  git_reference_iterator* raw = nullptr;
  int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str());
  if (rc < 0) throw MigrateError(environment::git2_message(rc));
  environment::ReferenceIteratorPtr it(raw);
  std::vector<std::string> ids;
  constexpr std::string_view kLines = "/lines/";
  while (true) {
    git_reference* ref_raw = nullptr;
    rc = git_reference_next(&ref_raw, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) break;  // the backend passes over unreadable refs itself; this is a real failure
    environment::ReferencePtr ref(ref_raw);
    const git_oid* target = git_reference_target(ref.get());
    const std::string_view name = git_reference_name(ref.get());
    if (!target || !utf8::is_valid(name) || !git_oid_equal(target, &commit)) continue;
    const auto at = name.rfind(kLines);
    if (at != std::string_view::npos) ids.emplace_back(name.substr(at + kLines.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The line the worktree is to stand on; none lets the store choose.
std::optional<std::string> choose_replay_line(const std::string& short_sid, const stdfs::path& bare_repo,
                                              const std::optional<std::string>& current_checkpoint_id) {
  if (current_checkpoint_id) {
    auto repo = open_bare_repo(bare_repo);
    const std::string line_id = short_sid_from_uuid(*current_checkpoint_id);
    const std::string ref = ruzorivuv::worktree::line_ref_name(short_sid, line_id);
    git_oid existing;
    if (git_reference_name_to_id(&existing, repo.get(), ref.c_str()) == 0) return line_id;
    const auto map = migrated_checkpoint_commit_map(repo.get(), short_sid);
    if (auto found = map.find(*current_checkpoint_id); found != map.end()) {
      git_reference* made = nullptr;
      const int rc = git_reference_create(&made, repo.get(), ref.c_str(), &found->second, 1,
                                          "vornelith-migrate: line at current checkpoint");
      if (rc < 0) throw MigrateError("create current-checkpoint line " + ref + ": " + environment::git2_message(rc));
      git_reference_free(made);
      return line_id;
    }
  }
  // A session without a current commit (a fork whose checkpoints never reached a line of its own)
  // still gets its worktree: the store picks the line, as it does when no line stands on the
  // current commit.
  const auto current = session_current_oid(bare_repo, short_sid);
  if (!current) return std::nullopt;
  const auto commit = environment::parse_full_oid(*current);
  if (!commit) throw MigrateError("unable to parse OID - not a full length hex id: " + *current);
  auto repo = open_bare_repo(bare_repo);
  auto ids = line_ids_at(repo.get(), short_sid, *commit);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

}  // namespace

void copy_legacy_live_stream(const stdfs::path& source, const stdfs::path& destination) {
  std::error_code ec;
  const auto st = stdfs::status(source, ec);
  if (ec || !stdfs::exists(st)) return;  // no such stream: nothing to carry over
  create_parent(destination);
  stdfs::copy_file(source, destination, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::permissions(destination, st.permissions(), stdfs::perm_options::replace, ec);
  if (ec) throw MigrateError("copy live stream " + shown(source) + " -> " + shown(destination) + ": " + ec.message());
}

void relocate_live_terminal_streams(const std::string& legacy_session_id, const std::string& short_sid,
                                    const stdfs::path& data_dir) {
  const auto recordings = data_dir / "recordings";
  copy_legacy_live_stream(pty::recording::live_tape_path(recordings, legacy_session_id), pty::recording::live_tape_path(recordings, short_sid));
  copy_legacy_live_stream(pty::line_capture::history_path(data_dir, legacy_session_id),
                          pty::line_capture::history_path(data_dir, short_sid));
}

void seed_live_agent_native_history(const stdfs::path& live_dir, const stdfs::path& worktree,
                                    const std::optional<std::string>& agent_type,
                                    const MigratedCliSession& cli_session) {
  const auto& source = cli_session.source_cli_session_id;
  const auto& target = cli_session.target_cli_session_id;
  if (agent_type != "claude-code" || !source || !target) return;
  const auto legacy = pty::claude_history_path(live_dir, *source);
  if (!legacy) return;
  std::string content;
  try {
    content = fs::read_file(*legacy);
  } catch (const fs::FsError& e) {
    if (e.code == std::errc::no_such_file_or_directory) return;
    throw MigrateError("read legacy Claude history " + shown(*legacy) + ": " + e.code.message());
  }
  if (content.empty()) return;
  const std::string rewritten = rewrite_agent_history_jsonl(content, source, *target, worktree);
  const auto seeded = pty::claude_history_path(worktree, *target);
  if (!seeded) return;
  create_parent(*seeded);
  try {
    fs::atomic_write(*seeded, rewritten, 0600);
  } catch (const fs::FsError& e) {
    throw MigrateError("seed migrated Claude history " + shown(*seeded) + ": " + e.code.message());
  }
}

uint64_t replay_legacy_live_workspace(const std::string& legacy_session_id, const std::string& short_sid,
                                      const stdfs::path& bare_repo, const stdfs::path& store_home,
                                      const stdfs::path& data_dir, const std::optional<std::string>& agent_type,
                                      const MigratedCliSession& cli_session,
                                      const std::optional<std::string>& current_checkpoint_id) {
  const stdfs::path live_dir = workspace_path(data_dir, legacy_session_id);
  std::error_code ec;
  (void)stdfs::status(live_dir, ec);
  if (ec) return 0;  // no live working directory: nothing of the live state is carried over

  const auto line_id = choose_replay_line(short_sid, bare_repo, current_checkpoint_id);
  stdfs::path worktree;
  try {
    worktree = ruzorivuv::worktree::materialize_session_worktree(bare_repo, store_home, short_sid, line_id);
  } catch (const std::exception& e) {
    throw MigrateError(std::string("materialize migrated worktree for dirty replay: ") + e.what());
  }
  const uint64_t count = overlay_legacy_workspace_state(live_dir, worktree);
  seed_live_agent_native_history(live_dir, worktree, agent_type, cli_session);
  relocate_live_terminal_streams(legacy_session_id, short_sid, data_dir);
  return count;
}

}  // namespace vornelith::migrate
