#include "domain/pty_runtime.hpp"

#include <mutex>
#include <shared_mutex>

#include <git2.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/command_resolution.hpp"
#include "agents/system_prompts.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "sandbox/profile_builder.hpp"
#include "settings/shared_settings.hpp"
#include "domain/session_services.hpp"
#include "pty/spawn_env.hpp"
#include "db/session_entities.hpp"
#include "events/events.hpp"
#include "pty/continuity.hpp"
#include "pty/pty_manager.hpp"

namespace vornelith::domain::pty_runtime {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::pty"); }

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The symbolic target of HEAD in the repository at exactly `dir`.
std::optional<std::string> symbolic_head(const stdfs::path& dir) {
  environment::git2_init();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  std::optional<std::string> target;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") == 0) {
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) target = git_reference_symbolic_target(head);
    git_reference_free(head);
  }
  git_repository_free(repo);
  return target;
}

// Per-phase milliseconds of one "session_open", logged once the terminal is up. Stands in for the
// shell's phase timer until it lands.
class PhaseTimer {
 public:
  void mark(std::string_view phase) {
    auto now = std::chrono::steady_clock::now();
    phases_.emplace_back(std::string(phase),
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
    last_ = now;
  }
  void log(std::string_view key, std::string_view agent_type) const {
    int64_t total = 0;
    std::string parts;
    for (const auto& [name, ms] : phases_) {
      total += ms;
      parts += fmt::format(" {}={}ms", name, ms);
    }
    logger()->info("perf session_open for session {} ({}): {}ms;{}", key, agent_type, total, parts);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, int64_t>> phases_;
};

}  // namespace

std::vector<std::string> codex_add_dir_args(const std::optional<stdfs::path>& dir, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (!dir) return out;
  std::vector<stdfs::path> dirs;
  environment::git2_init();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, dir->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
    pty::push_unique_canonicalized_path(dirs, git_repository_path(repo));
    pty::push_unique_canonicalized_path(dirs, git_repository_commondir(repo));
    git_repository_free(repo);
  }
  auto canonical = [](const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(p, ec);
    return ec ? p : c;
  };
  for (const auto& d : dirs) {
    stdfs::path wanted = canonical(d);
    bool named = false;
    for (size_t i = 0; i < args.size() && !named; ++i) {
      std::optional<std::string> given;
      if (args[i] == "--add-dir" && i + 1 < args.size()) given = args[i + 1];
      if (args[i].starts_with("--add-dir=")) given = args[i].substr(10);
      if (given && canonical(*given).compare(wanted) == 0) named = true;
    }
    if (!named) {
      out.push_back("--add-dir");
      out.push_back(utf8::to_valid(d.string()));
    }
  }
  return out;
}

