#include "e2e/program.hpp"

#include "semantic_diff/text_lines.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "projects/project_repair.hpp"
#include "mcp/token.hpp"
#include "sandbox/namespaces.hpp"
#include "support/loopback_client.hpp"
#include "support/memory_bound.hpp"

namespace vornelith::testing::e2e {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kUser = "e2e";
constexpr const char* kPassword = "e2e remote password";
}  // namespace

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != stdfs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

uintmax_t size_of(const stdfs::path& file) {
  std::error_code ec;
  auto n = stdfs::file_size(file, ec);
  return ec ? 0 : n;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

uint16_t free_port() { return testing::unclaimed_port(); }

// ----- Remote --------------------------------------------------------------------------------------

Remote::Remote(uint16_t port, const std::string& user, const std::string& password) {
  // The page carries the WebSocket token for the credentials it was loaded with.
  auto page = http_request(port, HttpRequestSpec("/").with_basic(user, password));
  if (page.result() != boost::beast::http::status::ok)
    throw std::runtime_error("web remote page: " + std::to_string(page.result_int()));
  std::smatch m;
  std::string body = page.body();
  if (!std::regex_search(body, m, std::regex("window.__WS_TOKEN__=\"([A-Za-z0-9_-]{43})\"")))
    throw std::runtime_error("web remote page without a token");
  ws_ = std::make_unique<WsClient>(port);
  std::string auth = ws_->authenticate(m[1].str());
  if (auth != R"({"type":"auth","status":"ok"})") throw std::runtime_error("web remote auth: " + auth);
}

bool Remote::read_one(std::chrono::milliseconds limit) {
  std::optional<std::string> next;
  try {
    next = ws_->poll(limit);
  } catch (const std::runtime_error&) {
    return false;
  }
  if (!next) return false;
  const std::string& text = *next;
  for (const auto& skipped : skipped_)
    if (text.starts_with(skipped)) return true;
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !(message.contains("event") || message.contains("id")))
    throw std::runtime_error("web remote sent an unreadable message: " + text);
  if (message.contains("event"))
    events_.push_back(std::move(message));
  else {
    uint64_t id = message.at("id").get<uint64_t>();
    answers_[id] = std::move(message);
  }
  return true;
}

uint64_t Remote::send(const std::string& command, const Json& params) {
  uint64_t id = next_id_++;
  ws_->send_text(Json{{"id", id}, {"command", command}, {"params", params}}.dump());
  return id;
}

uint64_t Remote::send_text(const std::function<std::string(uint64_t id)>& message) {
  uint64_t id = next_id_++;
  const std::string text = message(id);
  // A second a MiB beyond the usual limit: the program reads a large request slowly under the
  // sanitizers.
  ws_->send_text(text, std::chrono::seconds(10) + std::chrono::seconds(text.size() >> 20));
  return id;
}

std::optional<Json> Remote::answer_by(uint64_t id, std::chrono::steady_clock::time_point deadline) {
  while (!answers_.count(id)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    if (!read_one(left)) std::this_thread::sleep_for(10ms);
  }
  Json answer = std::move(answers_[id]);
  answers_.erase(id);
  return answer;
}

Json Remote::call(const std::string& command, const Json& params, std::chrono::milliseconds limit) {
  uint64_t id = send(command, params);
  auto answer = answer_by(id, std::chrono::steady_clock::now() + limit);
  if (!answer) throw std::runtime_error(command + ": no answer");
  if (answer->contains("error")) throw std::runtime_error((*answer)["error"].get<std::string>());
  return (*answer)["result"];
}

