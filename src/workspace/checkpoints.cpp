#include "workspace/checkpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "environment/git_door.hpp"
#include "environment/gitlinks.hpp"
#include "pty_runtime/pty_runtime.hpp"
#include "session_services/session_events.hpp"
#include "environment/git2.hpp"
#include "environment/repository_pool.hpp"
#include "environment/session_objects.hpp"
#include "environment/store_objects.hpp"
#include "events/events.hpp"
#include "ruzorivuv/file_limits.hpp"
#include "ruzorivuv/gitattributes.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/store_identity.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/tree_objects.hpp"
#include "ruzorivuv/vorn_error.hpp"
#include "workspace/checkpoint_message.hpp"
#include "workspace/checkpoint_staging.hpp"
#include "workspace/checkpoint_tree.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;
namespace vorn = ruzorivuv::vorn;
using environment::CommitPtr;
using environment::IndexPtr;
using environment::RepoPtr;
using environment::RevwalkPtr;
using environment::SignaturePtr;
using environment::TreePtr;

namespace {

auto logger() { return log::get("vornelith::workspace::checkpoint"); }

Error internal(std::string_view what, int rc) {
  return Error::internal(fmt::format("{}: {}", what, environment::git2_message(rc)));
}

RepoPtr open_worktree(const stdfs::path& worktree) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc < 0) {
    throw internal("ruzorivuv worktree open failed", rc);
  }
  return RepoPtr(raw);
}

// The undo of the payload-area writes after a failed checkpoint.
void undo_payload_writes(const std::vector<stdfs::path>& chunk_files, const vorn::ScrollbackSnapshot& scrollback) {
  for (const auto& file : chunk_files) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      logger()->warn("ruzorivuv_create_checkpoint: failed to clean uncommitted recording chunk {} after checkpoint "
                     "error: {}",
                     file.string(), ec.message());
    }
  }
  try {
    scrollback.restore();
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv_create_checkpoint: failed to restore scrollback after checkpoint error: {}", e.what());
  }
}

SignaturePtr checkpoint_signature(git_repository* repo) {
  git_signature* sig = nullptr;
  if (git_signature_default(&sig, repo) == 0) return SignaturePtr(sig);
  if (int rc = git_signature_now(&sig, ruzorivuv::kStoreSignatureName, ruzorivuv::kStoreSignatureEmail); rc < 0) {
    throw internal("ruzorivuv signature failed", rc);
  }
  return SignaturePtr(sig);
}

stdfs::path index_lock_file(git_index* index) { return stdfs::path(git_index_path(index)).concat(".lock"); }

// The index written under a write intent, so that a lock file left by a killed checkpoint does not
// block every later one.
int write_index(git_repository* repo, git_index* index) {
  return ruzorivuv::sync_write::locked_write(repo, index_lock_file(index), [&] { return git_index_write(index); });
}

// The ref a commit onto HEAD moves: the end of HEAD's chain of symbolic refs (HEAD itself when detached).
std::string head_terminal_ref(git_repository* repo) {
  std::string name = "HEAD";
  for (int depth = 0; depth < 5; ++depth) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, name.c_str()) != 0) break;
    environment::ReferencePtr ref(raw);
    const char* target = git_reference_symbolic_target(ref.get());
    if (!target) break;
    name = target;
  }
  return name;
}

// The line's reflog message for a commit onto it, as git writes one.
std::string commit_summary(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) != 0) return {};
  CommitPtr commit(raw);
  const char* summary = git_commit_summary(raw);
  return summary ? summary : "";
}

// The payload ref of a checkpoint that never reached its line: it names a commit no line holds,
// unless another checkpoint made at once wrote that very commit (the same tree on the same tip,
// title and second) and moved the line onto it, which needs it.
void forget_payload_ref(git_repository* repo, std::string_view sid, const git_oid& checkpoint) {
  try {
    if (ruzorivuv::worktree::line_ref_pointing_at(repo, sid, checkpoint)) return;
    RepoPtr payloads = vorn::open_payload_repository(repo);
    const std::string name = vorn::payload_ref_name(sid, checkpoint);
    if (int rc = git_reference_remove(payloads.get(), name.c_str()); rc < 0 && rc != GIT_ENOTFOUND)
      logger()->warn("The payload ref {} of a checkpoint that failed stays: {}", name, environment::git2_message(rc));
  } catch (const std::exception& e) {
    logger()->warn("The payload ref of a checkpoint that failed stays: {}", e.what());
  }
}

}  // namespace

