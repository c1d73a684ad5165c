#include "commands/session_merge.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <filesystem>
#include <system_error>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "environment/git_door.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git2.hpp"
#include "events/events.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "workspace/checkpoint_message.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/merge_prep.hpp"

namespace vornelith::commands::sessions {

namespace {

using codec::Json;
namespace merge = ruzorivuv::merge;
namespace stdfs = std::filesystem;

constexpr std::string_view kMergeContext = "create_session_merge_checkpoint";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The store worktree must be on this device already: a merge never materializes it.
void require_materialized(const stdfs::path& worktree) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(worktree, ec);
  if (ec || status.type() == stdfs::file_type::not_found) {
    throw Error::invalid_operation(
        "This session's substrate worktree isn't materialized on this device; open the session first to attach a "
        "worktree, then retry the merge.");
  }
}

// A checkpoint id of 1 to 40 hexadecimal digits in either case; a shorter one stands for the id
// that continues with zeros. `key` names the argument in the refusal.
git_oid parse_checkpoint_id(std::string_view key, const std::string& text) {
  environment::git2_init();
  git_oid id{};
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) {
    throw Error::invalid_operation(
        fmt::format("{} {} is not a valid git oid: {}", key, text, environment::git2_message(rc)));
  }
  return id;
}

// The commit the worktree's HEAD stands on; `label` leads the failure texts.
git_oid worktree_head_commit(const stdfs::path& worktree, std::string_view label) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc < 0) {
    throw Error::internal(fmt::format("{}: open worktree: {}", label, environment::git2_message(rc)));
  }
  environment::RepoPtr repo(raw);
  git_object* head = nullptr;
  if (int rc = git_revparse_single(&head, repo.get(), "HEAD^{commit}"); rc < 0) {
    throw Error::internal(fmt::format("{}: peel HEAD: {}", label, environment::git2_message(rc)));
  }
  git_oid id = *git_object_id(head);
  git_object_free(head);
  return id;
}

// The merge commit read back from the worktree as the row the interface shows.
db::SessionCheckpointRow merge_checkpoint_row(const stdfs::path& worktree, const std::string& session_id,
                                              const git_oid& commit_id, const git_oid& source,
                                              const std::string& title,
                                              const std::optional<std::string>& description) {
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc < 0) {
    throw Error::internal(
        fmt::format("create_session_merge_checkpoint: re-open worktree: {}", environment::git2_message(rc)));
  }
  environment::RepoPtr repo(raw);
  git_commit* commit_raw = nullptr;
  if (int rc = git_commit_lookup(&commit_raw, repo.get(), &commit_id); rc < 0) {
    throw Error::internal(
        fmt::format("create_session_merge_checkpoint: find new commit: {}", environment::git2_message(rc)));
  }
  environment::CommitPtr commit(commit_raw);
  db::SessionCheckpointRow row;
  row.id = environment::oid_to_hex(commit_id);
  row.head_oid = row.id;
  row.session_id = session_id;
  if (git_commit_parentcount(commit.get()) > 0) {
    row.parent_checkpoint_id = environment::oid_to_hex(*git_commit_parent_id(commit.get(), 0));
  }
  row.kind = "merge";
  row.title = title;
  row.description = description;
  row.status = "ready";
  row.hydration_status = "ready";
  row.manifest_path = "";
  const char* message = git_commit_message(commit.get());
  row.dvr_time_ms = workspace::parse_ruzorivuv_commit_message(message ? message : "").dvr_time_ms;
  row.merged_from_checkpoint_id = environment::oid_to_hex(source);
  const git_signature* author = git_commit_author(commit.get());
  row.created_by_display_name = workspace::checkpoint_author_name(author ? author->name : nullptr);
  row.created_at = workspace::checkpoint_created_at(author ? author->when.time : git_commit_time(commit.get()));
  return row;
}

Json prepare_session_merge(state::AppState& app, std::string session_id, std::string source_checkpoint_id) {
  const auto response = prepare_session_merge_for_state(app, session_id, source_checkpoint_id);
  events::emit_event(*app.events, session_services::kSessionWorkspaceChanged, session_services::SessionWorkspaceChangedPayload{session_id});
  return codec::encode(response);
}

