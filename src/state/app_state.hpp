#pragma once
// The one application state handed to every command. It holds only shared handles, so copying
// it (AppState::clone in the shell's terms) gives a second handle to the same state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "environment/git_auth_lookup.hpp"

// Only names: whoever reaches into a handle includes its header (the slots that hold complete
// values live in state/*_slot.hpp and the like), so this header stays cheap for its includers.
namespace vornelith::events {
class EventHub;
}
namespace vornelith::settings {
struct SharedSettings;
}
namespace vornelith::db {
class Database;
}
namespace vornelith::process {
class ProcessManager;
}
namespace vornelith::sandbox {
class SandboxManager;
}
namespace vornelith::environment::version_manager {
class VersionManagerResolver;
}
namespace vornelith::agents {
class AgentPool;
class AgentToolSettings;
}
namespace vornelith::runtime {
class Runtime;
}
namespace vornelith::session {
class SessionManager;
}
namespace vornelith::forge {
class ForgeClient;
struct ForgeInfo;
}
namespace vornelith::session_services {
class SessionManagerApi;
}
namespace vornelith::local_domains {
class DnsServer;
class ReverseProxy;
namespace ssl {
class CertificateManager;
}
}
namespace vornelith::pty {
class PtyManager;
}
namespace vornelith::file_sync {
class FileSyncManager;
}
namespace vornelith::shell {
class TrayManager;
}
namespace vornelith::sharing {
class SharingManager;
class GuestSessionManager;
}

namespace vornelith::mcp {
class McpHttpServer;
struct ToolServices;
}

namespace vornelith::workspace::base_update {
struct SharedRun;
}

namespace vornelith::web_remote {
class WebRemoteServer;
class WsConnection;
}  // namespace vornelith::web_remote

namespace vornelith::state {

// Slots that hold complete values, each in its own header: state/pending_connect_result.hpp,
// state/sandbox_proxy_slot.hpp, state/database_slot.hpp, state/convex_slot.hpp,
// state/awesome_mcp_cache.hpp.
struct PendingConnectResult;
struct SandboxProxySlot;
struct DatabaseSlot;
struct ConvexSlot;
struct AwesomeMcpCache;
class ProviderQueue;

struct PendingTicket {
  std::mutex mutex;
  std::optional<std::string> ticket;
};

// One project's resolved forge client, with the account it was built from and when.
struct ForgeResolveCache {
  std::shared_ptr<const forge::ForgeClient> client;
  std::shared_ptr<const forge::ForgeInfo> info;
  std::string account_id;
  std::chrono::steady_clock::time_point resolved_at;
  // An OAuth account's client is built anew on each use with a token made fresh first.
  bool is_oauth = false;
  std::optional<std::string> username;
};

// Resolutions by project id. Whoever holds both forge caches takes this one first.
struct ForgeClientCache {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, ForgeResolveCache> entries;
  // Drops every resolution made with the account (its token or host changed, or it is gone).
  void remove_account(const std::string& account_id);
};

// Forge user names by account id; filled by lookups, never emptied while the program runs.
struct ForgeUsernameCache {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> names;
};

// Account-linking flows the interface started, by provider, with the time each expires. Only a
// "connect" link that matches a live flow may store a token, so no web page can swap one.
struct ConnectFlows {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> expires;
};

// The signed-in user as the interface last reported it; nothing reads it yet beyond its command.
struct CurrentUserIdentity {
  std::string user_id;
  std::string display_name;
};

struct CurrentUserIdentitySlot {
  std::shared_mutex mutex;
  std::optional<CurrentUserIdentity> identity;
};

// The desktop windows, attached by the window shell; absent in tests and without a display.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Sets the web-view zoom of the window with this label. False when there is no such window;
  // throws, with the window system's text, when the window refuses.
  virtual bool set_zoom(std::string_view label, double factor) = 0;
};

// The desktop clipboard, attached by the window shell; absent in tests and without a display.
class Clipboard {
 public:
  struct Image {
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<uint8_t> rgba;  // 8-bit RGBA, row by row
  };
  virtual ~Clipboard() = default;
  // Nothing when the clipboard holds no image (or nothing convertible); throws with the cause on
  // any other failure.
  virtual std::optional<Image> read_image() = 0;
  // Nothing when the clipboard holds no text; throws with the cause on any other failure.
  virtual std::optional<std::string> read_text() = 0;
};