std::string checkpoint_created_at(int64_t seconds) {
  using namespace std::chrono;
  // Beyond what the clock holds in nanoseconds: the current time.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return now_rfc3339();
  return format_rfc3339(SystemTime(duration_cast<nanoseconds>(std::chrono::seconds(seconds))));
}

std::optional<std::string> checkpoint_author_name(const char* name) {
  if (!name || !*name || !utf8::is_valid(name)) return std::nullopt;
  return std::string(name);
}

std::string checkpoint_commit_message(const std::string& title, const std::optional<std::string>& description,
                                      std::optional<int64_t> dvr_time_ms) {
  std::string message = description ? fmt::format("{}\n\n{}\n\nVornelith-Kind: manual\n", title, *description)
                                    : fmt::format("{}\n\nVornelith-Kind: manual\n", title);
  if (dvr_time_ms) message += fmt::format("Vornelith-Dvr-Time-Ms: {}\n", *dvr_time_ms);
  return message;
}

int64_t recording_time_ms(int64_t now_ms, int64_t start_ms) {
  int64_t out = 0;
  if (__builtin_sub_overflow(now_ms, start_ms, &out)) {
    return start_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

db::SessionCheckpointRow ruzorivuv_create_checkpoint(const stdfs::path& worktree, const std::string& session_id,
                                                     const std::string& title,
                                                     const std::optional<std::string>& description,
                                                     std::optional<int64_t> recording_start_ms,
                                                     std::optional<ruzorivuv::recording_codec::ChunkSource> recording_chunk,
                                                     const std::optional<std::string>& scrollback) {
  RepoPtr repo = open_worktree(worktree);
  git_repository* r = repo.get();
  // The store's maintenance waits for it (a first checkpoint of many files is long).
  environment::store_objects::ForegroundStep foreground(environment::store_objects::store_dir(r));
  // What a sandboxed agent's git wrote in the session's own object directory is what this
  // checkpoint stands on: into the store with it first (after the door's open kept it, this costs
  // one directory read).
  environment::session_objects::keep(r);
  git_object* head_obj = nullptr;
  if (int rc = git_revparse_single(&head_obj, r, "HEAD^{commit}"); rc < 0) {
    throw internal("ruzorivuv HEAD resolution failed", rc);
  }
  CommitPtr parent(reinterpret_cast<git_commit*>(head_obj));
  try {
    ruzorivuv::gitattributes::enforce_fence_in_worktree(worktree);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ruzorivuv .gitattributes enforce failed: {}", e.what()));
  }
  std::optional<vorn::ScrollbackSnapshot> snapshot;
  try {
    snapshot = vorn::ScrollbackSnapshot::capture(worktree);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ruzorivuv scrollback snapshot failed: {}", e.what()));
  }
  // Nothing changed yet that needs undoing: its error goes out as it is.
  std::vector<stdfs::path> chunk_files = write_recording_chunk_to_worktree(worktree, recording_chunk);
  bool committing = false;  // from the commit's write on
  try {
    if (scrollback) {
      try {
        vorn::write_scrollback(worktree, *scrollback);
      } catch (const std::exception& e) {
        throw Error::internal(fmt::format("ruzorivuv scrollback write failed: {}", e.what()));
      }
    }
    // The staging reads the worktree by path: under the session's walls, on a repository of its
    // own, when the session is sandboxed, which writes the index there; the checkpoint goes on
    // with that index as written, not read again.
    IndexPtr index;
    StagedWorktree staged;
    bool elsewhere = false;      // staged on a repository of the step's own
    bool index_written = false;  // as it stands now, by the step
    environment::git_door::worktree_step(r, [&](git_repository* repo) {
      git_index* index_raw = nullptr;
      if (int rc = git_repository_index(&index_raw, repo); rc < 0) throw internal("ruzorivuv index open failed", rc);
      IndexPtr own(index_raw);
      // Every path staged and every deleted one dropped, as staging "*" and then updating every
      // tracked entry would, from one read of the worktree; files over the limit refused.
      staged = stage_worktree(repo, own.get(), worktree, repo != r);
      // ".vorn" and everything below it out, found by their place in the sorted index rather than
      // by matching every entry.
      for (int stage = 0; stage <= 3; ++stage) {
        if (int rc = git_index_remove_directory(own.get(), ".vorn", stage); rc < 0) {
          throw internal("ruzorivuv index .vorn removal failed", rc);
        }
        if (int rc = git_index_remove(own.get(), ".vorn", stage); rc < 0 && rc != GIT_ENOTFOUND) {
          throw internal("ruzorivuv index .vorn removal failed", rc);
        }
      }
      elsewhere = repo != r;
      if (elsewhere) {
        // A sandboxed session's index (its step walled): the user's git there enters no gitlink.
        environment::gitlinks::mark_unchanged(own.get());
        if (int rc = write_index(repo, own.get()); rc < 0) throw internal("ruzorivuv index write failed", rc);
        environment::git_door::index_written_marked(repo);
        index_written = true;
        // The checkpoint's own from here on: the step's repository, which may serve the session's
        // next step, reads its index again.
        git_repository_set_index(repo, nullptr);
      }
      index = std::move(own);
    });
    for (const auto& path : staged.left_out)
      environment::git_door::tell_session(
          worktree.filename().string(),
          fmt::format("the checkpoint left out {}: a repository nested in the worktree whose HEAD names no "
                      "commit and that the index holds no commit for",
                      utf8::to_valid(path)));
    // Its blobs reached the store through the keep, which may leave some where they are: every
    // staged entry is looked up in the store again.
    if (elsewhere) staged.written.clear();
    git_tree* parent_tree_raw = nullptr;
    if (int rc = git_commit_tree(&parent_tree_raw, parent.get()); rc < 0) {
      throw internal("ruzorivuv parent tree resolution failed", rc);
    }
    TreePtr parent_tree(parent_tree_raw);
    // Only what the parent's tree does not hold is written and checked.
    CheckpointTree written = write_checkpoint_tree(r, index.get(), parent_tree.get(), staged.written);
    if (!written.missing.empty()) {
      // An entry the store lacks (staged from a directory of the agent's own, or lost) is written
      // again from its file; the tree is then made again.
      git_index* subset_raw = nullptr;
      if (int rc = git_index_new(&subset_raw); rc < 0) throw internal("ruzorivuv index open failed", rc);
      IndexPtr subset(subset_raw);
      for (const git_index_entry* e : written.missing)
        if (int rc = git_index_add(subset.get(), e); rc < 0) throw internal("ruzorivuv index write_tree failed", rc);
      // Its files are read beneath the worktree, and libgit2 reads their attributes there by path:
      // under the session's walls too, the blobs kept into the store after.
      std::optional<std::string> why;
      bool walled = false;
      environment::git_door::worktree_step(r, [&](git_repository* repo) {
        walled = repo != r;
        why = ruzorivuv::tree_objects::settle_index(repo, subset.get());
      });
      if (why) throw Error::internal(fmt::format("ruzorivuv index write_tree failed: {}", *why));
      for (size_t i = 0, n = git_index_entrycount(subset.get()); i < n; ++i) {
        git_index_entry e = *git_index_get_byindex(subset.get(), i);
        if (int rc = git_index_add(index.get(), &e); rc < 0) throw internal("ruzorivuv index write_tree failed", rc);
        // Walled, they reached the store through the keep: looked up there again.
        if (!walled) staged.written.insert(e.id);
      }
      written = write_checkpoint_tree(r, index.get(), parent_tree.get(), staged.written);
      if (!written.missing.empty()) {
        throw Error::internal(fmt::format("ruzorivuv index write_tree failed: {}: object {} is missing from the store",
                                          written.missing.front()->path,
                                          environment::oid_to_hex(written.missing.front()->id)));
      }
      index_written = false;
    }
    if (!index_written) {
      // A sandboxed session's index is its agent's place too: written under its walls.
      int rc = 0;
      if (elsewhere) {
        environment::gitlinks::mark_unchanged(index.get());
        environment::git_door::worktree_step(r, [&](git_repository* repo) {
          rc = write_index(repo, index.get());
          if (rc >= 0) environment::git_door::index_written_marked(repo);
          if (repo != r) git_repository_set_index(repo, nullptr);
        });
      } else {
        rc = write_index(r, index.get());
      }
      if (rc < 0) throw internal("ruzorivuv index write failed", rc);
    }
    const git_oid tree_id = written.id;
    git_tree* tree_raw = nullptr;
    if (int rc = git_tree_lookup(&tree_raw, r, &tree_id); rc < 0) throw internal("ruzorivuv find_tree failed", rc);
    TreePtr tree(tree_raw);
    if (git_oid_equal(&tree_id, git_tree_id(parent_tree.get()))) {
      throw Error::invalid_operation(std::string(kNoChangesToCapture));
    }
    SignaturePtr sig = checkpoint_signature(r);
    std::optional<int64_t> dvr_time;
    if (recording_start_ms) dvr_time = recording_time_ms(unix_millis_now(), *recording_start_ms);
    std::string message = checkpoint_commit_message(title, description, dvr_time);
    git_oid commit_id{};
    const git_commit* parents[] = {parent.get()};
    // The commit is written first and the line moves onto it last, from the parent only: a
    // failure before (a full disk under the objects or the payload) leaves the line where it was.
    committing = true;
    if (int rc = git_commit_create(&commit_id, r, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                                   1, parents);
        rc < 0) {
      throw internal("ruzorivuv commit failed", rc);
    }
    try {
      vorn::write_payload_metadata_for_commit(worktree, commit_id, "checkpoint");
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("ruzorivuv payload metadata write failed: {}", e.what()));
    }
    const std::string sid = short_sid_of(session_id);
    try {
      vorn::write_payload_ref_for_commit(worktree, sid, commit_id);
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("ruzorivuv payload ref write failed: {}", e.what()));
    }
    const std::string line = head_terminal_ref(r);
    const std::string reflog = "commit: " + commit_summary(r, commit_id);
    if (int rc = ruzorivuv::sync_write::locked_write(r, ruzorivuv::sync_write::ref_lock_file(r, line),
                                                     [&] {
                                                       git_reference* moved = nullptr;
                                                       const int created = git_reference_create_matching(
                                                           &moved, r, line.c_str(), &commit_id, 1,
                                                           git_commit_id(parent.get()), reflog.c_str());
                                                       git_reference_free(moved);
                                                       return created;
                                                     });
        rc < 0) {
      const Error failed = internal("ruzorivuv commit failed", rc);
      forget_payload_ref(r, sid, commit_id);
      throw failed;
    }
    db::SessionCheckpointRow row;
    row.id = environment::oid_to_hex(commit_id);
    row.head_oid = row.id;
    row.session_id = session_id;
    row.parent_checkpoint_id = environment::oid_to_hex(*git_commit_id(parent.get()));
    row.kind = "manual_restore_point";
    row.title = title;
    row.description = description;
    row.status = "ready";
    row.hydration_status = "ready";
    row.manifest_path = "";
    row.dvr_time_ms = dvr_time;
    row.created_by_display_name = checkpoint_author_name(sig->name);
    row.created_at = checkpoint_created_at(sig->when.time);
    return row;
  } catch (...) {
    undo_payload_writes(chunk_files, *snapshot);
    if (committing)
      logger()->warn("The checkpoint of session {} failed; its line stays at {}: {}", session_id,
                     environment::oid_to_hex(*git_commit_id(parent.get())), current_error_chain());
    throw;
  }
}