Json create_session_merge_checkpoint(state::AppState& app, std::string session_id, std::string source_checkpoint_id,
                                     std::optional<std::string> expected_target_checkpoint_id, std::string title,
                                     std::optional<std::string> description,
                                     std::optional<merge::DotVornPolicy> dot_vorn_policy) {
  MergeCheckpointRequest request{session_id,  source_checkpoint_id, expected_target_checkpoint_id,
                                 title,       description,          dot_vorn_policy.value_or(merge::DotVornPolicy::Ours)};
  std::string history_left_out;
  const auto row = create_session_merge_checkpoint_for_state(app, request, {}, &history_left_out);
  events::emit_event(*app.events, session_services::kSessionCheckpointCreated,
                     session_services::SessionMergeCheckpointCreatedPayload{session_id, row.id, row.kind,
                                                                  row.merged_from_checkpoint_id});
  Json answer = codec::encode(row);
  // As the manual checkpoint's answer: the user hears of a conversation not kept.
  if (!history_left_out.empty()) answer["historyNotKept"] = history_left_out;
  return answer;
}

}  // namespace

workspace::PrepareSessionMergeResponse prepare_session_merge_for_state(state::AppState& app,
                                                                       const std::string& session_id,
                                                                       const std::string& source_checkpoint_id) {
  const auto paths = session_services::session_workspace::resolve_ruzorivuv_paths(app, session_id);
  require_materialized(paths.worktree_path);
  const git_oid target = worktree_head_commit(paths.worktree_path, "prepare_session_merge");
  const git_oid source = parse_checkpoint_id("source_checkpoint_id", source_checkpoint_id);
  auto verdict = merge::validate_ruzorivuv_merge(paths.bare_repo_path, paths.short_sid, target, source);
  if (const auto* rejection = std::get_if<merge::MergeRejection>(&verdict)) {
    throw workspace::merge_rejection_to_error(*rejection);
  }
  const git_oid base = std::get<git_oid>(verdict);
  const auto outcome = merge::merge_three_way_into_worktree(paths.bare_repo_path, paths.worktree_path, base, source);
  merge::apply_merged_files(paths.worktree_path, outcome.files);
  workspace::PrepareSessionMergeResponse response;
  response.session_id = session_id;
  response.source_checkpoint_id = source_checkpoint_id;
  response.lca_checkpoint_id = environment::oid_to_hex(base);
  response.target_checkpoint_id = environment::oid_to_hex(target);
  for (const auto& file : outcome.files) {
    if (file.clean) response.clean_paths.push_back(file.path);
  }
  response.conflict_paths = outcome.conflict_paths;
  return response;
}

db::SessionCheckpointRow create_session_merge_checkpoint_for_state(state::AppState& app,
                                                                   const MergeCheckpointRequest& request,
                                                                   const workspace::RuntimePorts& ports,
                                                                   std::string* history_left_out) {
  const std::string& session_id = request.session_id;
  const auto paths = session_services::session_workspace::resolve_ruzorivuv_paths(app, session_id);
  const stdfs::path& worktree = paths.worktree_path;
  require_materialized(worktree);
  const git_oid source = parse_checkpoint_id("source_checkpoint_id", request.source_checkpoint_id);
  const git_oid expected = request.expected_target_checkpoint_id
                               ? parse_checkpoint_id("expected_target_checkpoint_id",
                                                     *request.expected_target_checkpoint_id)
                               : worktree_head_commit(worktree, kMergeContext);

  auto captures = workspace::capture_for_checkpoint(app, session_id, worktree, kMergeContext, ports);

  merge::FinalizeInputs inputs;
  inputs.expected_tip = expected;
  inputs.source = source;
  inputs.policy = request.dot_vorn_policy;
  inputs.title = trimmed(request.title);
  if (request.description) {
    inputs.description = trimmed(*request.description);
    if (inputs.description->empty()) inputs.description.reset();
  }
  inputs.recording_start_ms = captures.recording_start_ms;
  if (captures.chunk && captures.chunk->file) inputs.recording_chunk = captures.chunk->source();
  inputs.scrollback = captures.scrollback;
  if (captures.terminal) inputs.terminal_history = captures.terminal->history;
  git_oid merged{};
  try {
    merged = merge::finalize_ruzorivuv_merge(ruzorivuv::repo_path::vornelith_home(), paths.short_sid, inputs);
  } catch (...) {
    captures.rollback(app, session_id, worktree, kMergeContext, ports);
    throw;
  }
  if (captures.chunk) captures.chunk->finalize(kMergeContext);

  auto row = merge_checkpoint_row(worktree, session_id, merged, source, inputs.title, inputs.description);
  if (history_left_out && captures.agent) *history_left_out = captures.agent->left_out;
  workspace::push_refs_after_checkpoint(app, session_id, kMergeContext, ports);
  return row;
}

void register_session_merge_commands(CommandTable& table) {
  table.add("prepare_session_merge", prepare_session_merge, {"session_id", "source_checkpoint_id"});
  table.add("create_session_merge_checkpoint", create_session_merge_checkpoint,
            {"session_id", "source_checkpoint_id", "expected_target_checkpoint_id", "title", "description",
             "dot_vorn_policy"});
}

}  // namespace vornelith::commands::sessions