// Opens one clipboard connection per call; throws with the cause when none can be opened.
// Per project, the failure text of its last background store synchronisation (no text: none).
// Kept in memory only; the background fetch fills it in.
struct ProjectFetchStatusSlot {
  std::shared_mutex mutex;
  std::map<std::string, std::optional<std::string>> statuses;
};

struct ClipboardSlot {
  std::mutex mutex;
  std::function<std::shared_ptr<Clipboard>()> open;
};

struct WindowsSlot {
  std::mutex mutex;
  std::shared_ptr<DesktopWindows> windows;
};

// The start-up gate, one per process. Its readiness half is marked by initialisation as its last
// step; its migration half lets one run of the migration tool proceed at a time and, once released
// (the start-up migration finished, was not needed, or its failures were accepted), makes every run
// return at once. Flags are checked and a waiter sleeps under one lock, so no wake-up between the
// check and the sleep is lost; the lock is never held while anything else is awaited.
class StartupMigrationGate {
 public:
  enum class Claim { AlreadyReleased, InProgress, Claimed };

  // released := true and running := false; wakes every run waiting for the release.
  void release();
  // app_ready := true; wakes every waiter.
  void mark_app_ready();
  // Released: AlreadyReleased; a run in progress: InProgress; else the caller's run is claimed.
  Claim claim_run();
  // The claimed run failed: running := false; nothing is released and nobody is woken.
  void end_failed_run();
  // Returns once released.
  void wait();
  // Returns true once ready, false when `timeout` passes first.
  bool wait_app_ready(std::chrono::milliseconds timeout);
  bool released() const;
  bool running() const;
  // Runs inside wait() now.
  size_t waiting() const;

  // How long wait_for_startup_ready waits (tests shorten it).
  std::atomic<int64_t> ready_timeout_ms{45'000};

 private:
  mutable std::mutex mutex_;
  std::condition_variable release_signal_;
  std::condition_variable ready_signal_;
  bool released_ = false;
  bool running_ = false;
  bool app_ready_ = false;
  size_t waiting_ = 0;
};

// The running tool server; empty when it could not be started. Only start-up and shutdown write
// it (mcp::replace_server); replacing or clearing it stops the server it held.
struct ToolServerSlot {
  std::shared_mutex mutex;
  std::shared_ptr<mcp::McpHttpServer> server;
  uint16_t port = 0;  // the server's port while it runs: sandboxed agents may connect to it
};

// The tool-server tokens of sandboxed sessions: one per session, made at the first confined start
// of its agent and held in memory only, dropped when the session is deleted (and so with the
// program). The tool server asks `session_of` which session a presented token speaks for.
class SessionTokens {
 public:
  // The session's token (64 hex digits), made on the first call.
  std::string issue(const std::string& session_id);
  // The session a token belongs to; none for any other text. Compared in constant time.
  std::optional<std::string> session_of(std::string_view token) const;
  void drop(const std::string& session_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;  // session id -> token
};

// The tool server's shared services (the excavator's bug hunts, the links to trackers and forges),
// made on first use by mcp::tool_services: one per state, shared by every copy of it.
struct ToolServicesSlot {
  std::mutex mutex;
  std::shared_ptr<mcp::ToolServices> services;
};

// The web remote's two slots. Only the web remote's start, stop and launch-time start write
// `server` (replacing or clearing it stops the server it held); only its WebSocket connections
// touch `client`, the newest authenticated connection.
struct WebRemoteSlots {
  std::mutex server_mutex;
  std::shared_ptr<web_remote::WebRemoteServer> server;
  std::mutex client_mutex;
  std::optional<std::pair<uint64_t, std::weak_ptr<web_remote::WsConnection>>> client;
};

// The session manager, set at start-up; empty until then ("Session manager not initialized").
struct SessionManagerSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<session_services::SessionManagerApi> manager;
};

// The session manager itself, for the services above the picker's narrow interface; the same
// manager as `session_manager` holds behind that interface once start-up has made it.
struct SessionServiceSlot {
  mutable std::mutex mutex;
  std::shared_ptr<session::SessionManager> manager;
};

// The local certificate authority, the local DNS server and the reverse proxy of session domains;
// start-up fills all three (the servers run only once the domain system was set up). Lock order
// where more than one is held: certificate manager, DNS server, reverse proxy.
struct CertificateManagerSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<const local_domains::ssl::CertificateManager> manager;
};

