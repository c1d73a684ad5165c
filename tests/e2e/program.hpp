#pragma once
// The program as a user starts it, for the end-to-end tests: build/bin/vornelith in a private HOME
// with its own XDG directories and a runtime directory of its own, the web remote switched on in
// config.yaml, the tool server on a port of its own through the documented switch. The test drives
// it with the two clients below, as the interface (WebSocket) and an agent (HTTP JSON-RPC) do.
// Nothing of an area's test hooks is used: only settings files, documented environment variables
// and commands.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/subprocess.hpp"
#include "mcp/client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/client.hpp"

namespace vornelith::testing::e2e {

using Json = nlohmann::ordered_json;

// The web remote as the interface speaks to it: numbered requests, answers matched by id, events
// kept in arrival order until a test asks for them.
class Remote {
 public:
  Remote(uint16_t port, const std::string& user, const std::string& password);

  // The command's "result"; throws std::runtime_error with the "error" text when it failed.
  Json call(const std::string& command, const Json& params = Json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Sends a request without waiting for its answer; its id.
  uint64_t send(const std::string& command, const Json& params = Json::object());
  // Sends the text `message` builds for the request id it is given, as it is (for requests too
  // large to be built as a JSON value first); the id.
  uint64_t send_text(const std::function<std::string(uint64_t id)>& message);
  // The answer to a sent request if it arrives by `deadline` (events read meanwhile are kept).
  std::optional<Json> answer_by(uint64_t id, std::chrono::steady_clock::time_point deadline);
  // The error text of a call that must fail ("" when it succeeded).
  std::string failure(const std::string& command, const Json& params = Json::object());
  // The first event (received so far or arriving within `limit`) that `match` accepts, taken out of
  // the queue; nullopt on time-out.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every event of that name received so far, taken out of the queue.
  std::vector<Json> take_events(const std::string& name);
  // From now on, events whose name starts with `prefix` are read and dropped unparsed: a terminal
  // printing at full speed sends more than a test could parse and keep.
  void skip_events(std::string prefix) { skipped_.push_back("{\"event\":\"" + std::move(prefix)); }

 private:
  bool read_one(std::chrono::milliseconds limit);
  std::unique_ptr<WsClient> ws_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Json> answers_;
  std::deque<Json> events_;
  std::vector<std::string> skipped_;  // message beginnings of the events skipped
};

// The tool server as an agent speaks to it: JSON-RPC over HTTP/1.1 with the installation token.
class Agent {
 public:
  Agent(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  McpReply post(const std::string& method, const Json& params, bool with_token = true);
  // A tool's text answer; fails the test when the call was refused.
  Json result(const std::string& method, const Json& params = Json::object());
  std::string tool_text(const std::string& tool, const Json& arguments);

 private:
  uint16_t port_;
  std::string token_;
  uint64_t next_id_ = 1;
};

// The two ways a sandbox road runs: where the launcher makes its namespaces, and where the system
// allows none (the program started by Device::no_user_namespaces). Tests of sandbox roads run in
// both, as a value-parameterised suite over kSandboxModes.
enum class SandboxMode { namespaces, no_namespaces };
inline constexpr SandboxMode kSandboxModes[] = {SandboxMode::namespaces, SandboxMode::no_namespaces};
std::string sandbox_mode_name(SandboxMode mode);
class Device;
// Sets the device to start in `mode`; for the namespaces mode, fails the test (ASSERT) when this
// machine cannot make them, since the suite would then test only the fallback.
void use_sandbox_mode(Device& device, SandboxMode mode);
// Fails the test (ADD_FAILURE with the answer) unless the started program's get_sandbox_status
// says what `mode` means: namespaces made, or the fallback with the git links open.
void expect_sandbox_mode(Device& device, SandboxMode mode);

// A free loopback port: the program of the test binds it right after, and a start that loses the
// race is retried with another. Below the system's own range, so that no other test's program
// binding port 0 or connecting out is handed it once this one ends: a test that starts its program
// again on the same port finds it free.
uint16_t free_port();

// One device: its own HOME and data; the program started and stopped as often as a test wants.
class Device {
 public:
  // `root` is the device's HOME; it must outlive the device.
  explicit Device(std::filesystem::path root);
  ~Device();

