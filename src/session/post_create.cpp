// Work that follows a new worktree in the background: the project's init commands and the agent
// skills install.

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fcntl.h>
#include <thread>

#include "agents/command_resolution.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/session_entities.hpp"
#include "events/events.hpp"
#include "session_services/session_events.hpp"
#include "project_config/loading.hpp"
#include "project_config/project_config.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session/session_manager.hpp"
#include "settings/config_file.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session"); }

std::string trim_end(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

struct Outcome {
  enum class Kind { Exited, FailedToStart, TimedOut } kind = Kind::Exited;
  ExitStatus status;
  std::string out, err, error;
};

std::string status_text(const ExitStatus& s) {
  if (s.exit_code >= 0) return fmt::format("exit status: {}", s.exit_code);
  return fmt::format("signal: {}", s.term_signal);
}

// Reads a pipe to its end.
void drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
}

// Runs a program for at most `limit`. Past the limit the wait ends and the program is left
// running unsignalled; `tasks` then reaps it when it ends.
// Runs `start` after `confiner` has confined `options` for a sandboxed `session`; a run that
// cannot be confined does not happen.
Outcome confined_run(const SessionManager::RunConfiner& confiner, const std::optional<SessionInfo>& session,
                     std::string_view run, const std::filesystem::path& dir, ProcessOptions& options,
                     const std::function<Outcome()>& start) {
  std::shared_ptr<void> held;
  if (session) {
    try {
      if (!confiner) throw Error::internal("the sandbox launcher is not set up");
      held = confiner(*session, run, dir, options);
    } catch (const std::exception& e) {
      Outcome refused;
      refused.kind = Outcome::Kind::FailedToStart;
      refused.error = fmt::format("cannot run confined: {}", e.what());
      return refused;
    }
  }
  return start();
}

// The session when it runs its agent in the sandbox, as listed or, before it is listed, as its row
// says; nothing for a session without the sandbox (or not known at all).
std::optional<SessionInfo> sandboxed_session(const SessionManager& manager, const std::string& session_id) {
  if (auto listed = manager.get_session(session_id)) return listed->sandboxed ? listed : std::nullopt;
  std::optional<bool> sandboxed;
  try {
    std::shared_lock lock(manager.database_slot()->mutex);
    if (manager.database_slot()->database)
      sandboxed = db::session_sandboxed(*manager.database_slot()->database, session_id);
  } catch (const std::exception& e) {
    // Not known to be unconfined: confined it is.
    logger()->warn("Failed to look up session {}: {}", session_id, e.what());
    sandboxed = true;
  }
  if (!sandboxed.value_or(false)) return std::nullopt;
  SessionInfo info;
  info.id = session_id;
  info.sandboxed = true;
  return info;
}

Outcome run_limited(const ProcessOptions& options, std::chrono::milliseconds limit, BackgroundTasks& tasks) {
  Outcome outcome;
  std::shared_ptr<ManagedChild> child;
  try {
    child = std::make_shared<ManagedChild>(options);
  } catch (const std::exception& e) {
    outcome.kind = Outcome::Kind::FailedToStart;
    outcome.error = e.what();
    return outcome;
  }
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  auto readers = std::make_shared<std::array<std::thread, 2>>();
  (*readers)[0] = std::thread(drain, child->release_stdout(), std::ref(*out));
  (*readers)[1] = std::thread(drain, child->release_stderr(), std::ref(*err));

  int cancel[2];
  if (::pipe2(cancel, O_CLOEXEC) != 0) {
    child->kill();
    child->reap();
    for (auto& t : *readers) t.join();
    outcome.kind = Outcome::Kind::FailedToStart;
    outcome.error = "pipe failed";
    return outcome;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      char c = 1;
      [[maybe_unused]] auto w = ::write(cancel[1], &c, 1);
    }
  });
  const bool ended = child->wait_exit_or(cancel[0]);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  timer.join();
  ::close(cancel[0]);
  ::close(cancel[1]);
  if (!ended) {
    outcome.kind = Outcome::Kind::TimedOut;
    tasks.spawn([child, readers, out, err] {
      child->reap();
      for (auto& t : *readers) t.join();
    });
    return outcome;
  }
  outcome.status = child->reap().value_or(ExitStatus{});
  for (auto& t : *readers) t.join();
  outcome.out = *out;
  outcome.err = *err;
  return outcome;
}

std::map<std::string, std::optional<std::string>> as_env(const environment::version_manager::EnvVars& vars) {
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [k, v] : vars) env[k] = v;
  return env;
}

}  // namespace

void SessionManager::trust_worktree(const std::string& session_id, const std::filesystem::path& worktree,
                                    const std::filesystem::path& repo) {
  resolver_->trust_worktree(worktree, repo, project_config::resolve_dev_prod_branches(repo).development,
                            sandboxed_session(*this, session_id).has_value());
}

std::optional<SessionManager::Resolver::Confined> SessionManager::tool_confinement(
    const std::optional<SessionInfo>& session, std::string_view run) const {
  if (!session) return std::nullopt;
  Resolver::Confined out;
  if (auto dir = session_services::sandboxed_launch::session_trust_dir(base_dir_, session->id)) out.trust_dir = *dir;
  out.confine = [confiner = run_confiner_, info = *session, run = std::string(run)](ProcessOptions& options) {
    if (!confiner) throw Error::internal("the sandbox launcher is not set up");
    return confiner(info, run, options.cwd.value_or(std::filesystem::path()), options);
  };
  return out;
}

void SessionManager::emit_session_log(const std::string& session_id, const std::string& command_name,
                                      const std::string& text) {
  process::LogLine line{now_rfc3339(), "exit", command_name, text};
  processes_->add_log_line(session_id, line);
  if (auto hub = get_app_handle()) {
    session_services::SessionLogPayload<process::LogLine> payload{session_id, line};
    events::emit_event(*hub, session_services::kSessionLog, payload);
  }
}