struct DnsServerSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<local_domains::DnsServer> server;
};

struct ReverseProxySlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<local_domains::ReverseProxy> proxy;
};

// How commands reach the tray: each call hands its work to the main thread and returns at once.
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  virtual void set_style(const std::string& style) = 0;
  virtual void set_state(const std::string& state) = 0;
  virtual void set_enabled(bool enabled) = 0;
  // Creates the tray in `style` when there is none (the web remote keeps one while it runs).
  virtual void ensure_for_web_remote(const std::string& style) = 0;
};

// The tray icon; empty while there is none. Filled, changed and emptied on the main thread only
// (dropping the manager removes the icon). `control` is set by the window shell; none without a
// display.
struct TraySlot {
  std::mutex mutex;
  std::shared_ptr<shell::TrayManager> manager;
  std::mutex control_mutex;
  std::shared_ptr<TrayControl> control;
};

// One mutex per short session id, made on first use and never removed: whoever materializes a
// session's store worktree holds its entry, so no two materializations of one worktree overlap.
struct WorktreeLockMap {
  std::shared_ptr<std::mutex> entry(const std::string& short_sid);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> entries_;
};

// The base-update runs by short session id, each behind its own lock; runs are never removed.
// The clock and the device id are the system's unless a test sets them.
struct BaseUpdateRunRegistry {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<workspace::base_update::SharedRun>> runs;
  std::function<uint64_t()> clock;
  std::function<std::optional<std::string>()> device_id;
};