  // Starts the program and waits until both servers answer; fails the test (ASSERT) on time-out.
  void start();
  // SIGTERM; the wait status (nullopt when it did not end in time).
  std::optional<int> stop();
  void kill_hard();
  bool running() const;
  // The running program's process id, else -1.
  pid_t pid() const;

  std::filesystem::path home() const { return root_; }
  // XDG_RUNTIME_DIR, where the program keeps its single-instance socket: a short directory of its
  // own, so that the socket's path fits wherever HOME lies.
  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path store_home() const { return root_ / ".vornelith"; }
  std::filesystem::path log_file() const { return log_; }
  std::string log() const;
  // Git as the user runs it in this HOME (its configuration and its URL rewrites apply).
  ProcessResult git(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;
  std::string git_ok(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;
  // The same git where the store's guard refuses ref changes of git run by hand: let through as
  // the program's own git is (VORNELITH_GIT_SHIM_INVOKED), as the README's restore runs it.
  ProcessResult git_past_guard(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;
  // Adds lines to the user's git configuration (~/.gitconfig).
  void add_git_config(const std::string& text) const;

  Remote& remote();
  // Another connection of the interface's, as a second tab or device opens one; it displaces the
  // first as the current client, which stays open and served.
  std::unique_ptr<Remote> another_remote() const;
  Agent agent() const;
  uint16_t web_port() const { return web_port_; }
  // The web remote's page fetched with the user's password from 127.0.0.1, as the user's browser
  // logs in.
  HttpResponse login() const;
  uint16_t tool_port() const { return tool_port_; }
  std::string token() const;

  std::map<std::string, std::optional<std::string>> env() const;
  // A variable of the program's environment from the next start on (SSL_CERT_FILE).
  void set_env(const std::string& name, std::optional<std::string> value) { extra_env[name] = std::move(value); }
  // Set on top of env() for the program and the device's git (a test's own layout of the user's
  // directories, its PATH); takes effect at the next start.
  std::map<std::string, std::optional<std::string>> extra_env;
  // The tool server's port for every later start (as the fixed port of a user's program), else
  // a new free one each time.
  std::optional<uint16_t> fixed_tool_port;
  // From the next start on, the program runs where it can make no user namespaces (a namespace
  // of the test's own whose `user.max_user_namespaces` is 0): its sandboxed agents get the
  // Landlock-only fallback, as where the system allows none.
  bool no_user_namespaces = false;
  // From the next start on, the program sees its recordings directory as a tmpfs of this many
  // bytes of its own (a namespace of the test's), which its terminals' programs can fill.
  std::optional<uint64_t> small_recordings_disk;
  // The same for its library cache ("library-sources" in the data directory): a disk of its own
  // whose free space the test knows. One small disk at a time.
  std::optional<uint64_t> small_library_disk;
  // The same for the store home (its stores, worktrees and objects), which the test then reaches
  // through `seen` while the program runs.
  std::optional<uint64_t> small_store_disk;
  // A path as the running program sees it (through its /proc root): where a disk of its own lies.
  std::filesystem::path seen(const std::filesystem::path& path) const;
  // Git as the user runs it, in the running program's namespaces (nsenter): the places on such a
  // disk, with the links the program made there, as the program sees them.
  ProcessResult git_seen(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;
  // From the next start on, the program sees `file` (a system place) holding `text`, as a root
  // step of the user's would have left it (in a namespace of the test's: a layer of the device's
  // laid over the nearest directory the system has of the file's, see DirectoryCover); the
  // machine's own places stay as they are.
  void lay_system_file(const std::filesystem::path& file, const std::string& text, bool executable = false);
  std::vector<DirectoryCover> system_covers;
  // From the next start on, this copy of the program is started in place of the build's (a copy
  // elsewhere, beside programs of the test's own).
  std::optional<std::filesystem::path> program;
  // From the next start on, the program starts at this open-file limit (soft, hard), as from a
  // desktop session whose limits are these.
  std::optional<std::pair<uint64_t, uint64_t>> open_file_limit;

 private:
  bool try_start();
  std::filesystem::path root_;
  SocketDir runtime_;
  std::filesystem::path log_;
  int runs_ = 0;
  uint16_t web_port_ = 0;
  uint16_t tool_port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<Remote> remote_;
};

// A bare origin on disk that users reach as https://<host>/team/app.git; a device's git
// configuration rewrites that URL to the directory. The origin has one commit on "main".
struct Origin {
  std::filesystem::path bare;
  std::string host = "git.e2e.test";
  std::string url() const { return "https://" + host + "/team/app.git"; }
  std::string rewrite() const;  // the lines of ~/.gitconfig that reach it
};
Origin make_origin(const std::filesystem::path& dir);

// The "git fsck" complaints about a store, the expected one about session worktrees' line refs
// aside; "" when the store is sound.
std::string fsck_problems(const Device& device, const std::filesystem::path& store);

// The agent script the tests' agent configs start: it greets, then echoes what it is sent.
std::filesystem::path write_agent_script(const std::filesystem::path& dir);

// Waits until `ready` holds, up to `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The descriptors a process holds now.
size_t descriptors_of(pid_t pid);
// A line of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& key);
// A file's size; 0 when it is not there.
uintmax_t size_of(const std::filesystem::path& file);

}  // namespace vornelith::testing::e2e

namespace vornelith::testing::e2e {

// A project as a user makes one: the origin cloned through its https URL, registered, with an
// agent config starting the test's agent script and an environment.
struct Project {
  std::string id;
  std::filesystem::path path;
  std::string agent_config_id;
  std::string environment_id;
};
// `account` is the id of a provider account the clone binds to the project.
Project set_up_project(Device& device, const Origin& origin, const std::filesystem::path& agent_script,
                       const std::optional<std::string>& account = std::nullopt);

// The text of a terminal's output event payload (its bytes).
std::string pty_text(const Json& bytes);

// Starts `agent` (an agent of `agent_type`, given `args`) in a sandboxed terminal of session `sid`
// working in `worktree`, as the interface does, and gives what the terminal showed until `marker`
// appeared (nothing when it never did).
std::optional<std::string> run_sandboxed_agent(Remote& remote, const std::string& sid,
                                               const std::filesystem::path& agent, const std::string& worktree,
                                               const std::string& marker, const std::string& agent_type = "claude-code",
                                               const Json& args = Json::array());

// The commits of the store at `store` that refs of the session `short_sid` reach and no branch,
// remote-tracking branch or tag does: the session's own.
std::vector<std::string> commits_only_of_session(const Device& device, const std::filesystem::path& store,
                                                 const std::string& short_sid);

// A session made through create_session; its id and worktree.
struct Session {
  std::string id;
  std::filesystem::path worktree;
};
// A session of the project's agent config (or of `agent_config_id`), sandboxed when asked; its
// worktree made.
Session create_session(Device& device, const Project& project, bool sandboxed = false,
                       const std::string& agent_config_id = "");
// An agent config named `name` starting `script` as an agent of `agent_type`; its id.
std::string create_agent_config(Device& device, const std::string& name, const std::string& agent_type,
                                const std::filesystem::path& script);

}  // namespace vornelith::testing::e2e

namespace vornelith::testing::e2e {
// The device's store repository of the origin's project (under the store home's "repos").
std::optional<std::filesystem::path> store_of(const Device& device);
}  // namespace vornelith::testing::e2e