std::string Remote::failure(const std::string& command, const Json& params) {
  try {
    call(command, params);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::optional<Json> Remote::wait_event(const std::function<bool(const Json&)>& match,
                                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t seen = 0;
  for (;;) {
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) {
        Json found = events_[seen];
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
        return found;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    read_one(std::min<std::chrono::milliseconds>(left, 1s));
  }
}

std::vector<Json> Remote::take_events(const std::string& name) {
  while (read_one(10ms)) {
  }
  std::vector<Json> out;
  for (auto it = events_.begin(); it != events_.end();) {
    if ((*it)["event"] == name) {
      out.push_back(*it);
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// ----- Agent ---------------------------------------------------------------------------------------

HttpResponse Device::login() const {
  return http_request(web_port_, HttpRequestSpec("/").with_basic(kUser, kPassword));
}

McpReply Agent::post(const std::string& method, const Json& params, bool with_token) {
  McpRequest request;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (with_token) request.headers.emplace_back("Authorization", "Bearer " + token_);
  request.body = Json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}}.dump();
  Http1Client client(port_);
  return client.send(request);
}

Json Agent::result(const std::string& method, const Json& params) {
  McpReply reply = post(method, params);
  EXPECT_EQ(reply.status, 200u) << method << ": " << reply.body;
  Json answer = Json::parse(reply.body, nullptr, false);
  EXPECT_TRUE(answer.contains("result")) << method << ": " << reply.body;
  return answer.value("result", Json());
}

std::string Agent::tool_text(const std::string& tool, const Json& arguments) {
  Json result = this->result("tools/call", {{"name", tool}, {"arguments", arguments}});
  EXPECT_FALSE(result.value("isError", false)) << tool << ": " << result.dump();
  if (!result.contains("content") || result["content"].empty()) return "";
  return result["content"][0].value("text", "");
}

// ----- Device --------------------------------------------------------------------------------------

Device::Device(stdfs::path root) : root_(std::move(root)) {
  stdfs::create_directories(root_);
  add_git_config("[user]\n\tname = E2E User\n\temail = e2e@example.test\n[init]\n\tdefaultBranch = main\n");
  // The web remote's password as the settings store it: protected with this installation's key.
  fs::create_private_dirs(data_dir());
  secrets::Vault vault(data_dir() / secrets::kKeyFileName);
  stdfs::create_directories(root_ / ".config/vornelith");
  fs::atomic_write(root_ / ".config/vornelith/config.yaml",
                   std::string("web_remote:\n  enabled: true\n  port: 0\n  username: ") + kUser +
                       "\n  password: " + vault.protect(kPassword) + "\n");
}

Device::~Device() {
  remote_.reset();
  if (child_ && child_->running()) stop();
}

stdfs::path Device::seen(const stdfs::path& path) const {
  return stdfs::path("/proc") / std::to_string(pid()) / "root" / path.relative_path();
}

stdfs::path Device::data_dir() const { return root_ / ".local/share" / paths::kAppIdentifier; }

std::map<std::string, std::optional<std::string>> Device::env() const {
  std::map<std::string, std::optional<std::string>> env{{"HOME", root_.string()},
          {"XDG_DATA_HOME", (root_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (root_ / ".config").string()},
          {"XDG_CACHE_HOME", (root_ / ".cache").string()},
          {"XDG_RUNTIME_DIR", runtime_.path().string()},
          {"VORNELITH_HOME", std::nullopt},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_CONFIG_GLOBAL", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
  for (const auto& [name, value] : extra_env) env[name] = value;
  return env;
}

void Device::add_git_config(const std::string& text) const {
  auto file = root_ / ".gitconfig";
  std::string old = stdfs::exists(file) ? fs::read_file(file) : "";
  fs::atomic_write(file, old + text);
}

ProcessResult Device::git(const std::vector<std::string>& args, const stdfs::path& cwd) const {
  ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env = env();
  options.timeout = 120s;
  return run_process(options);
}

ProcessResult Device::git_seen(const std::vector<std::string>& args, const stdfs::path& cwd) const {
  ProcessOptions options;
  options.argv = {find_program("nsenter").value_or("nsenter").string(), "-t", std::to_string(pid()), "-U", "-m",
                  "--preserve-credentials", "git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env = env();
  options.timeout = 120s;
  return run_process(options);
}

ProcessResult Device::git_past_guard(const std::vector<std::string>& args, const stdfs::path& cwd) const {
  ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env = env();
  options.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  options.timeout = 120s;
  return run_process(options);
}

std::string Device::git_ok(const std::vector<std::string>& args, const stdfs::path& cwd) const {
  auto r = git(args, cwd);
  EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
  return r.out;
}

bool Device::try_start() {
  log_ = root_ / ("vornelith-" + std::to_string(++runs_) + ".log");
  tool_port_ = fixed_tool_port ? *fixed_tool_port : free_port();
  auto env = this->env();
  // Other programs of the suite may hold the fixed port; this one neither takes it nor ends them.
  env["VORNELITH_TEST_TOOL_SERVER_PORT"] = std::to_string(tool_port_);
  env["VORNELITH_DISABLE_PORT_REAP"] = "";
  ChildOptions options;
  options.no_user_namespaces = no_user_namespaces;
  if ((small_recordings_disk ? 1 : 0) + (small_library_disk ? 1 : 0) + (small_store_disk ? 1 : 0) > 1)
    throw std::logic_error("one small disk a start");
  for (const auto& [disk, place] : {std::pair{small_recordings_disk, "recordings"}, std::pair{small_library_disk, "library-sources"}})
    if (disk) {
      stdfs::create_directories(data_dir() / place);
      options.small_disk = std::make_pair(data_dir() / place, *disk);
    }
  if (small_store_disk) {
    stdfs::create_directories(store_home());
    options.small_disk = std::make_pair(store_home(), *small_store_disk);
  }
  options.covers = system_covers;
  std::vector<std::string> argv{program ? program->string() : std::string(VORNELITH_BIN)};
  // prlimit(1) sets the limit and becomes the program, under the same process id.
  if (open_file_limit)
    argv.insert(argv.begin(), {find_program("prlimit").value_or("prlimit").string(), "--nofile=" + std::to_string(open_file_limit->first) + ":" +
                                              std::to_string(open_file_limit->second)});
  child_ = std::make_unique<ChildProcess>(argv, env, log_, options);
  std::regex web("Web remote server auto-started on port ([0-9]+)");
  bool up = child_->wait_until(
      [&] {
        std::string text = log();
        if (text.find("Agents will report the Vornelith MCP tools as unavailable") != std::string::npos) return true;
        std::smatch m;
        if (!std::regex_search(text, m, web) || text.find("MCP HTTP server started on port") == std::string::npos)
          return false;
        web_port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
        return true;
      },
      60s);
  if (up && web_port_ != 0) return true;
  // The tool server's port was taken between our look and the program's bind: another go. Killed,
  // not ended: an orderly exit would take the agents' registrations out of their files, and the
  // next go must find them as the run before this one left them.
  child_->signal(SIGKILL);
  child_->wait_exit(20s);
  child_.reset();
  return false;
}

void Device::start() {
  remote_.reset();
  web_port_ = 0;
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) started = try_start();
  ASSERT_TRUE(started) << log();
  ASSERT_TRUE(child_->running()) << log();
}

std::optional<int> Device::stop() {
  remote_.reset();
  if (!child_) return std::nullopt;
  child_->signal(SIGTERM);
  auto status = child_->wait_exit(30s);
  child_.reset();
  return status;
}

void Device::kill_hard() {
  remote_.reset();
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait_exit(30s);
  child_.reset();
}

void Device::lay_system_file(const stdfs::path& file, const std::string& text, bool executable) {
  // Through the links the system has on the way (/sbin is /usr/sbin), as the program reaches it.
  const stdfs::path place = stdfs::weakly_canonical(file);
  stdfs::path directory = place.parent_path();
  while (!stdfs::is_directory(directory)) directory = directory.parent_path();
  auto cover = std::find_if(system_covers.begin(), system_covers.end(),
                            [&](const DirectoryCover& c) { return c.directory == directory; });
  if (cover == system_covers.end()) {
    system_covers.push_back({root_ / "system-layers" / std::to_string(system_covers.size()), directory});
    cover = std::prev(system_covers.end());
  }
  const stdfs::path laid = cover->layer / place.lexically_relative(directory);
  stdfs::create_directories(laid.parent_path());
  fs::atomic_write(laid, text);
  using stdfs::perms;
  stdfs::permissions(laid, executable ? perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                            perms::others_exec
                                      : perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

bool Device::running() const { return child_ && child_->running(); }

pid_t Device::pid() const { return child_ ? child_->pid() : -1; }

std::string Device::log() const { return stdfs::exists(log_) ? fs::read_file(log_) : ""; }

Remote& Device::remote() {
  if (!remote_) remote_ = std::make_unique<Remote>(web_port_, kUser, kPassword);
  return *remote_;
}

std::unique_ptr<Remote> Device::another_remote() const {
  return std::make_unique<Remote>(web_port_, kUser, kPassword);
}

std::string Device::token() const { return fs::read_file(data_dir() / mcp::kTokenFileName); }

Agent Device::agent() const { return Agent(tool_port_, token()); }

// ----- repositories --------------------------------------------------------------------------------

std::string Origin::rewrite() const {
  return "[url \"file://" + bare.string() + "\"]\n\tinsteadOf = " + url() + "\n";
}

Origin make_origin(const stdfs::path& dir) {
  Origin origin;
  origin.bare = dir / "origin" / "app.git";
  stdfs::create_directories(origin.bare);
  auto git = [&](const std::vector<std::string>& args, const stdfs::path& cwd) {
    ProcessOptions options;
    options.argv = {"git", "-c", "user.name=Origin", "-c", "user.email=origin@example.test"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto r = run_process(options);
    if (!r.success()) throw std::runtime_error("git " + args.front() + ": " + r.err);
  };
  git({"init", "--bare", "-q", "-b", "main", "."}, origin.bare);
  auto seed = dir / "origin" / "seed";
  stdfs::create_directories(seed);
  git({"init", "-q", "-b", "main", "."}, seed);
  fs::atomic_write(seed / "README.md", "# app\n");
  git({"add", "README.md"}, seed);
  git({"commit", "-q", "-m", "Initial commit"}, seed);
  git({"push", "-q", origin.bare.string(), "main"}, seed);
  return origin;
}

std::string fsck_problems(const Device& device, const stdfs::path& store) {
  auto r = device.git({"fsck", "--no-progress"}, store);
  // A fetch of the program's that ended while fsck ran took its incoming directory out of the
  // alternates between fsck's reading of them and its child's (the README says so): once more.
  if (!r.success() && r.err.find("could not find object directory matching") != std::string::npos &&
      r.err.find(".incoming-") != std::string::npos)
    r = device.git({"fsck", "--no-progress"}, store);
  if (r.success()) return "";
  // A store that is a project's checkout keeps its worktrees' administration in ".git".
  const auto git_dir = std::filesystem::is_directory(store / ".git") ? store / ".git" : store;
  if (projects::fsck_found_only_session_worktree_heads(git_dir, r.exit_code, r.err)) return "";
  return "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

stdfs::path write_agent_script(const stdfs::path& dir) {
  auto script = dir / "agent.sh";
  fs::atomic_write(script, "#!/bin/sh\necho \"agent ready in $(pwd)\"\nexec cat\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  return script;
}

}  // namespace vornelith::testing::e2e

namespace vornelith::testing::e2e {

namespace {
std::string id_of(const Json& answer, const std::string& what) {
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string())
    throw std::runtime_error(what + " answered without an id: " + answer.dump());
  return answer["id"].get<std::string>();
}
}  // namespace

std::string create_agent_config(Device& device, const std::string& name, const std::string& agent_type,
                                const stdfs::path& script) {
  Json config = device.remote().call("create_agent_config", {{"config", {{"name", name},
                                                                         {"agent_type", agent_type},
                                                                         {"executable_path", script.string()},
                                                                         {"args", Json::array()}}}});
  return id_of(config, "create_agent_config");
}

Project set_up_project(Device& device, const Origin& origin, const std::filesystem::path& agent_script,
                       const std::optional<std::string>& account) {
  Project project;
  auto& remote = device.remote();
  // A repository of the user's provider is cloned by the program into its clone directory (the
  // store home's "repos"), where the project's sessions live beside it.
  Json created = remote.call("clone_repository", {{"clone_url", origin.url()}, {"owner", "team"},
                                                  {"repo_name", "app"}, {"token_id", account ? Json(*account) : Json()}});
  project.id = id_of(created, "clone_repository");
  project.path = created.value("path", "");
  project.agent_config_id = create_agent_config(device, "Script agent", "script-agent", agent_script);
  Json env = remote.call("create_environment", {{"environment", {{"project_id", project.id}, {"name", "main"}}}});
  project.environment_id = id_of(env, "create_environment");
  return project;
}

std::string pty_text(const Json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

std::optional<std::string> run_sandboxed_agent(Remote& remote, const std::string& sid, const stdfs::path& agent,
                                               const std::string& worktree, const std::string& marker,
                                               const std::string& agent_type, const Json& args) {
  remote.call("pty_spawn", {{"session_id", sid},
                            {"command", agent.string()},
                            {"args", args},
                            {"cwd", worktree},
                            {"cols", 200},
                            {"rows", 50},
                            {"agent_type", agent_type},
                            {"sandboxed", true},
                            {"worktree_path", worktree}});
  std::string screen;
  // An agent's calls each reach the program, which runs several times slower under the
  // sanitizers (a tool call whose tracker answers over TLS takes seconds there).
  const auto limit = std::chrono::seconds(testing::kSanitized ? 300 : 60);
  auto done = remote.wait_event(
      [&](const Json& e) {
        if (e["event"] != "pty:data:" + sid) return false;
        screen += pty_text(e["payload"]);
        return screen.find(marker) != std::string::npos;
      },
      limit);
  if (!done) {
    ADD_FAILURE() << "terminal showed: " << screen;
    return std::nullopt;
  }
  return screen;
}

std::vector<std::string> commits_only_of_session(const Device& device, const stdfs::path& store,
                                                 const std::string& short_sid) {
  std::vector<std::string> out;
  const std::string refs = device.git_ok({"for-each-ref", "--format=%(objectname) %(refname)"}, store);
  for (const std::string_view line : semantic_diff::split_content_lines(refs)) {
    if (line.find("/" + short_sid + "/") == std::string_view::npos) continue;
    const std::string id(line.substr(0, 40));
    if (device.git_ok({"rev-list", "-n1", id, "--not", "--branches", "--remotes", "--tags"}, store).empty()) continue;
    out.push_back(id);
  }
  return out;
}

Session create_session(Device& device, const Project& project, bool sandboxed, const std::string& agent_config_id) {
  Json request = {{"agent_config_id", agent_config_id.empty() ? project.agent_config_id : agent_config_id},
                  {"environment_id", project.environment_id}};
  if (sandboxed) request["sandboxed"] = true;
  Json created = device.remote().call("create_session", {{"request", request}});
  Session session;
  session.id = id_of(created, "create_session");
  for (const char* key : {"worktree_path", "working_directory"})
    if (session.worktree.empty() && created.contains(key) && created[key].is_string())
      session.worktree = created[key].get<std::string>();
  // The interface asks for the session's store worktree before it opens the session.
  if (session.worktree.empty()) {
    Json path = device.remote().call("ensure_session_worktree", {{"session_id", session.id}});
    if (path.is_string()) session.worktree = path.get<std::string>();
  }
  return session;
}

}  // namespace vornelith::testing::e2e

namespace vornelith::testing::e2e {
std::optional<std::filesystem::path> store_of(const Device& device) {
  std::error_code ec;
  auto team = device.store_home() / "repos" / "team";
  for (const auto& entry : std::filesystem::directory_iterator(team, ec))
    if (entry.is_directory()) return entry.path();
  return std::nullopt;
}
}  // namespace vornelith::testing::e2e

namespace vornelith::testing::e2e {

std::string sandbox_mode_name(SandboxMode mode) {
  return mode == SandboxMode::namespaces ? "WithNamespaces" : "WithoutNamespaces";
}

void use_sandbox_mode(Device& device, SandboxMode mode) {
  device.no_user_namespaces = mode == SandboxMode::no_namespaces;
  if (mode == SandboxMode::namespaces) {
    ASSERT_TRUE(sandbox::ns::user_namespaces_available())
        << "this machine makes no user namespaces: the sandbox's namespaces mode cannot be tested here";
  }
}

void expect_sandbox_mode(Device& device, SandboxMode mode) {
  Json status = device.remote().call("get_sandbox_status");
  const bool open_links = std::find(status["unconfined"].begin(), status["unconfined"].end(), Json("git_links")) !=
                          status["unconfined"].end();
  // The launcher's own report, with the cause where it makes none.
  if (mode == SandboxMode::namespaces)
    EXPECT_TRUE(status["namespaces"] == true && !open_links && status["namespaces_cause"].is_null()) << status.dump();
  else
    EXPECT_TRUE(status["namespaces"] == false && open_links && status["namespaces_cause"] == "no_user_namespaces")
        << status.dump();
}

}  // namespace vornelith::testing::e2e