// The threads started for work that outlives the command that began it and hold a copy of the
// state (an issue session's follow-up, a base update's conflict resolver). The program's end waits
// for them under its one deadline: one left running would tear the state down beside the exit.
class DetachedThreads {
 public:
  // Runs `work` on a thread of its own, counted under `name` until `work` and everything it
  // captured are gone.
  void start(std::string name, std::function<void()> work);
  // Waits until none runs or `give_up` says so (asked every few milliseconds); true when none runs.
  bool wait(const std::function<bool()>& give_up) const;
  // The names of those still running, in the order they started.
  std::vector<std::string> running() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable ended;
    uint64_t next_id = 0;
    std::map<uint64_t, std::string> running;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct AppState {
  // Makes every handle below that is not left empty for start-up (defined where their types are
  // complete).
  AppState();

  std::shared_ptr<events::EventHub> events;
  // Set by the periodic network probe.
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);
  // One cancellation flag for every running clone; each clone clears it as its transfer starts.
  std::shared_ptr<std::atomic<bool>> clone_cancel = std::make_shared<std::atomic<bool>>(false);
  // A sign-in ticket left by a deep link for the interface to redeem once.
  std::shared_ptr<PendingTicket> pending_auth_ticket = std::make_shared<PendingTicket>();
  std::shared_ptr<PendingConnectResult> pending_connect_result;
  std::shared_ptr<ConnectFlows> connect_flows = std::make_shared<ConnectFlows>();
  // Opens an address in the user's browser (the shell's opener); start-up installs it. Empty:
  // no browser can be opened.
  std::shared_ptr<std::function<void(const std::string& url)>> open_url =
      std::make_shared<std::function<void(const std::string& url)>>();
  std::shared_ptr<CurrentUserIdentitySlot> current_user_identity = std::make_shared<CurrentUserIdentitySlot>();
  // The user settings document (config.yaml); the defaults until start-up has loaded the file.
  std::shared_ptr<settings::SharedSettings> settings;
  std::shared_ptr<DatabaseSlot> database_slot;
  std::shared_ptr<ConvexSlot> convex;
  // Agents' and sessions' start-up commands; the graceful shutdown stops every process.
  std::shared_ptr<process::ProcessManager> processes;
  std::shared_ptr<StartupMigrationGate> startup_gate = std::make_shared<StartupMigrationGate>();
  std::shared_ptr<ToolServerSlot> tool_server = std::make_shared<ToolServerSlot>();
  std::shared_ptr<ToolServicesSlot> tool_services = std::make_shared<ToolServicesSlot>();
  std::shared_ptr<SessionTokens> session_tokens = std::make_shared<SessionTokens>();
  std::shared_ptr<AwesomeMcpCache> awesome_mcp_cache;
  std::shared_ptr<WindowsSlot> windows = std::make_shared<WindowsSlot>();
  std::shared_ptr<ClipboardSlot> clipboard = std::make_shared<ClipboardSlot>();
  // The network io_context and the blocking pool; set by the program at start-up (tests set their
  // own). Weak: the program owns it, and work queued on it holds AppState copies.
  std::weak_ptr<runtime::Runtime> runtime;
  std::shared_ptr<WebRemoteSlots> web_remote = std::make_shared<WebRemoteSlots>();
  // Whether this machine can enforce a sandbox (detected here), and the wrapping of sandboxed agents.
  std::shared_ptr<sandbox::SandboxManager> sandbox;
  std::shared_ptr<SandboxProxySlot> sandbox_proxy;
  // The tool version managers' environment of each worktree, cached for 300 seconds.
  std::shared_ptr<environment::version_manager::VersionManagerResolver> version_manager_resolver;
  // The agent configurations that can run (shared with the session manager).
  std::shared_ptr<agents::AgentPool> agent_pool;
  // Changes to the agent programs' own settings; does nothing until the tool server's area sets it.
  std::shared_ptr<agents::AgentToolSettings> agent_tool_settings;
  std::shared_ptr<SessionManagerSlot> session_manager = std::make_shared<SessionManagerSlot>();
  std::shared_ptr<SessionServiceSlot> session_service_slot = std::make_shared<SessionServiceSlot>();
  std::shared_ptr<WorktreeLockMap> worktree_locks = std::make_shared<WorktreeLockMap>();
  std::shared_ptr<ProjectFetchStatusSlot> project_fetch_status = std::make_shared<ProjectFetchStatusSlot>();
  std::shared_ptr<CertificateManagerSlot> certificate_manager = std::make_shared<CertificateManagerSlot>();
  std::shared_ptr<DnsServerSlot> dns_server = std::make_shared<DnsServerSlot>();
  std::shared_ptr<ReverseProxySlot> reverse_proxy = std::make_shared<ReverseProxySlot>();
  std::shared_ptr<TraySlot> tray = std::make_shared<TraySlot>();
  // Set by the tray's "Quit" just before it asks to exit: the exit is then never held back.
  std::shared_ptr<std::atomic<bool>> quit_requested = std::make_shared<std::atomic<bool>>(false);
  // The git credentials of a project's bound provider account; none until the accounts area sets
  // its lookup here.
  std::shared_ptr<environment::ProjectGitAuthLookup> project_git_auth;
  // The application's data directory; set by the program at start-up (tests set their own).
  std::optional<std::filesystem::path> data_dir;
  // The terminal registry; made by the program at start-up (tests make their own).
  std::shared_ptr<pty::PtyManager> pty_manager;
  // Copy-pattern synchronisation between session worktrees; made by start-up (tests make their own).
  std::shared_ptr<file_sync::FileSyncManager> file_sync;
  std::shared_ptr<BaseUpdateRunRegistry> base_update_runs = std::make_shared<BaseUpdateRunRegistry>();
  // Every detached thread that holds a copy of this state; the graceful shutdown waits for them.
  std::shared_ptr<DetachedThreads> detached_threads = std::make_shared<DetachedThreads>();
  // The Git provider request queue (4 permits), shared by everything that talks to forges and trackers.
  std::shared_ptr<ProviderQueue> git_provider_queue;
  std::shared_ptr<ForgeClientCache> forge_client_cache = std::make_shared<ForgeClientCache>();
  std::shared_ptr<ForgeUsernameCache> forge_username_cache = std::make_shared<ForgeUsernameCache>();
  // Live session sharing: the host's shared sessions and the sessions joined as a guest; made by
  // start-up with the build's relay (tests make their own with their relay).
  std::shared_ptr<sharing::SharingManager> sharing;
  std::shared_ptr<sharing::GuestSessionManager> guest_sessions;
  // Each area adds its slot here as it lands (servers, managers).

  // A handle to the open database (copies share its pool and write lock); before start-up has
  // opened it, the internal Error "Database not initialized".
  db::Database database() const;
  void set_database(db::Database database);
  // The session manager; the internal Error "Session manager not initialized" before start-up
  // has made it.
  std::shared_ptr<session::SessionManager> session_service() const;
  void set_session_service(std::shared_ptr<session::SessionManager> manager);
};

}  // namespace vornelith::state
