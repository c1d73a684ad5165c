#pragma once
// A fixture for tests of commands: a hermetic HOME, an AppState of the test's own, calls through
// the command table as the interface makes them, and the events they emitted. Header-only: the
// command areas are linked by the test programs that use it, not by the support library.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() { rx_ = app_.events->channel().subscribe(); }

  // A fresh, migrated database in the test's directory, handed to the state.
  db::Database open_database() {
    auto db = db::Database::open(tmp_ / "vornelith.db");
    db.migrate();
    app_.set_database(db);
    return db;
  }
  codec::Json call(const std::string& name, const codec::Json& args = codec::Json::object()) {
    return commands::command_table().call(app_, name, args);
  }
  // The text a failing call shows; "(no error)" when it succeeds.
  std::string error_of(const std::string& name, const codec::Json& args = codec::Json::object()) {
    try {
      call(name, args);
    } catch (const Error& e) {
      return e.display();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "(no error)";
  }
  // The events emitted since the last drain.
  std::vector<events::EventItem> drain() {
    std::vector<events::EventItem> items;
    while (auto item = rx_->try_recv()) items.push_back(*item);
    return items;
  }

  // Made first: the state is created inside the hermetic HOME.
  HermeticHome home_;
  TempDir tmp_;
  state::AppState app_;
  std::shared_ptr<events::Receiver> rx_;
};

}  // namespace vornelith::testing
