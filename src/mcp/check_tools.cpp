// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/check_tools.hpp"

#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "session_services/session_services.hpp"
#include "forge/client.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_services.hpp"

namespace vornelith::mcp::check_tools {

namespace {

auto logger() {
  static auto l = log::get("vornelith::mcp::tools");
  return l;
}

std::string_view icon(const std::string& status) {
  if (status == "success") return "✅";
  if (status == "failure" || status == "error") return "❌";
  if (status == "pending") return "⏳";
  return "➖";
}

// HEAD's commit in lower-case hexadecimal; none when there is no repository or commit.
std::optional<std::string> head_commit(const std::string& dir) {
  git_repository* raw = nullptr;
  if (environment::git_door::open(&raw, dir.c_str()) != 0) return std::nullopt;
  environment::RepoPtr repo(raw);
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo.get(), "HEAD^{commit}") != 0) return std::nullopt;
  std::string hex = environment::oid_to_hex(*git_object_id(obj));
  git_object_free(obj);
  return hex;
}

JsonRpcResponse list_checks(state::AppState& app, const ListChecksParams& params, const std::optional<Json>& id) {
  auto match = session_context::resolve_session_by_directory(app, params.directory);
  if (!match) return session_context::no_session_error(id, params.directory);
  std::shared_ptr<forge::ForgeClient> client;
  try {
    client = resolve_forge_client(app, match->project_id);
  } catch (const std::exception& e) {
    return failed_answer(id, std::string("Failed to connect to the Git provider: ") + e.what());
  }
  std::optional<session_services::SessionInfo> session;
  {
    std::shared_lock lock(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(match->session_id);
  }
  if (!session) return internal_error(id, "Session not found: " + match->session_id);
  std::string commit;
  if (session->pr_number) {
    try {
      commit = client->get_pull_request_detail(*session->pr_number).head_sha;
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to fetch PR details: ") + e.what());
    }
  } else {
    auto dir = session_context::resolve_work_dir(app, *session);
    auto head = dir ? head_commit(*dir) : std::nullopt;
    if (!head) return failed_answer(id, "Could not determine HEAD commit SHA.");
    commit = *head;
  }
  std::vector<forge::CheckStatus> checks;
  try {
    checks = client->list_checks(commit);
  } catch (const std::exception& e) {
    return failed_answer(id, std::string("Failed to fetch checks: ") + e.what());
  }
  if (!params.name) {
    std::string text = format_checks(std::string(forge::forge_type_name(client->forge_type())), commit, checks);
    logger()->info("MCP: list_checks returned {} checks for {} (session {})", checks.size(), commit.substr(0, 8),
                   match->session_id);
    return text_answer(id, std::move(text));
  }
  const std::string& name = *params.name;
  const forge::CheckStatus* check = nullptr;
  for (const auto& c : checks)
    if (c.name == name) {
      check = &c;
      break;
    }
  if (!check) {
    std::string names;
    for (const auto& c : checks) names += (names.empty() ? "" : ", ") + c.name;
    return failed_answer(id, fmt::format("No check named '{}' found. Available checks: {}", name, names));
  }
  if (!check->id)
    return text_answer(id, fmt::format("Build logs are not directly available for '{}' on this Git provider.{}", name,
                                       check->url ? " View it at: " + *check->url : std::string()));
  std::string log;
  try {
    log = client->get_check_log(*check->id);
  } catch (const std::exception& e) {
    return failed_answer(id, fmt::format("Failed to fetch build log for '{}': {}", name, e.what()));
  }
  return text_answer(id, fmt::format("# Build log for: {}\n**Status:** {}\n\n```\n{}```", check->name, check->status, log));
}

}  // namespace

std::string format_checks(const std::string& label, const std::string& commit,
                          const std::vector<forge::CheckStatus>& checks) {
  const std::string short_id = commit.substr(0, 8);
  if (checks.empty()) return fmt::format("# CI/CD Checks for {} ({})\n\nNo checks found.", label, short_id);
  size_t passed = 0, failed = 0, pending = 0, other = 0;
  for (const auto& c : checks) {
    if (c.status == "success")
      ++passed;
    else if (c.status == "failure" || c.status == "error")
      ++failed;
    else if (c.status == "pending")
      ++pending;
    else
      ++other;
  }
  std::string out = fmt::format("# CI/CD Checks for {} ({})\n\n**{} check{}**", label, short_id, checks.size(),
                                checks.size() == 1 ? "" : "s");
  std::vector<std::string> parts;
  if (passed) parts.push_back(fmt::format("{} passed", passed));
  if (failed) parts.push_back(fmt::format("{} failed", failed));
  if (pending) parts.push_back(fmt::format("{} pending", pending));
  if (other) parts.push_back(fmt::format("{} other", other));
  if (!parts.empty()) out += " — " + fmt::format("{}", fmt::join(parts, ", "));
  out += "\n";
  for (const auto& c : checks) {
    out += fmt::format("\n{} **{}** — {}", icon(c.status), c.name, c.status);
    if (c.url) out += fmt::format(" ([details]({}))", *c.url);
    if (c.description && !c.description->empty()) out += "\n  " + *c.description;
    out += "\n";
  }
  return out;
}

boost::asio::awaitable<JsonRpcResponse> handle_list_checks(std::optional<Json> arguments, std::optional<Json> id,
                                                           state::AppState app) {
  auto read = read_params<ListChecksParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  ListChecksParams params = std::move(std::get<ListChecksParams>(read));
  // The forge requests block: the blocking pool. Named before it is awaited (gcc 12).
  auto blocking = run_directory_blocking(app, params.directory, id, [app, params, id]() mutable { return list_checks(app, params, id); });
  co_return co_await std::move(blocking);
}

}  // namespace vornelith::mcp::check_tools
