#pragma once
// The ways out of a blocked base update besides the user's own decisions: an external merge tool
// on one conflicted file, and the session's agent program resolving every conflicted file in a
// scratch copy of them (its prompt, its confined command line and the task that watches it). Other
// authors' content reaches disk and the agent here: every relative path is checked before it is
// joined to a directory, and the scratch is read back beneath its root without following links.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace/base_update.hpp"

namespace vornelith::workspace::base_update {

// ----- scratch workspace ----------------------------------------------------------------------

struct ResolverScratchFile {
  std::string path;           // the caller's relative path, unchanged (the key everywhere else)
  std::string relative;       // the normalised relative path inside the scratch
  stdfs::path scratch_path;   // where it lies
};

// Removes a scratch when dropped (and its empty parents).
class ResolverScratchCleanup {
 public:
  ResolverScratchCleanup(stdfs::path dir, stdfs::path session_root)
      : dir_(std::move(dir)), session_root_(std::move(session_root)) {}
  ~ResolverScratchCleanup() { cleanup(); }
  ResolverScratchCleanup(const ResolverScratchCleanup&) = delete;
  ResolverScratchCleanup& operator=(const ResolverScratchCleanup&) = delete;
  void cleanup();

 private:
  stdfs::path dir_;
  stdfs::path session_root_;
};

struct ResolverScratch {
  stdfs::path dir;
  stdfs::path session_root;
  std::vector<ResolverScratchFile> files;

  ResolverScratchCleanup cleanup_guard() const { return {dir, session_root}; }
  void cleanup_now() const;
};

struct ResolverSeed {
  std::string path;
  std::optional<std::string> content;  // none: no file is created
};

struct HarvestResult {
  std::vector<std::pair<std::string, std::string>> resolved;  // path, bytes as read
  std::vector<std::string> unresolved;
};

// A relative path made plain: "." components dropped; absolute paths, "..", and paths left empty
// are refused with invalid_operation ("Invalid conflicted path ...").
std::string normalize_conflicted_path(const std::string& path);

// The scratch under <home>/tmp/base-update-agent/<short sid>/<ms>-<checkpoint prefix>, 0700, the
// seeded files 0600.
ResolverScratch prepare_resolver_scratch(const stdfs::path& home, const std::string& short_sid,
                                         const std::string& checkpoint_id, const std::vector<ResolverSeed>& seeds);
// Never fails: a file that is missing, not a regular file, reached through a link or still
// carrying a line that begins with "<<<<<<<" or ">>>>>>>" is unresolved.
HarvestResult harvest_resolver_scratch(const ResolverScratch& scratch);

struct ResolverInvocation {
  std::vector<std::string> args;
  std::string stdin_data;
};
// The confined command line of an agent type that can resolve conflicts; other types are refused.
ResolverInvocation build_confined_resolver_invocation(const std::string& agent_type, const std::string& prompt);

// "<16 hex digits of its hash>_<the name made file-system safe, at most 64 bytes>".
std::string safe_temp_name(const std::string& name);

// ----- prompt -------------------------------------------------------------------------------

inline constexpr size_t kPromptSectionLimit = 24'000;

std::string render_blocked_conflict_prompt(const stdfs::path& scratch_dir, const BlockedContext& blocked);
void append_prompt_section(std::string& prompt, std::string_view label, const std::optional<std::string>& text);
// "none", or up to `limit` paths joined with ", " and ", and N more".
std::string format_path_list(const std::vector<std::string>& paths, size_t limit);

// ----- resolver agent ------------------------------------------------------------------------

// The pacing of the resolver's monitor; tests shorten it.
struct ResolverLimits {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds progress_every{15'000};
  std::chrono::milliseconds stable_for{1'500};
  std::chrono::milliseconds time_limit{1'800'000};
  std::chrono::milliseconds reader_wait{750};
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now when empty
};
void set_resolver_limits(std::optional<ResolverLimits> limits);  // tests; none: the defaults

std::string format_elapsed(std::chrono::seconds elapsed);
std::string resolver_progress_message(const HarvestResult& harvest, size_t total, std::chrono::seconds elapsed);
std::string resolver_timeout_message(const HarvestResult& harvest, size_t total, std::chrono::seconds elapsed);

// Under the run's lock: the blocked phase's agentActiveFor (no change in any other phase).
void set_blocked_phase_agent_active(BaseUpdateRun& run, std::optional<std::string> marker);

// Starts the resolver agent as a task of its own and returns its handle (abort stops it: no
// further entry, agent killed, scratch removed). The caller stores the handle on the run.
TaskHandle start_conflict_resolver_agent(state::AppState app, RunHandle run, std::string session_id,
                                         std::string program, ResolverInvocation invocation,
                                         ResolverScratch scratch, std::string checkpoint_id);
// Tests: waits until every resolver task has ended.
void wait_for_resolver_tasks();

// Prepares the scratch, the prompt and the command line and starts the agent on the session's
// blocked conflict: true when started, false when the run is no longer blocked on that checkpoint.
bool send_conflict_prompt_to_agent(state::AppState& app, const std::string& session_id);

// ----- merge tool and blocked snapshot --------------------------------------------------------

struct BlockedSnapshot {
  std::string checkpoint_id;
  std::string old_base_oid;
  std::string new_base_oid;
  std::vector<workspace::FileMergeDto> files;
};
// The blocked commit of the session's run, copied under its lock; none unless the run is blocked.
std::optional<BlockedSnapshot> blocked_snapshot_for_session(const state::AppState& app, const std::string& short_sid);

// Opens the merge tool (the override, else the settings' tool, else the best detected one) on
// the blocked file and stores what the user saved as its resolved content; returns those bytes.
std::string run_blocked_file_merge_tool(state::AppState& app, const std::string& session_id,
                                        const std::string& file_path, const std::optional<std::string>& tool_override);

}  // namespace vornelith::workspace::base_update
