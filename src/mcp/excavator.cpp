#include "mcp/excavator.hpp"

namespace vornelith::mcp {

void ExcavatorStore::start(const std::string& session_id, std::vector<KnownIssue> known_issues) {
  ExcavatorSession hunt;
  hunt.active = true;
  hunt.known_issues = std::move(known_issues);
  std::lock_guard lock(mutex_);
  hunts_[session_id] = std::move(hunt);
}

void ExcavatorStore::stop(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = hunts_.find(session_id);
  if (it != hunts_.end()) it->second.active = false;
}

void ExcavatorStore::cleanup(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  hunts_.erase(session_id);
}

std::pair<bool, size_t> ExcavatorStore::add_bug(const std::string& session_id, ExcavatorBug bug) {
  std::lock_guard lock(mutex_);
  auto it = hunts_.find(session_id);
  if (it == hunts_.end()) return {false, 0};
  it->second.bugs.push_back(std::move(bug));
  return {true, it->second.bugs.size()};
}

std::optional<ExcavatorSession> ExcavatorStore::get_session(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = hunts_.find(session_id);
  if (it == hunts_.end()) return std::nullopt;
  return it->second;
}

std::vector<ExcavatorBug> ExcavatorStore::get_bugs(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = hunts_.find(session_id);
  return it == hunts_.end() ? std::vector<ExcavatorBug>{} : it->second.bugs;
}

std::vector<KnownIssue> ExcavatorStore::get_known_issues(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = hunts_.find(session_id);
  return it == hunts_.end() ? std::vector<KnownIssue>{} : it->second.known_issues;
}

bool ExcavatorStore::set_agent_count(const std::string& session_id, uint64_t agent_count) {
  std::lock_guard lock(mutex_);
  auto it = hunts_.find(session_id);
  if (it == hunts_.end()) return false;
  it->second.agent_count = agent_count;
  return true;
}

}  // namespace vornelith::mcp