void SessionManager::spawn_init_commands(const std::string& session_id, const std::filesystem::path& repo,
                                         const std::filesystem::path& worktree) {
  const auto limits = post_create_limits_;
  tasks_->spawn([this, session_id, repo, worktree, limits] {
    project_config::ProjectConfig config;
    try {
      config = project_config::load_project_config(repo).value_or(project_config::ProjectConfig{});
    } catch (const std::exception& e) {
      logger()->warn("Failed to load project config for init commands: {}", e.what());
    }
    std::vector<project_config::ProjectConfigCommand> commands;
    for (const auto& c : config.commands) {
      if (c.type == "init") commands.push_back(c);
    }
    // A sandboxed session's init commands run what its agent may have written: confined like it,
    // and so do the tool managers that give them their environment.
    const auto confined = commands.empty() ? std::nullopt : sandboxed_session(*this, session_id);
    const auto env = resolver_->resolve_env(worktree, tool_confinement(confined, "init"));
    if (!env.env_vars.empty()) {
      logger()->info("Injecting {} version manager env vars into init commands", env.env_vars.size());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.init).count();
    for (const auto& c : commands) {
      if (c.command.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
      logger()->info("Running init command '{}': {} (cwd: {})", c.name, c.command, worktree.string());
      ProcessOptions options;
      options.argv = {"sh", "-c", c.command};
      options.cwd = worktree;
      options.env = as_env(env.env_vars);
      const auto outcome = confined_run(run_confiner_, confined, "init", worktree, options, [&] {
        if (confined) emit_session_log(session_id, c.name, fmt::format("Init command '{}' runs confined", c.name));
        return run_limited(options, limits.init, *tasks_);
      });
      std::optional<std::string> detail;
      const auto out = trim_end(utf8::to_valid(outcome.out));
      const auto err = trim_end(utf8::to_valid(outcome.err));
      // One logger handle for the whole switch: clang 14's AddressSanitizer misreports shared_ptr
      // temporaries destroyed inside switch cases as stack-use-after-scope.
      const auto sink = logger();
      switch (outcome.kind) {
        case Outcome::Kind::Exited:
          if (outcome.status.success()) {
            sink->info("Init command '{}' completed successfully", c.name);
            if (!out.empty()) sink->debug("Init command '{}' stdout: {}", c.name, out);
            if (!err.empty()) sink->warn("Init command '{}' stderr: {}", c.name, err);
          } else {
            sink->warn("Init command '{}' exited with status: {}", c.name, status_text(outcome.status));
            if (!out.empty()) sink->warn("Init command '{}' stdout: {}", c.name, out);
            if (!err.empty()) sink->warn("Init command '{}' stderr: {}", c.name, err);
            detail = fmt::format("exited with status {}", status_text(outcome.status));
          }
          break;
        case Outcome::Kind::FailedToStart:
          sink->error("Failed to run init command '{}': {}", c.name, outcome.error);
          detail = outcome.error;
          break;
        case Outcome::Kind::TimedOut:
          sink->error("Init command '{}' timed out after {}s", c.name, seconds);
          detail = fmt::format("timed out after {}s", seconds);
          break;
      }
      if (detail) emit_session_log(session_id, c.name, fmt::format("Init command '{}' failed: {}", c.name, *detail));
    }
  });
}

void SessionManager::spawn_skills_install(const std::string& session_id, const std::filesystem::path& worktree) {
  const auto limits = post_create_limits_;
  tasks_->spawn([this, session_id, worktree, limits] {
    std::error_code ec;
    if (!std::filesystem::exists(worktree / "skills-lock.json", ec)) return;
    const auto confined = sandboxed_session(*this, session_id);
    const auto env = resolver_->resolve_env(worktree, tool_confinement(confined, "skills"));
    std::optional<std::string> npx;
    if (auto path = env.env_vars.find("PATH"); path != env.env_vars.end()) {
      if (auto found = find_program("npx", path->second)) npx = found->string();
    }
    if (!npx) npx = agents::resolve_command("npx");
    if (!npx) {
      logger()->debug("npx not found, skipping skills install for worktree");
      return;
    }
    bool telemetry = true;
    try {
      telemetry = settings::load_config().skills_telemetry_enabled;
    } catch (const std::exception&) {
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.skills).count();
    for (const char* step : {"install", "update"}) {
      const std::string step_text = fmt::format("[\"skills\", \"{}\", \"-y\"]", step);
      ProcessOptions options;
      options.argv = {*npx, "skills", step, "-y"};
      options.cwd = worktree;
      options.env["NO_COLOR"] = "1";
      for (const auto& [k, v] : env.env_vars) options.env[k] = v;
      if (!telemetry) options.env["DISABLE_TELEMETRY"] = "1";
      const auto outcome =
          confined_run(run_confiner_, confined, "skills", worktree, options, [&] { return run_limited(options, limits.skills, *tasks_); });
      switch (outcome.kind) {
        case Outcome::Kind::Exited:
          if (outcome.status.success()) {
            logger()->info("Skills {} completed in worktree {}", step_text, worktree.string());
          } else {
            logger()->warn("Skills {} failed in worktree: {}", step_text, trim_end(utf8::to_valid(outcome.err)));
          }
          break;
        case Outcome::Kind::FailedToStart:
          logger()->warn("Failed to run skills {}: {}", step_text, outcome.error);
          break;
        case Outcome::Kind::TimedOut:
          logger()->warn("Skills {} timed out after {}s", step_text, seconds);
          break;
      }
    }
  });
}

}  // namespace vornelith::session
