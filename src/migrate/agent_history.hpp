#pragma once
// Agent histories and recordings of a converted legacy session, made to match the session's new
// conversation id and worktree: conversation files (Claude Code's, Codex rollouts) rewritten line
// by line, a recording given the header line the recording format needs, and the conversation
// files a legacy agent-session delta carries. These work on buffers and open no files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "migrate/codex_history.hpp"
#include "migrate/hydration.hpp"

namespace vornelith::migrate {

inline constexpr std::string_view kMigratedRecordingTitle = "Vornelith migrated recording";

// A recording that begins with "{" comes back unchanged (its first line is taken for a header);
// any other, the empty one too, gets a default asciicast version 2 header line (80x24, now) first.
std::string ensure_asciicast_header(std::string recording);
// The same header stamped with `unix_seconds`.
std::string ensure_asciicast_header(std::string recording, int64_t unix_seconds);

// One parsed history value rewritten in place, at any depth: "sessionId" texts become `new_id`
// (with `old_id`, only those equal to it), "cwd" texts become `cwd`, and a "session_meta" object's
// "payload" gets "id" and "cwd". Never fails.
void rewrite_agent_history_value(nlohmann::ordered_json& value, const std::optional<std::string>& old_id,
                                 std::string_view new_id, std::string_view cwd);

// A JSON Lines history rewritten for the new id and working directory: blank pieces dropped,
// every other one read as exactly one JSON value, rewritten and written back compactly (members
// in the order read), each line ending in a line feed. Invalid UTF-8 in `cwd` becomes U+FFFD.
// A piece that is not one JSON value fails the whole call with the JSON reader's message
// (MigrateError).
std::string rewrite_agent_history_jsonl(std::string_view history, const std::optional<std::string>& old_id,
                                        std::string_view new_id, const std::filesystem::path& cwd);

// The conversation files an agent-session delta document carries (its "operations" whose "path"
// begins with "agent_session/" and ends with ".jsonl"), each decoded from base64 and rewritten,
// in document order. A document without an "operations" list gives none. Throws MigrateError:
// the JSON reader's message, "decode agent history artifact content: <fault>", or a rewrite's.
std::vector<std::string> extract_agent_history_chunks(std::string_view artifact,
                                                      const std::optional<std::string>& old_id,
                                                      std::string_view new_id, const std::filesystem::path& cwd);

// Stages one legacy checkpoint's runtime artifacts in the session-state directory of `work_dir`
// (where the checkpoint is being rebuilt), before its payload is committed: the recording piece as
// the next recording chunk (header added when missing), the scrollback, the terminal line history,
// and the agent history rewritten for the migrated session (the new id is the plan's target, else
// the short session id; `session_worktree` is the new working directory). The conversation files
// of `agent_session_artifacts` replace those of `agent_session_delta_artifact`; a Codex session
// whose checkpoint carries neither takes its rollout of the source (else target) id instead.
// Artifacts are read through the hydration services (the slot filled on first need); their
// errors pass unchanged, a payload writer's is prefixed with the step ("write scrollback: ...").
// What earlier steps staged stays on a failure.
void apply_legacy_vorn_artifacts(std::optional<HydrationContext>& slot, const db::Database& db,
                                 const std::string& legacy_session_id, std::string_view short_sid,
                                 const std::filesystem::path& work_dir, const std::filesystem::path& session_worktree,
                                 const nlohmann::ordered_json& manifest, const std::optional<std::string>& agent_type,
                                 const MigratedCliSession& cli_session, const std::optional<std::string>& convex_url);

}  // namespace vornelith::migrate