CheckpointCaptures capture_for_checkpoint(const state::AppState& app, const std::string& session_id,
                                          const stdfs::path& worktree, std::string_view context,
                                          const RuntimePorts& ports) {
  CheckpointCaptures captures;
  captures.agent = capture_agent_history_for_checkpoint(app, session_id, worktree);
  try {
    captures.terminal = capture_terminal_history_for_checkpoint(app, session_id, worktree);
  } catch (...) {
    captures.rollback(app, session_id, worktree, context, ports);
    throw;
  }
  captures.recording_start_ms = resolve_recording_start_ms(app, session_id);
  try {
    captures.chunk = capture_recording_chunk(app, session_id, ports);
  } catch (...) {
    // Terminal history first, then agent history: the reverse of their capture.
    if (captures.terminal) captures.terminal->rollback(worktree, context);
    if (captures.agent) captures.agent->rollback(worktree, context);
    throw;
  }
  try {
    captures.scrollback = pty_runtime::effective_session_scrollback(app, session_id);
  } catch (const std::exception&) {
    // The checkpoint carries no scrollback.
  }
  return captures;
}

void CheckpointCaptures::rollback(const state::AppState& app, const std::string& session_id,
                                  const stdfs::path& worktree, std::string_view context,
                                  const RuntimePorts& ports) const {
  if (chunk) chunk->rollback(app, session_id, context, ports);
  if (agent) agent->rollback(worktree, context);
  if (terminal) terminal->rollback(worktree, context);
}

