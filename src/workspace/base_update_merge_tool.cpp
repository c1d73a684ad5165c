// An external merge tool on one file of a blocked base update, and the copy of the blocked
// checkpoint that the merge view's commands check against.

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "workspace/merge_tools.hpp"
#include "environment/git2.hpp"
#include "environment/merge_tools.hpp"
#include "settings/shared_settings.hpp"
#include "workspace/base_update_blocked.hpp"

namespace vornelith::workspace::base_update {

namespace {

using Kind = BaseUpdatePhase::Kind;

std::string text_side(const std::optional<std::string>& bytes) {
  return bytes && utf8::is_valid(*bytes) ? *bytes : std::string();
}

// A fresh private directory for the tool's four files (0700, a name no one else can guess), the
// way the git service makes its merge directory: in our data directory, where no sandboxed agent
// can replace them before the tool reads them.
stdfs::path make_private_temp_root() {
  try {
    return fs::make_private_temp_dir(paths::run_temp_dir(), "vornelith-base-update-merge-");
  } catch (const fs::FsError& e) {
    throw Error::internal(fmt::format("Failed to create merge-tool temp dir: {}", e.what()));
  }
}

std::string choose_tool(const state::AppState& app, const std::optional<std::string>& tool_override) {
  if (tool_override && !tool_override->empty()) return *tool_override;
  {
    std::shared_lock lock(app.settings->mutex);
    if (!app.settings->config.merge_tool.linux.empty()) return app.settings->config.merge_tool.linux;
  }
  if (auto best = environment::merge_tools::find_best_tool()) return best->id;
  throw Error::invalid_operation("No 3-way merge tool configured or detected. Configure one in Settings.");
}

}  // namespace

std::optional<BlockedSnapshot> blocked_snapshot_for_session(const state::AppState& app, const std::string& short_sid) {
  RunHandle handle = get_run_for_read(app, short_sid);
  if (!handle) return std::nullopt;
  std::lock_guard lock(handle->mutex);
  const auto& run = handle->run;
  if (!run.blocked || run.phase.kind != Kind::Blocked) return std::nullopt;
  return BlockedSnapshot{environment::oid_to_hex(run.blocked->checkpoint), run.phase.old_base_oid,
                         run.phase.new_base_oid, run.blocked->file_dtos};
}

std::string run_blocked_file_merge_tool(state::AppState& app, const std::string& session_id,
                                        const std::string& file_path,
                                        const std::optional<std::string>& tool_override) {
  const std::string key = registry_key(session_id);
  RunHandle handle = get_run_for_read(app, key);
  if (!handle) throw Error::invalid_operation("No base update in progress for this session.");
  std::string base, ours, theirs, merged;
  git_oid copied_from{};
  {
    std::lock_guard lock(handle->mutex);
    const auto& run = handle->run;
    if (!run.blocked) throw Error::invalid_operation("This session isn't blocked - nothing to merge.");
    auto side = run.blocked->sides.find(file_path);
    if (side == run.blocked->sides.end()) throw Error::not_found(fmt::format("{} is not a blocked file", file_path));
    base = text_side(side->second.base);
    ours = text_side(side->second.ours);
    theirs = text_side(side->second.theirs);
    for (const auto& f : run.blocked->outcome.files) {
      if (f.path == file_path) {
        merged = f.content.value_or("");
        break;
      }
    }
    copied_from = run.blocked->checkpoint;
  }
  const std::string tool = choose_tool(app, tool_override);
  const stdfs::path root = make_private_temp_root();
  std::string saved;
  try {
    saved = workspace::merge_tools::run_merge_tool_against_blobs(root, key, safe_temp_name(file_path), tool, base, ours,
                                                              theirs, merged);
  } catch (...) {
    std::error_code ec;
    stdfs::remove_all(root, ec);
    throw;
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);

  std::lock_guard lock(handle->mutex);
  auto& run = handle->run;
  // The tool was open without the lock: what the user saved belongs to the checkpoint it was
  // copied from, never to one the run reached since.
  if (!run.blocked) throw Error::invalid_operation("This session has no blocked base-update commit to merge.");
  if (!git_oid_equal(&run.blocked->checkpoint, &copied_from)) {
    throw Error::invalid_operation(fmt::format(
        "Merge target {} no longer matches the orchestrator's blocked commit {}; the run advanced or restarted - "
        "re-open the resolver and try again.",
        environment::oid_to_hex(copied_from), environment::oid_to_hex(run.blocked->checkpoint)));
  }
  run.blocked->resolved_overrides[file_path] = saved;
  run.push_activity("auto", fmt::format("Hand-merged {}", file_path), file_path);
  publish_state(app, run, session_id);
  return saved;
}

}  // namespace vornelith::workspace::base_update
