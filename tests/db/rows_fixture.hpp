#pragma once
// A migrated database with its own secrets vault, and plain-SQL parent rows (projects, agent
// configurations, sessions) for the tests of session, account and runtime rows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/secrets.hpp"
#include "row_test_support.hpp"

namespace vornelith::db::testing {

struct RowsDb : MigratedDb {
  std::shared_ptr<secrets::Vault> vault = std::make_shared<secrets::Vault>(tmp / "secret.key");

  RowsDb() { secrets::set_default_vault(vault); }
  ~RowsDb() override { secrets::set_default_vault(nullptr); }

  void add_project(const std::string& id) const {
    db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?1, '/p', 't0', 't0')", id);
  }
  void add_agent_config(const std::string& id) const {
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES (?1, ?1, ?1, '/bin/agent', 't0', 't0')",
        id);
  }
  // A session row with the given status, times and optional deletion; updated_at "t0".
  void add_session(const std::string& id, const std::string& project_id, const std::string& created_at,
                   const std::string& status = "ready", const std::optional<std::string>& deleted_at = std::nullopt,
                   const std::string& agent_config_id = "a1") const {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, deleted_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'claude-code', ?4, ?5, ?6, 't0')",
        id, project_id, agent_config_id, status, deleted_at, created_at);
  }
  std::optional<std::string> text(const std::string& sql, const std::string& arg) const {
    return db.query_value<std::string>(sql, arg);
  }
};

// The display text of the Error that f throws; fails the test when it throws nothing.
template <class F>
std::string error_text_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.display();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace vornelith::db::testing