void push_refs_after_checkpoint(const state::AppState& app, const std::string& session_id, std::string_view context,
                                const RuntimePorts& ports) {
  try {
    if (ports.push_session_refs) {
      ports.push_session_refs(app, session_id, context);
    } else {
      push_session_refs(app, session_id, context);
    }
  } catch (const std::exception& e) {
    logger()->warn("{}: push failed for {}: {}", context, session_id, e.what());
  }
}

db::SessionCheckpointRow create_session_checkpoint_for_state(const state::AppState& app,
                                                             const std::string& session_id,
                                                             const stdfs::path& worktree, const std::string& title,
                                                             const std::optional<std::string>& description,
                                                             const RuntimePorts& ports, std::string* unrecorded,
                                                             std::string* history_left_out) {
  constexpr std::string_view kContext = "create_session_checkpoint";
  auto captures = capture_for_checkpoint(app, session_id, worktree, kContext, ports);
  // Read from its file in pieces: the chunk can be as large as the live tape.
  std::optional<ruzorivuv::recording_codec::ChunkSource> chunk_bytes;
  if (captures.chunk && captures.chunk->file) chunk_bytes = captures.chunk->source();
  db::SessionCheckpointRow row;
  try {
    row = ruzorivuv_create_checkpoint(worktree, session_id, title, description, captures.recording_start_ms,
                                      chunk_bytes, captures.scrollback);
  } catch (...) {
    captures.rollback(app, session_id, worktree, kContext, ports);
    throw;
  }
  if (captures.chunk) captures.chunk->finalize(kContext);
  if (unrecorded && captures.chunk)
    *unrecorded = captures.chunk->file ? captures.chunk->file->unrecorded() : captures.chunk->not_cut;
  if (history_left_out && captures.agent) *history_left_out = captures.agent->left_out;
  push_refs_after_checkpoint(app, session_id, kContext, ports);
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = session_id;
  payload["checkpointId"] = row.id;
  events::emit_event(*app.events, session_services::kSessionCheckpointCreated, payload);
  return row;
}

