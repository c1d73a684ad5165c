#include "migrate/agent_history.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "migrate/state.hpp"
#include "pty/claude_conversations.hpp"
#include "ruzorivuv/payload_writers.hpp"

namespace vornelith::migrate {

namespace {

using Json = nlohmann::ordered_json;

bool is_blank(std::string_view piece) { return piece.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

// Exactly one JSON value (JSON white space around it); a repeated key keeps its first place and
// its last value, as the histories' writers read them. Positions are only needed for messages.
Json parse_one(std::string_view text) {
  try {
    codec::Document doc =
        codec::parse_json(text, codec::ParseOptions{.last_duplicate_wins = true, .position_depth = 0});
    return std::move(*doc.root);
  } catch (const codec::DecodeError& e) {
    throw MigrateError(e.what());
  }
}

std::string rewrite_lines(std::string_view history, const std::optional<std::string>& old_id,
                          std::string_view new_id, std::string_view cwd) {
  std::string out;
  out.reserve(history.size());
  size_t start = 0;
  while (start < history.size()) {
    size_t end = history.find('\n', start);
    if (end == std::string_view::npos) end = history.size();
    const std::string_view piece = history.substr(start, end - start);
    start = end + 1;
    if (is_blank(piece)) continue;
    Json value = parse_one(piece);
    rewrite_agent_history_value(value, old_id, new_id, cwd);
    codec::append_json_tree(out, value);
    out += '\n';
  }
  return out;
}

// Runs one payload writer; its failure becomes "<step>: <cause>".
template <class Write>
void staged(std::string_view step, const Write& write) {
  try {
    write();
  } catch (const std::exception& e) {
    throw MigrateError(fmt::format("{}: {}", step, e.what()));
  }
}

}  // namespace

std::string ensure_asciicast_header(std::string recording, int64_t unix_seconds) {
  if (!recording.empty() && recording.front() == '{') return recording;
  std::string out = fmt::format(
      R"({{"version":2,"width":80,"height":24,"timestamp":{},"title":"{}","env":{{"TERM":"xterm-256color"}}}})"
      "\n",
      unix_seconds, kMigratedRecordingTitle);
  out += recording;
  return out;
}

std::string ensure_asciicast_header(std::string recording) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return ensure_asciicast_header(std::move(recording), std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void rewrite_agent_history_value(Json& value, const std::optional<std::string>& old_id, std::string_view new_id,
                                 std::string_view cwd) {
  pty::HistoryRewriteRules rules;
  if (old_id) rules.old_id = *old_id;
  rules.session_meta_payload = true;
  pty::rewrite_claude_history_value(value, new_id, cwd, rules);
}

std::string rewrite_agent_history_jsonl(std::string_view history, const std::optional<std::string>& old_id,
                                        std::string_view new_id, const std::filesystem::path& cwd) {
  return rewrite_lines(history, old_id, new_id, utf8::to_valid(cwd.native()));
}

std::vector<std::string> extract_agent_history_chunks(std::string_view artifact,
                                                      const std::optional<std::string>& old_id,
                                                      std::string_view new_id, const std::filesystem::path& cwd) {
  const Json document = parse_one(artifact);
  std::vector<std::string> chunks;
  if (!document.is_object()) return chunks;
  auto operations = document.find("operations");
  if (operations == document.end() || !operations->is_array()) return chunks;

  const std::string cwd_text = utf8::to_valid(cwd.native());
  for (const Json& op : *operations) {
    if (!op.is_object()) continue;
    auto path = op.find("path");
    auto content = op.find("content");
    if (path == op.end() || !path->is_string() || content == op.end() || !content->is_string()) continue;
    const std::string& p = path->get_ref<const std::string&>();
    if (!p.starts_with("agent_session/") || !p.ends_with(".jsonl")) continue;

    const std::string& text = content->get_ref<const std::string&>();
    std::optional<std::string> bytes = base64_decode(text);
    if (!bytes)
      throw MigrateError("decode agent history artifact content: " + base64_decode_fault(text).value_or("invalid"));
    chunks.push_back(rewrite_lines(*bytes, old_id, new_id, cwd_text));
  }
  return chunks;
}

void apply_legacy_vorn_artifacts(std::optional<HydrationContext>& slot, const db::Database& db,
                                 const std::string& legacy_session_id, std::string_view short_sid,
                                 const std::filesystem::path& work_dir, const std::filesystem::path& session_worktree,
                                 const Json& manifest, const std::optional<std::string>& agent_type,
                                 const MigratedCliSession& cli_session, const std::optional<std::string>& convex_url) {
  namespace vorn = ruzorivuv::vorn;
  auto artifact = [&](std::string_view key) {
    return hydrate_manifest_artifact_by_key(slot, db, legacy_session_id, convex_url, manifest, key);
  };

  if (auto recording = artifact("recording_delta_artifact")) {
    const std::string cast = ensure_asciicast_header(std::move(*recording));
    staged("write recording chunk", [&] { vorn::write_recording_chunk(work_dir, cast); });
  }
  if (auto scrollback = artifact("terminal_scrollback_artifact"))
    staged("write scrollback", [&] { vorn::write_scrollback(work_dir, *scrollback); });
  if (auto history = artifact("terminal_history_artifact"))
    staged("write terminal history", [&] { vorn::replace_terminal_history(work_dir, *history); });

  std::optional<std::string> old_id;
  if (auto it = manifest.find("cli_session_id"); it != manifest.end() && it->is_string())
    old_id = it->get<std::string>();
  const std::string new_id = cli_session.target_cli_session_id.value_or(std::string(short_sid));
  bool wrote_history = false;

  if (auto delta = artifact("agent_session_delta_artifact")) {
    staged("clear agent history before rewrite", [&] { vorn::clear_agent_history(work_dir); });
    for (const std::string& chunk : extract_agent_history_chunks(*delta, old_id, new_id, session_worktree))
      staged("write agent history chunk", [&] { vorn::write_agent_history_chunk(work_dir, chunk); });
    wrote_history = true;
  }

  if (auto entries = manifest.find("agent_session_artifacts"); entries != manifest.end() && entries->is_array()) {
    bool cleared = false;
    for (const Json& entry : *entries) {
      auto bytes = hydrate_manifest_artifact_bytes(slot, db, legacy_session_id, convex_url, entry);
      if (!bytes) continue;
      // The full conversation files replace what the delta staged.
      if (!cleared)
        staged("clear agent history before artifact rewrite", [&] { vorn::clear_agent_history(work_dir); });
      cleared = true;
      const std::string rewritten = rewrite_agent_history_jsonl(*bytes, old_id, new_id, session_worktree);
      staged("write agent history artifact", [&] { vorn::write_agent_history_chunk(work_dir, rewritten); });
      wrote_history = true;
    }
  }

  if (wrote_history || agent_type != "codex" || !cli_session.target_cli_session_id) return;
  // Codex kept the conversation in its own home, not in the checkpoint.
  const std::string& target = *cli_session.target_cli_session_id;
  const std::string rollout_id = cli_session.source_cli_session_id.value_or(target);
  auto rollout = read_codex_rollout_by_id(rollout_id);
  if (!rollout) return;
  const std::string rewritten = rewrite_agent_history_jsonl(*rollout, rollout_id, target, session_worktree);
  staged("clear agent history before Codex rollout import", [&] { vorn::clear_agent_history(work_dir); });
  staged("write Codex rollout agent history", [&] { vorn::write_agent_history_chunk(work_dir, rewritten); });
}

}  // namespace vornelith::migrate