std::optional<std::string> current_ruzorivuv_line_id(const stdfs::path& dir) {
  auto target = symbolic_head(dir);
  constexpr std::string_view kPrefix = "refs/vornelith/sessions/";
  if (!target || target->size() <= 23 || !target->starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(*target).substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(slash + 1);
  if (after.size() < 6 || !after.starts_with("lines/")) return std::nullopt;
  std::string_view id = after.substr(6);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool current_review_ref_matches(const stdfs::path& dir, std::string_view short_sid) {
  auto target = symbolic_head(dir);
  return target && *target == fmt::format("refs/vornelith/reviews/{}/at", short_sid);
}

void pty_spawn(const state::AppState& app, const PtySpawnArgs& request) {
  auto& manager = pty_manager(app);
  const std::string& key = request.session_id;
  if (manager.is_running(key)) return;
  PhaseTimer timer;
  const std::string base = pty::base_session_id(key);
  // The pull-request review refresh needs the session manager, which is not part of the state yet.
  timer.mark("pr_refresh");

  const std::string cwd_trimmed = trim(request.cwd);
  if (cwd_trimmed.empty()) {
    throw Error::invalid_operation(
        "Cannot start the agent: the session has no working directory. Reattach the session from the picker, or "
        "recreate it. (Refusing to spawn with an empty cwd would silently default to your home folder.)");
  }
  std::error_code ec;
  if (!stdfs::is_directory(cwd_trimmed, ec)) {
    throw Error::invalid_operation(fmt::format(
        "Cannot start the agent: the session's working directory does not exist on disk ({}). The session "
        "worktree is broken; recreate the session to recover.",
        cwd_trimmed));
  }

  const bool sandboxed = request.sandboxed.value_or(false);
  const std::string agent_type = request.agent_type.value_or("unknown");
  std::vector<std::string> args = request.args;
  if (agent_type == "codex") {
    auto extra = codex_add_dir_args(stdfs::path(request.worktree_path.value_or(request.cwd)), args);
    args.insert(args.end(), extra.begin(), extra.end());
  }
  logger()->info("pty_spawn: session={}, cmd={} {}, cwd={}, {}x{}, sandboxed={}", key, request.command,
                 codec::Json(args).dump(), request.cwd, request.cols, request.rows, sandboxed);
  // Tool version managers are resolved for a session found through the session manager.
  timer.mark("version_manager");

  pty::EnvMap env = request.env.value_or(pty::EnvMap{});
  const std::string short_sid = short_sid_for_session_id(base);
  env["VORNELITH_SESSION_ID"] = short_sid;
  if (!agent_type.empty() && agent_type != "unknown") env["VORNELITH_AGENT_TYPE"] = agent_type;
  std::optional<SessionInfo> session;
  {
    std::shared_lock slot(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(base);
  }
  std::string mode = "session";
  if (session) {
    if (session->branch_name && !session->branch_name->empty()) env["VORNELITH_BRANCH"] = *session->branch_name;
    if (session->base_branch && !session->base_branch->empty()) env["VORNELITH_BASE_BRANCH"] = *session->base_branch;
    if (session->pr_number) env["VORNELITH_PR_NUMBER"] = std::to_string(*session->pr_number);
    if (session->pr_number && session->pr_state == "open" && current_review_ref_matches(request.cwd, short_sid)) {
      mode = "review";
    }
  }
  env["VORNELITH_MODE"] = mode;
  if (auto line = current_ruzorivuv_line_id(request.cwd)) env["VORNELITH_LINE_ID"] = *line;
  if (agent_type == "claude-code") {
    args.push_back("--append-system-prompt");
    args.emplace_back(agents::system_prompts::render(mode == "review" ? agents::system_prompts::Mode::Review
                                                                      : agents::system_prompts::Mode::Session));
  }
  timer.mark("env");

  std::string command = request.command;
  std::vector<std::shared_ptr<void>> held;
  if (sandboxed) {
    auto config = settings::read_settings(*app.settings);
    auto profile = sandbox::build_profile(request.cwd, agent_type, config.sandbox, agents::extra_search_dirs());
    sandbox::add_command_dirs(command, profile);
    if (app.data_dir) {
      auto sources = *app.data_dir / "library-sources";
      stdfs::create_directories(sources, ec);
      profile.user_allowed_paths.push_back(sources.string());
    }
    // The egress proxy and the clean environment belong to the agent-process services; until
    // they land, a sandboxed agent keeps the environment built above and has no proxy port.
    auto wrapped = std::make_shared<sandbox::SandboxWrappedCommand>(app.sandbox->wrap_command(command, args, profile));
    logger()->info("Sandbox wrapping: {} {} -> {} {}", command, codec::Json(args).dump(), wrapped->program(),
                   codec::Json(wrapped->args()).dump());
    command = wrapped->program();
    args = wrapped->args();
    held.push_back(wrapped);
  }
  timer.mark("sandbox");

  pty::PtySpawnRequest spawn;
  spawn.data_dir = app.data_dir;
  spawn.key = key;
  spawn.command = command;
  spawn.args = std::move(args);
  spawn.cwd = request.cwd;
  spawn.agent_type = agent_type;
  spawn.env = std::move(env);
  spawn.worktree_path = request.worktree_path;
  spawn.cols = request.cols;
  spawn.rows = request.rows;
  spawn.record = true;
  manager.spawn(spawn, std::move(held));
  timer.mark("spawn");
  timer.log(key, agent_type);
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = key;
  payload["state"] = "idle";
  events::emit_event(*app.events, "session:state_changed", payload);
}

pty::PtyManager& pty_manager(const state::AppState& app) {
  if (!app.pty_manager) throw Error::internal("PTY manager not initialized");
  return *app.pty_manager;
}

void pty_write(const state::AppState& app, std::string_view key, std::string_view bytes, bool submitted) {
  // The closed-session check belongs to the session manager, which is not part of the state yet;
  // until it is, every session is writable.
  pty_manager(app).write(key, bytes, submitted);
}

void pty_resize(const state::AppState& app, std::string_view key, uint16_t cols, uint16_t rows) {
  pty_manager(app).resize(key, cols, rows);
}

void pty_kill(const state::AppState& app, std::string_view key) { pty_manager(app).kill(key); }

std::optional<pty::AgentState> pty_get_state(const state::AppState& app, std::string_view key) {
  return pty_manager(app).get_state(key);
}

std::string effective_session_scrollback(const state::AppState& app, std::string_view key) {
  std::string live = pty_manager(app).get_scrollback(key);
  std::optional<std::string> stored;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) {
      if (auto blob = db::get_session_terminal_scrollback(*app.database_slot->database, key)) {
        stored = std::string(blob->begin(), blob->end());
      }
    }
  }
  return pty::combine_stored_and_live_scrollback(stored, live);
}

void pty_append_history(const state::AppState& app, std::string_view session_id,
                        const std::vector<pty::TerminalLine>& lines) {
  if (lines.empty()) return;
  if (!app.data_dir) throw Error::internal("Data directory not initialized");
  pty::line_capture::append_to_file(pty::line_capture::history_path(*app.data_dir, session_id), lines);
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = std::string(session_id);
  events::emit_event(*app.events, "runtime:terminal_history_changed", payload);
}

std::vector<pty::TerminalLine> pty_get_history(const state::AppState& app, std::string_view session_id) {
  if (!app.data_dir) return {};
  // Filling a missing history from the session's current checkpoint needs the session manager,
  // which is not part of the state yet; the local file is the whole history until it is.
  return pty::line_capture::read_from_file(pty::line_capture::history_path(*app.data_dir, session_id));
}

}  // namespace vornelith::domain::pty_runtime
