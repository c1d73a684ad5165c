#pragma once
// The conversion of one local legacy session: its details from the legacy row (or from the row's
// undo snapshot once split), the project's bare repository, the sessions already converted here
// or on `origin` (completed or adopted), else the session record and the conversion its shape
// asks for; then, once refs exist, the legacy work in progress and live workspace carried over
// and the legacy rows moved into the version-2 tables. It writes nothing itself: every write is
// made by a step it calls, so a run that stops anywhere is resumed by the next one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "migrate/args.hpp"
#include "migrate/codex_history.hpp"
#include "migrate/conversions.hpp"
#include "migrate/hydration.hpp"
#include "migrate/session_refs.hpp"

namespace vornelith::migrate {

// The legacy fields the conversion uses; every one may be absent.
struct MigrationSessionDetails {
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::optional<std::string> cli_session_id;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> created_at;
  std::optional<std::string> current_checkpoint_id;
  std::optional<std::string> last_published_checkpoint_id;
  std::optional<std::string> upstream_base_tip_oid;
  bool operator==(const MigrationSessionDetails&) const = default;
};

// The member's text when `value` is an object whose member `key` is a non-empty string.
std::optional<std::string> json_string(const codec::Json& value, std::string_view key);

// From the session's `sessions` row; nothing when there is no row. A column of the wrong type
// throws the database layer's error.
std::optional<MigrationSessionDetails> migration_session_details_from_row(const db::Database& db,
                                                                          const std::string& session_id);
// From the undo snapshot of the split row; throws "session {id} not in sessions or migration undo
// log" when there is none, and the JSON reader's error for a snapshot that does not read.
MigrationSessionDetails migration_session_details_from_undo(const db::Database& db, const std::string& session_id);

// The dry run's look at a chain session: how many of its legacy checkpoints are neither "wip"
// nor "auto_update".
uint64_t probe_chain_hydration(const db::Database& db, const std::string& session_id);

// The record a session about to be converted gets (`cli` gives its conversation id).
SessionMeta prepare_migrated_session_meta(const MigrationSessionDetails& details, const std::string& session_id,
                                          const std::string& sid, const std::string& operator_name,
                                          const MigratedCliSession& cli);

// "published branch {b}", "unpublished base {first 10 of the oid}", "unpublished base branch {b}"
// or "unpublished default base".
std::string anchor_text(const LocalRefTarget& anchor);

// One session, once; an outcome, or a throw carrying the failure of a step it called.
SessionOutcome migrate_session(const std::string& session_id, const std::string& shape,
                               const std::filesystem::path& home, const std::string& operator_name,
                               const db::Database& db, const Args& args, std::optional<HydrationContext>& cloud);

// The conversions the tool runs with: local sessions as above and cloud-only sessions
// (mirror_only.hpp), one cloud context for the whole run.
class LegacyConversions : public Conversions {
 public:
  SessionOutcome migrate_session(const db::Database& db, const Args& args, const LocalConversion& input) override;
  SessionOutcome migrate_mirror_only_session(const db::Database& db, const Args& args,
                                             const MirrorOnlyConversion& input) override;

 private:
  std::optional<HydrationContext> cloud_;
};

}  // namespace vornelith::migrate
