#pragma once
// Sessions of a project with `.vorn/project.yaml`, each with its store worktree, driven through
// the command table with the state's process manager, DNS server and reverse proxy filled in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/session_ids.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "session_command_fixture.hpp"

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

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EnvironmentsTest : public SessionCommandTest {
 protected:
  void SetUp() override {
    SessionCommandTest::SetUp();
    app.processes = manager->processes();
    app.dns_server->server = dns;
    app.reverse_proxy->proxy = proxy;
    drain();
  }
  void TearDown() override {
    // Nothing outlives the test's directories.
    for (const auto& s : manager->list_sessions()) app.processes->stop_all_processes(s.id);
  }

  // The project document; `commands` is its YAML list.
  void write_config(bool web_app, const std::string& commands) {
    fs_write(project_repo / ".vorn" / "project.yaml",
             std::string("version: 1\nweb_app: ") + (web_app ? "true" : "false") + "\ncommands:\n" + commands);
  }
  static std::string command(const std::string& name, const std::string& line, const std::string& type = "startup",
                             bool shared = false) {
    std::string q;
    for (char c : line) q += c == '\'' ? std::string("''") : std::string(1, c);
    return "  - name: " + name + "\n    command: '" + q + "'\n    type: " + type +
           (shared ? "\n    shared: true\n" : "\n");
  }
  // A domain for the session, in its row and in the registry.
  void give_domain(const std::string& id, const std::string& subdomain, int32_t port) {
    db::set_session_domain(db, id, subdomain, port);
    auto info = *manager->get_session(id);
    info.subdomain = subdomain;
    info.assigned_port = port;
    manager->insert_session(info);
  }
  // A second session of the project with its own store worktree.
  std::string add_session(const std::optional<std::string>& title = std::nullopt) {
    auto r = request(project_id, "cfg-claude");
    r.session_id = std::to_string(++extra_sessions) + "0000000-0000-4000-8000-000000000000";
    r.base_branch = "main";
    const auto id = manager->create_session_inner(r).id;
    ruzorivuv::session_create::CreateInputs in;
    in.session_id = id;
    in.base_branch = "main";
    ruzorivuv::session_create::mirror_session(store, in);
    workspace::require_ruzorivuv_worktree(app, id);
    if (title) manager->update_session_title(id, *title);
    return id;
  }
  codec::Json start(const std::string& id = "", const codec::Json& names = nullptr) {
    codec::Json args = codec::Json::object();
    if (!names.is_null()) args["command_names"] = names;
    return call("start_session_domain", args, id);
  }
  // Events until `done` holds for what has come so far (10 s at most).
  std::vector<events::EventItem> events_until(const std::function<bool(const std::vector<events::EventItem>&)>& done) {
    std::vector<events::EventItem> got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done(got) && std::chrono::steady_clock::now() < end)
      if (auto item = rx->recv(50ms)) got.push_back(*item);
    return got;
  }
  static size_t count(const std::vector<events::EventItem>& items, const std::string& name) {
    return std::count_if(items.begin(), items.end(), [&](const auto& i) { return i.name == name; });
  }
  static std::vector<std::string> names_of(const std::vector<events::EventItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
      if (i.name != "session:log" && !i.name.starts_with("mcp_servers:")) out.push_back(i.name);
    return out;
  }
  std::vector<std::string> stdout_of(const std::string& id, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& l : app.processes->session_lines(id))
      if (l.command_name == name && l.stream == "stdout") out.push_back(l.line);
    return out;
  }
  std::string text_of(const std::string& id, const std::string& name) {
    auto lines = stdout_of(id, name);
    return lines.empty() ? "" : lines.front();
  }

  int extra_sessions = 0;
  std::shared_ptr<local_domains::DnsServer> dns = std::make_shared<local_domains::DnsServer>();
  std::shared_ptr<local_domains::ReverseProxy> proxy = std::make_shared<local_domains::ReverseProxy>();
};

}  // namespace vornelith::testing
