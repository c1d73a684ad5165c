#include "session/helpers.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/session_ids.hpp"
#include "session_services/session_services.hpp"
#include "project_config/loading.hpp"

namespace vornelith::session::helpers {

namespace {

constexpr std::string_view kDeletedPrefix = "vornelith/deleted/";

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string deterministic_or(std::string_view agent_type, const std::string& short_sid, std::string fallback) {
  if (auto id = deterministic_cli_session_uuid(agent_type, short_sid)) return *id;
  return fallback;
}

}  // namespace

std::string branch_suffix(std::string_view branch) {
  const auto slash = branch.rfind('/');
  return std::string(slash == std::string_view::npos ? branch : branch.substr(slash + 1));
}

std::filesystem::path worktree_path(const std::filesystem::path& base_dir, std::string_view project_id,
                                    std::string_view session_id) {
  return base_dir / "worktrees" / std::string(project_id) / std::string(session_id);
}

void reject_protected_branch(const std::filesystem::path& repo_path, const std::string& branch) {
  const auto branches = project_config::resolve_dev_prod_branches(repo_path);
  if (branch == branches.development) {
    throw Error::invalid_operation(fmt::format(
        "Cannot use '{}' as a session branch \u2014 it is the development branch. Sessions must use feature "
        "branches.",
        branch));
  }
  if (branches.production && branch == *branches.production) {
    throw Error::invalid_operation(fmt::format(
        "Cannot use '{}' as a session branch \u2014 it is the production branch. Sessions must use feature "
        "branches.",
        branch));
  }
}

std::optional<std::string> extract_original_branch_name(std::string_view branch) {
  if (!branch.starts_with(kDeletedPrefix)) return std::nullopt;
  const auto rest = branch.substr(kDeletedPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

std::string short_sid_of(std::string_view session_id) {
  return is_short_sid(session_id) ? std::string(session_id) : short_sid_from_uuid(session_id);
}

std::string resolve_loaded_cli_session_id(std::string_view agent_type, std::string_view session_id,
                                          const std::optional<std::string>& stored) {
  const auto short_sid = short_sid_of(session_id);
  if (agent_type == "codex") {
    if (stored) {
      auto t = trim(*stored);
      if (!t.empty() && is_uuid(t)) return t;
    }
    return deterministic_or(agent_type, short_sid, "");
  }
  if (agent_type == "claude-code") return deterministic_or(agent_type, short_sid, short_sid);
  if (stored) {
    auto t = trim(*stored);
    if (!t.empty()) return t;
  }
  return std::string(session_id);
}

std::string resolve_registered_ruzorivuv_cli_session_id(std::string_view agent_type,
                                                        const ruzorivuv::SessionMeta& meta) {
  // One rule for every caller: the store picker's copy is the one below the session manager.
  return session_services::helpers::resolve_registered_ruzorivuv_cli_session_id(agent_type, meta);
}

}  // namespace vornelith::session::helpers
