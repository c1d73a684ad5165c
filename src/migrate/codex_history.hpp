#pragma once
// Agent conversations of converted legacy sessions. A migrated Claude Code or Codex session
// resumes its conversation under a new id derived from its short session id; Codex keeps its
// conversations as rollout files under its home directory and lists them in its own database
// ("state_5.sqlite", never created here), so a legacy Codex conversation is copied to a rollout
// of the new id and registered there.
//
// File and database failures throw pty::CodexStorageError ("<action> <path>: <cause>").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "migrate/session_refs.hpp"
#include "pty/codex_placement.hpp"
#include "pty/codex_rollouts.hpp"

namespace vornelith::migrate {

// Which conversation a migrated session continues under which id. Both absent for agents other
// than Claude Code and Codex.
struct MigratedCliSession {
  std::optional<std::string> target_cli_session_id;  // the id the migrated session's agent resumes
  std::optional<std::string> source_cli_session_id;  // the legacy conversation
};

// $CODEX_HOME when set and not empty, else ~/.codex.
using pty::codex_storage::codex_home;
using pty::CodexThreadMetadata;

// The conversation id a rollout file's name carries: "rollout-<19 bytes>-<id>.jsonl", the id at
// least one byte; nothing for any other name.
std::optional<std::string> codex_rollout_id_from_path(const std::filesystem::path& path);

// The bytes of the most recently modified rollout below "<home>/sessions" whose name carries
// exactly this id (of equal times the one found first); nothing without a home, without such a
// file, or when that file is empty. Unreadable directories and entries are passed over; only
// reading the chosen file fails.
std::optional<std::string> read_codex_rollout_by_id(std::string_view id);

// The most recently modified rollout whose first line records `cwd` (as text, invalid UTF-8
// replaced) as its "payload.cwd" and is not of a non-interactive run ("originator" "codex_exec").
std::optional<std::filesystem::path> find_codex_rollout_for_cwd(const std::filesystem::path& cwd);

// Writes a rollout of the id under today's UTC day directory, named after the current UTC time;
// nothing without a Codex home. Gives the file's path.
std::optional<std::filesystem::path> write_codex_rollout_for_id(std::string_view id, std::string_view bytes);

// The "threads" row's values read from the rollout: the title is the given one when it is not
// blank, else the first user message, else the thread id.
CodexThreadMetadata codex_rollout_thread_metadata(std::string_view rollout_path, std::string_view thread_id,
                                                  const std::optional<std::string>& title);

// Registers the thread in the Codex home's "state_5.sqlite" when that file exists (nothing
// otherwise); a failed INSERT or DELETE fails it.
void upsert_codex_thread_for_rollout(std::string_view thread_id, const std::filesystem::path& rollout,
                                     const std::filesystem::path& cwd, const std::optional<std::string>& title);

// For "claude-code" and "codex": the target is the agent's deterministic id of the session id,
// the source the given one; for any other agent type both are absent.
MigratedCliSession resolve_migrated_cli_session_from_parts(const std::optional<std::string>& agent_type,
                                                           std::string_view session_id,
                                                           std::optional<std::string> source);

// The plan of a legacy session being migrated (its legacy id a UUID, its legacy `cli_session_id`
// trimmed). A Codex session without a legacy id continues the newest rollout Codex recorded for
// its legacy workspace "<data dir>/workspaces/<id>"; for Codex the target rollout is made to exist
// (`ensure_codex_target_rollout` with the session worktree under the store home).
MigratedCliSession resolve_migrated_cli_session(const std::optional<std::string>& agent_type,
                                                const std::optional<std::string>& legacy_cli_session_id,
                                                const std::optional<std::string>& title, std::string_view session_id,
                                                const std::filesystem::path& data_dir);

// Copies the source rollout to a new rollout of the target id, rewritten for the target and `cwd`,
// and registers its thread under the title. Nothing without both ids, without a source rollout or
// without a Codex home. A rerun writes another rollout (the newest is read) and replaces the row.
void ensure_codex_target_rollout(const MigratedCliSession& plan, const std::filesystem::path& cwd,
                                 const std::optional<std::string>& title);

// Brings a session already in the store up to date: the plan recomputed from the record (the
// title given, else the record's), the Codex target rollout made to exist (from the plan's source,
// else the record's current id), and `cli_session_id` set to the target when it differs, written
// through `update_meta_ref` ("session meta repair: <agent type> cli_session_id"). Gives the record.
SessionMeta repair_existing_migrated_meta(SessionMeta meta, const std::filesystem::path& data_dir,
                                          const std::optional<std::string>& title,
                                          const std::filesystem::path& bare_repo, std::string_view short_sid);

}  // namespace vornelith::migrate