size_t OidHash::operator()(const git_oid& id) const noexcept {
  size_t h = 0;
  std::memcpy(&h, id.id, sizeof h);
  return h;
}

std::vector<db::SessionCheckpointRow> synthesize_checkpoint_rows_from_revwalk(git_repository* repo,
                                                                              const std::string& session_id,
                                                                              git_revwalk* walk,
                                                                              std::optional<size_t> limit,
                                                                              const OidSet& payloads) {
  std::vector<db::SessionCheckpointRow> rows;
  auto message_of = [](const git_commit* c) {
    const char* raw = git_commit_message(c);
    std::string_view text = raw ? raw : "";
    return utf8::is_valid(text) ? std::string(text) : std::string();
  };
  int consecutive_errors = 0;
  for (;;) {
    git_oid id{};
    int rc = git_revwalk_next(&id, walk);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      logger()->warn("ruzorivuv revwalk yielded error: {}", environment::git2_message(rc));
      // The walk goes on past a broken commit; one that keeps failing in place ends it.
      if (++consecutive_errors >= 64) break;
      continue;
    }
    consecutive_errors = 0;
    if (payloads.empty() || !payloads.count(id)) continue;
    git_commit* raw = nullptr;
    if (int lrc = git_commit_lookup(&raw, repo, &id); lrc < 0) {
      logger()->warn("ruzorivuv find_commit({}) failed: {}", environment::oid_to_hex(id), environment::git2_message(lrc));
      continue;
    }
    CommitPtr commit(raw);
    ParsedRuzorivuvCommit parsed = parse_ruzorivuv_commit_message(message_of(commit.get()));
    if (!parsed.has_kind_trailer) continue;
    db::SessionCheckpointRow row;
    row.id = environment::oid_to_hex(id);
    row.head_oid = row.id;
    row.session_id = session_id;
    row.kind = parsed.kind;
    row.dvr_time_ms = parsed.dvr_time_ms;
    row.merged_from_checkpoint_id = parsed.merged_from_checkpoint_id;
    row.title = parsed.title;
    if (!parsed.body.empty()) row.description = parsed.body;
    if (git_commit_parentcount(commit.get()) > 0) {
      const git_oid* parent_id = git_commit_parent_id(commit.get(), 0);
      if (parent_id && payloads.count(*parent_id)) {
        git_commit* parent = nullptr;
        if (git_commit_lookup(&parent, repo, parent_id) == 0) {
          CommitPtr parent_owner(parent);
          if (parse_ruzorivuv_commit_message(message_of(parent)).has_kind_trailer) {
            row.parent_checkpoint_id = environment::oid_to_hex(*parent_id);
          }
        }
      }
    }
    row.status = "ready";
    row.hydration_status = "ready";
    row.manifest_path = "";
    const git_signature* author = git_commit_author(commit.get());
    row.created_at = checkpoint_created_at(author ? author->when.time : git_commit_time(commit.get()));
    if (author) row.created_by_display_name = checkpoint_author_name(author->name);
    rows.push_back(std::move(row));
    if (limit && rows.size() >= *limit) break;  // the rest of the walk would be cut off
  }
  if (limit && rows.size() > *limit) rows.resize(*limit);
  return rows;
}

