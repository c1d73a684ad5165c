#pragma once
// The session manager of ManagerTest inside an application state, as start-up wires it: the same
// database slot, agents, event hub and data directory; the manager in both of the state's slots.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.hpp"
#include "manager_fixture.hpp"
#include "session/picker_api.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {

class LifecycleTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    app.database_slot = slot;
    app.agent_pool = agents;
    app.events = hub;
    app.data_dir = root / "data";
    app.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
    app.set_session_service(manager);
  }

  // "<code>: <display text>" of what the call throws, or "(no error)".
  static std::string failure_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.display();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "(no error)";
  }

  int64_t count(const std::string& sql, const std::string& arg) {
    return *db.query_value<int64_t>(sql, arg);
  }

  state::AppState app;
};

}  // namespace vornelith::testing
