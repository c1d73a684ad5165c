#pragma once
// Sessions of a project with `.vorn/project.yaml`, each with its store worktree, driven through
// the command table with the state's process manager, DNS server and reverse proxy filled in.
// The fixture's bodies are compiled once, in environments_fixture.cpp: its set-up and teardown
// reach most of the tree, and every test unit of the program would otherwise compile them again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_command_fixture.hpp"

namespace vornelith::local_domains {
class DnsServer;
class ReverseProxy;
}  // namespace vornelith::local_domains

namespace vornelith::testing {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string slurp(const std::filesystem::path& p);

class EnvironmentsTest : public SessionCommandTest {
 protected:
  EnvironmentsTest();
  ~EnvironmentsTest() override;
  void SetUp() override;
  void TearDown() override;

  // The project document; `commands` is its YAML list.
  void write_config(bool web_app, const std::string& commands);
  static std::string command(const std::string& name, const std::string& line, const std::string& type = "startup",
                             bool shared = false);
  // A domain for the session, in its row and in the registry.
  void give_domain(const std::string& id, const std::string& subdomain, int32_t port);
  // A second session of the project with its own store worktree.
  std::string add_session(const std::optional<std::string>& title = std::nullopt);
  codec::Json start(const std::string& id = "", const codec::Json& names = nullptr);
  // Events until `done` holds for what has come so far (10 s at most).
  std::vector<events::EventItem> events_until(const std::function<bool(const std::vector<events::EventItem>&)>& done);
  static size_t count(const std::vector<events::EventItem>& items, const std::string& name);
  // The events' names without the log lines and the MCP servers' own.
  static std::vector<std::string> names_of(const std::vector<events::EventItem>& items);
  std::vector<std::string> stdout_of(const std::string& id, const std::string& name);
  // The first stdout line of the session's command, or "".
  std::string text_of(const std::string& id, const std::string& name);

  int extra_sessions = 0;
  std::shared_ptr<local_domains::DnsServer> dns;
  std::shared_ptr<local_domains::ReverseProxy> proxy;
};

}  // namespace vornelith::testing