std::vector<db::SessionCheckpointRow> ruzorivuv_list_session_checkpoints(const stdfs::path& worktree,
                                                                         const std::string& session_id,
                                                                         std::optional<size_t> limit) {
  // Listed on every timeline call of the session's agent: the worktree's repository is kept
  // opened between calls (reopened when its files change).
  environment::TakenRepository taken;
  try {
    taken = environment::repository_pool().take(worktree.string());
  } catch (const Error&) {
    open_worktree(worktree);  // throws the listing's own failure
    throw;
  }
  git_repository* r = taken.repo.get();
  const std::string sid = short_sid_of(session_id);
  const std::string payload_prefix = fmt::format("refs/vornelith/sessions/{}/payloads/", sid);
  OidSet payloads;
  auto glob_in = [&](git_repository* repo, const std::string& pattern, std::string_view failure) {
    std::vector<std::string> names;
    git_reference_iterator* it = nullptr;
    if (int rc = git_reference_iterator_glob_new(&it, repo, pattern.c_str()); rc < 0) throw internal(failure, rc);
    environment::ReferenceIteratorPtr owner(it);
    const char* name = nullptr;
    int rc;
    while ((rc = git_reference_next_name(&name, it)) == 0) {
      if (utf8::is_valid(name)) names.emplace_back(name);
    }
    if (rc != GIT_ITEROVER) throw internal(failure, rc);
    return names;
  };
  auto glob = [&](const std::string& pattern, std::string_view failure) { return glob_in(r, pattern, failure); };
  environment::TakenRepository payload_repo;
  try {
    payload_repo = vorn::take_payload_repository(r);
  } catch (const vorn::VornError& e) {
    throw Error::internal(fmt::format("ruzorivuv payload repository failed to open: {}", e.what()));
  }
  for (const auto& name :
       glob_in(payload_repo.repo.get(), payload_prefix + "*", "ruzorivuv payload references_glob failed")) {
    std::string_view hex = std::string_view(name).substr(payload_prefix.size());
    git_oid id{};
    if (int rc = git_oid_fromstrn(&id, hex.data(), hex.size()); rc < 0 || hex.size() != GIT_OID_HEXSZ) {
      logger()->warn("ruzorivuv payload ref {} has invalid checkpoint oid: {}", name,
                     rc < 0 ? environment::git2_message(rc) : "not a full object id");
      continue;
    }
    payloads.insert(id);
  }
  vorn::give_back_payload_repository(r, std::move(payload_repo));
  auto lines = glob(ruzorivuv::worktree::line_glob(sid), "ruzorivuv references_glob failed");
  auto wips = glob(ruzorivuv::worktree::wip_glob(sid), "ruzorivuv wip references_glob failed");
  git_revwalk* walk_raw = nullptr;
  if (int rc = git_revwalk_new(&walk_raw, r); rc < 0) throw internal("ruzorivuv revwalk failed", rc);
  RevwalkPtr walk(walk_raw);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TIME); rc < 0) {
    throw internal("ruzorivuv revwalk sorting failed", rc);
  }
  auto push = [&](const std::string& name) {
    if (int rc = git_revwalk_push_ref(walk.get(), name.c_str()); rc < 0) {
      logger()->warn("ruzorivuv revwalk push_ref({}) failed: {}", name, environment::git2_message(rc));
    }
  };
  for (const auto& name : lines) {
    if (!ruzorivuv::worktree::is_wip_update_line_ref(name)) push(name);
  }
  for (const auto& name : wips) push(name);
  auto rows = synthesize_checkpoint_rows_from_revwalk(r, session_id, walk.get(), limit, payloads);
  walk.reset();
  environment::repository_pool().give_back(worktree.string(), std::move(taken));
  return rows;
}

}  // namespace vornelith::workspace
