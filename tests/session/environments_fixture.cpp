/*
 * Builds the state that the environment tests run on: set-up plugs a DNS server, a reverse proxy
 * and the manager's process manager into the app, and teardown stops the processes of the listed
 * sessions. The helpers write the project file, add sessions and domains and call the start
 * command. Results are then read back from the event receiver and from the process manager's log
 * lines. Reading an event consumes it, so a later wait or drain does not see it again.
 */
#include "environments_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "db/runtime_settings.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "process/process_manager.hpp"

namespace vornelith::testing {

// A file that cannot be opened reads as an empty string, so polling for a file that is not written
// yet just finds no match.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

EnvironmentsTest::EnvironmentsTest()
    : dns(std::make_shared<local_domains::DnsServer>()), proxy(std::make_shared<local_domains::ReverseProxy>()) {}

EnvironmentsTest::~EnvironmentsTest() = default;

void EnvironmentsTest::SetUp() {
  SessionCommandTest::SetUp();
  app.processes = manager->processes();
  app.dns_server->server = dns;
  app.reverse_proxy->proxy = proxy;
  // Events raised by the set-up are dropped, so a test sees its own.
  drain();
}

void EnvironmentsTest::TearDown() {
  // Nothing outlives the test's directories.
  for (const auto& s : manager->list_sessions()) app.processes->stop_all_processes(s.id);
}

void EnvironmentsTest::write_config(bool web_app, const std::string& commands) {
  fs_write(project_repo / ".vorn" / "project.yaml",
           std::string("version: 1\nweb_app: ") + (web_app ? "true" : "false") + "\ncommands:\n" + commands);
}

std::string EnvironmentsTest::command(const std::string& name, const std::string& line, const std::string& type,
                                      bool shared) {
  std::string q;
  // YAML escapes a quote inside single quotes by doubling it: `echo 'a'` is written as `'echo
  // ''a'''`.
  for (char c : line) q += c == '\'' ? std::string("''") : std::string(1, c);
  return "  - name: " + name + "\n    command: '" + q + "'\n    type: " + type + (shared ? "\n    shared: true\n" : "\n");
}

void EnvironmentsTest::give_domain(const std::string& id, const std::string& subdomain, int32_t port) {
  // The row and the registered session are separate copies, so both are changed. The id has to be
  // registered already.
  db::set_session_domain(db, id, subdomain, port);
  auto info = *manager->get_session(id);
  info.subdomain = subdomain;
  info.assigned_port = port;
  manager->insert_session(info);
}

std::string EnvironmentsTest::add_session(const std::optional<std::string>& title) {
  auto r = request(project_id, "cfg-claude");
  // The counter supplies the first digit, giving `10000000-...` for the first call. From the tenth
  // on, the id would lose the UUID shape.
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

codec::Json EnvironmentsTest::start(const std::string& id, const codec::Json& names) {
  codec::Json args = codec::Json::object();
  // Null leaves the key out, which is a different request from an empty list.
  if (!names.is_null()) args["command_names"] = names;
  return call("start_session_domain", args, id);
}

std::vector<events::EventItem> EnvironmentsTest::events_until(
    const std::function<bool(const std::vector<events::EventItem>&)>& done) {
  std::vector<events::EventItem> got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The short receive lets the condition and the deadline be checked again at least every 50 ms or
  // so. On a timeout the events so far are returned, and the caller has to notice what is absent.
  while (!done(got) && std::chrono::steady_clock::now() < end)
    if (auto item = rx->recv(50ms)) got.push_back(*item);
  return got;
}

size_t EnvironmentsTest::count(const std::vector<events::EventItem>& items, const std::string& name) {
  return std::count_if(items.begin(), items.end(), [&](const auto& i) { return i.name == name; });
}

std::vector<std::string> EnvironmentsTest::names_of(const std::vector<events::EventItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.name != "session:log" && !i.name.starts_with("mcp_servers:")) out.push_back(i.name);
  return out;
}

std::vector<std::string> EnvironmentsTest::stdout_of(const std::string& id, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : app.processes->session_lines(id))
    if (l.command_name == name && l.stream == "stdout") out.push_back(l.line);
  return out;
}

std::string EnvironmentsTest::text_of(const std::string& id, const std::string& name) {
  auto lines = stdout_of(id, name);
  return lines.empty() ? "" : lines.front();
}

}  // namespace vornelith::testing
