#pragma once
// The one application state handed to every command. It holds only shared handles, so copying
// it (AppState::clone in the shell's terms) gives a second handle to the same state.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "events/events.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::state {

struct PendingTicket {
  std::mutex mutex;
  std::optional<std::string> ticket;
};

// The desktop windows, attached by the window shell; absent in tests and without a display.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Sets the web-view zoom of the window with this label. False when there is no such window;
  // throws, with the window system's text, when the window refuses.
  virtual bool set_zoom(std::string_view label, double factor) = 0;
};

struct WindowsSlot {
  std::mutex mutex;
  std::shared_ptr<DesktopWindows> windows;
};

// The database opened at start-up; empty until then.
struct DatabaseSlot {
  mutable std::shared_mutex mutex;
  std::optional<db::Database> database;
};

struct AppState {
  std::shared_ptr<events::EventHub> events = std::make_shared<events::EventHub>();
  // Set by the periodic network probe.
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);
  // A sign-in ticket left by a deep link for the interface to redeem once.
  std::shared_ptr<PendingTicket> pending_auth_ticket = std::make_shared<PendingTicket>();
  // The user settings document (config.yaml); the defaults until start-up has loaded the file.
  std::shared_ptr<settings::SharedSettings> settings = std::make_shared<settings::SharedSettings>();
  std::shared_ptr<DatabaseSlot> database_slot = std::make_shared<DatabaseSlot>();
  std::shared_ptr<WindowsSlot> windows = std::make_shared<WindowsSlot>();
  // Each area adds its slot here as it lands (servers, managers).

  // A handle to the open database (copies share its pool and write lock); before start-up has
  // opened it, the internal Error "Database not initialized".
  db::Database database() const;
  void set_database(db::Database database);
};

}  // namespace vornelith::state
