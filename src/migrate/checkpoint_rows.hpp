#pragma once
// Legacy checkpoint rows as the conversions read them, and the two orders they are converted in:
// one checkpoint's chain from its first checkpoint, and a whole set with every checkpoint after
// its parent.

#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace vornelith::migrate {

struct CheckpointRow {
  std::string id;
  std::optional<std::string> parent_checkpoint_id;
  std::string kind;  // "wip" and "auto_update" are work in progress; not interpreted here
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string manifest_path;
  std::optional<std::string> base_oid;
  std::string created_at;
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> created_by_display_name;

  // Reads the ten columns by name (further columns are ignored). The four required ones read NULL
  // as empty, the optional ones as absent; a value that is not valid UTF-8 text fails with the
  // SQL layer's decode error, a missing column with its column-not-found error.
  static CheckpointRow from_row(const db::Row& row);

  bool operator==(const CheckpointRow&) const = default;
};

// The session's real checkpoints (kind neither "wip" nor "auto_update"), by created_at.
std::vector<CheckpointRow> load_real_checkpoints(const db::Database& db, const std::string& legacy_session_id);
// The session's "wip" and "auto_update" checkpoints, by created_at.
std::vector<CheckpointRow> load_wip_checkpoints(const db::Database& db, const std::string& legacy_session_id);

// The ids from the first checkpoint of the target's chain down to the target. A parent that is not
// among the rows ends the chain. Throws MigrateError "checkpoint {id} not in session" or "cycle
// detected in checkpoint parent chain at {id}".
std::vector<std::string> chain_root_to(const std::vector<CheckpointRow>& rows, const std::string& target);

// Every row once, each after its parent when the parent is among them; the input order breaks ties
// (a row's not yet placed ancestors come right before it, oldest first). Throws MigrateError
// "cycle detected in checkpoint parent chain at {id}".
std::vector<CheckpointRow> topo_sort_checkpoints(const std::vector<CheckpointRow>& rows);

}  // namespace vornelith::migrate
