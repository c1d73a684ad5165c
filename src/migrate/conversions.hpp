#pragma once
// The per-session conversions behind the migrate runner: one interface, so that the runner, its
// events and its state bookkeeping do not depend on how a session is converted.

#include <filesystem>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "migrate/args.hpp"

namespace vornelith::migrate {

// "migrated", "skipped", "failed", "not-implemented", "deferred" (or any other word), and a note.
struct SessionOutcome {
  std::string word;
  std::optional<std::string> note;
};

// One session known only from the cloud mirror table.
struct MirrorOnlySession {
  std::string convex_session_id;
  std::string org_id;
  std::string canonical_project_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> branch_name;
  std::optional<int64_t> pr_number;
  std::optional<std::string> issue_id;
  std::optional<std::string> title;
  std::optional<std::string> project_id;  // the matching local project
  std::optional<std::string> clone_url;
};

struct LocalConversion {
  std::filesystem::path home;
  std::string session_id;
  std::string shape;  // "unknown" when the state has no entry
  std::string operator_name;
};

struct MirrorOnlyConversion {
  std::filesystem::path home;
  MirrorOnlySession session;
  std::string operator_name;
};

// A conversion returns an outcome or throws; a throw is recorded as "failed" with its message.
// One instance serves one run, sessions one after another, so it may keep a cloud context.
class Conversions {
 public:
  virtual ~Conversions() = default;
  virtual SessionOutcome migrate_session(const db::Database& db, const Args& args, const LocalConversion& input) = 0;
  virtual SessionOutcome migrate_mirror_only_session(const db::Database& db, const Args& args,
                                                     const MirrorOnlyConversion& input) = 0;
};

}  // namespace vornelith::migrate
