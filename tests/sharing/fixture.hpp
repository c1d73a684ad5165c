#pragma once
// Shared pieces of the sharing tests: a runtime for the relay links, an application state whose
// desktop emissions and broadcast are recorded, the test relay, and managers made on it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "pty/pty_manager.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "state/app_state.hpp"
#include "support/sharing_relay.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::sharing_tests {

using codec::Json;
using namespace std::chrono_literals;

// What reached the desktop windows, in order; waiters look for a condition over it.
struct Windows : events::DesktopEmitter {
  void emit(const std::string& name, const Json& payload) override {
    {
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
    }
    cv.notify_all();
  }
  void emit_text(const std::string& name, const std::string& payload_json) override {
    emit(name, Json::parse(payload_json));
  }
  std::vector<std::pair<std::string, Json>> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  size_t count(const std::string& name) { return named(name).size(); }
  bool wait_for(const std::function<bool(const std::vector<std::pair<std::string, Json>>&)>& pred,
                std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(events); });
  }
  bool wait_count(const std::string& name, size_t n, std::chrono::milliseconds limit = 10s) {
    return wait_for(
        [&](const auto& all) {
          size_t c = 0;
          for (auto& e : all) c += e.first == name;
          return c >= n;
        },
        limit);
  }
  // The bytes of every "pty:data:<key>" event joined.
  std::string output(const std::string& key) {
    std::lock_guard lock(mutex);
    return output_of(events, key);
  }
  static std::string output_of(const std::vector<std::pair<std::string, Json>>& all, const std::string& key) {
    std::string out;
    for (auto& [name, payload] : all)
      if (name == "pty:data:" + key)
        for (auto& b : payload) out.push_back(static_cast<char>(b.template get<int>()));
    return out;
  }
  bool wait_output(const std::string& key, const std::string& fragment, std::chrono::milliseconds limit = 10s) {
    return wait_for([&](const auto& all) { return output_of(all, key).find(fragment) != std::string::npos; }, limit);
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
};

struct SharingFixture : ::testing::Test {
  SharingFixture() {
    app.runtime = runtime;
    app.events->set_desktop(windows);
    // What the web remote would see: everything on the broadcast channel.
    remote = app.events->channel().subscribe();
  }
  ~SharingFixture() override {
    if (app.sharing) app.sharing->shutdown();
    if (app.guest_sessions) app.guest_sessions->shutdown();
    if (app.pty_manager) {
      app.pty_manager->shutdown_all();
      // The terminal registry holds the state that holds it: let go, as the program does at exit.
      app.pty_manager->set_app_handle(std::nullopt);
    }
    runtime->shutdown();
  }

  sharing::SharingOptions host_options(const SharingRelay& r) {
    sharing::SharingOptions o;
    o.relay = {r.url(), r.ca_file()};
    o.reply_timeout = 2s;
    return o;
  }
  sharing::GuestOptions guest_options(const SharingRelay& r) {
    sharing::GuestOptions o;
    o.relay = {r.url(), r.ca_file()};
    o.reply_timeout = 2s;
    return o;
  }
  void use(const SharingRelay& r) {
    app.sharing = std::make_shared<sharing::SharingManager>(host_options(r));
    app.guest_sessions = std::make_shared<sharing::GuestSessionManager>(guest_options(r));
  }
  // A second installation (another guest) with its own windows, on the same runtime.
  struct Other {
    state::AppState app;
    std::shared_ptr<Windows> windows = std::make_shared<Windows>();
    std::shared_ptr<sharing::GuestSessionManager> guests;
  };
  std::unique_ptr<Other> other_guest(const SharingRelay& r) {
    auto o = std::make_unique<Other>();
    o->app.runtime = runtime;
    o->app.events->set_desktop(o->windows);
    o->guests = std::make_shared<sharing::GuestSessionManager>(guest_options(r));
    return o;
  }
  // A terminal running `script` under the session id `key`.
  void spawn_terminal(const std::string& key, const std::string& script) {
    if (!app.pty_manager) {
      app.pty_manager = std::make_shared<pty::PtyManager>();
      app.pty_manager->set_app_handle(app);
    }
    pty::PtySpawnRequest r;
    r.key = key;
    r.command = "sh";
    r.args = {"-c", script};
    r.cwd = dir.path().string();
    r.agent_type = "shell";
    app.pty_manager->spawn(r);
  }
  // Broadcast names seen by the web remote so far.
  std::vector<std::string> remote_names() {
    std::vector<std::string> out;
    while (auto item = remote->try_recv()) out.push_back(item->name);
    return out;
  }

  TempDir dir;
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(2, 2);
  state::AppState app;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  std::shared_ptr<events::Receiver> remote;
};

}  // namespace vornelith::testing::sharing_tests
