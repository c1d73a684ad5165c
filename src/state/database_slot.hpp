#pragma once
// AppState::database_slot.

#include <optional>
#include <shared_mutex>

#include "db/database.hpp"

namespace vornelith::state {

// The database opened at start-up; empty until then.
struct DatabaseSlot {
  mutable std::shared_mutex mutex;
  std::optional<db::Database> database;
};

}  // namespace vornelith::state
