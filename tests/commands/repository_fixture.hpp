#pragma once
// Commands that bring repositories in and out, on real repositories: a database, a clone
// directory inside the test's directory, libgit2 kept off the user's configuration, and every
// event recorded in order as the desktop receives it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../environment/git_fixture.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "events/events.hpp"
#include "settings/shared_settings.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::testing {

// Records every event; `on_event` runs on the emitting thread, inside the emission.
struct RecordingDesktop : events::DesktopEmitter {
  void emit(const std::string& name, const codec::Json& payload) override {
    std::function<void(const std::string&, const codec::Json&)> hook;
    {
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
      hook = on_event;
    }
    if (hook) hook(name, payload);
  }
  std::vector<std::pair<std::string, codec::Json>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, codec::Json>> events;
  std::function<void(const std::string&, const codec::Json&)> on_event;
};

class RepositoryTest : public CommandTest {
 protected:
  RepositoryTest() {
    environment::testing::isolate_libgit2_config(home_.home());
    db_ = open_database();
    clone_dir_ = tmp_ / "base" / "repos";
    app_.settings->config.repositories.clone_directory = clone_dir_.string();
    app_.events->set_desktop(desktop_);
    secrets::set_default_vault(vault_);
  }
  ~RepositoryTest() override { secrets::set_default_vault(nullptr); }

  // An account row for `host` of `forge_type`.
  void add_account(const std::string& id, const std::string& host, const std::string& forge_type,
                   const std::string& token = "tok-123") {
    db::create_forge_token(*db_, {id, host, forge_type, token, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt});
  }

  // The names of the recorded events, in order.
  std::vector<std::string> names(const std::vector<std::pair<std::string, codec::Json>>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }

  std::shared_ptr<secrets::Vault> vault_ = std::make_shared<secrets::Vault>(tmp_ / "secret.key");
  std::optional<db::Database> db_;
  std::filesystem::path clone_dir_;
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
};

}  // namespace vornelith::testing
