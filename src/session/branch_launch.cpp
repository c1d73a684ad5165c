#include "session/branch_launch.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "environment/branch_name.hpp"
#include "environment/git_service.hpp"
#include "environment/worktree_manager.hpp"
#include "project_config/loading.hpp"
#include "project_config/project_config.hpp"
#include "session/helpers.hpp"

namespace vornelith::session::branch_launch {

namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string last_segment_of(const std::string& branch) { return helpers::branch_suffix(branch); }

// A profile value is placed in ref names and on git command lines: refuse what git would read
// as another ref syntax or as an option.
void check_profile(const std::string& name, const project_config::BranchStrategy& profile) {
  if (profile.base_ref && (profile.base_ref->starts_with("-") || !project_config::is_valid_branch_name(*profile.base_ref))) {
    throw Error::invalid_operation(
        fmt::format("Branch strategy '{}' has base_ref '{}', which is not a valid git ref name.", name, *profile.base_ref));
  }
  if (profile.branch_prefix && !profile.branch_prefix->empty() &&
      (profile.branch_prefix->starts_with("-") || !project_config::is_valid_branch_name(*profile.branch_prefix + "x"))) {
    throw Error::invalid_operation(fmt::format(
        "Branch strategy '{}' has branch_prefix '{}', which does not make a valid git branch name.", name,
        *profile.branch_prefix));
  }
}

}  // namespace

ResolvedSessionStrategy resolve_launch_strategy(const std::filesystem::path& repo,
                                                const std::optional<std::string>& requested, bool check_values) {
  auto config = project_config::load_project_config(repo).value_or(project_config::ProjectConfig{});
  project_config::ProjectGitConfig git;
  if (config.git) {
    git = *config.git;
  } else {
    git.branch_strategies = project_config::BranchStrategySet{"feature", project_config::default_branch_strategy_profiles()};
  }
  const auto set = git.effective_branch_strategies();
  std::string name;
  if (requested) {
    name = *requested;
  } else if (set.profiles.contains(set.default_name)) {
    name = set.default_name;
  } else {
    name = "feature";
  }
  auto it = set.profiles.find(name);
  if (it == set.profiles.end()) throw Error::invalid_operation(fmt::format("Unknown branch strategy '{}'.", name));
  if (check_values) check_profile(name, it->second);
  return {name, it->second};
}

std::string resolve_strategy_base_ref(const std::filesystem::path& repo, const project_config::BranchStrategy& profile,
                                      const BranchNameInputs& inputs) {
  const auto branches = project_config::resolve_dev_prod_branches(repo);
  const auto base = profile.base.value_or(project_config::BranchStrategyBase::SourceDerived);
  switch (base) {
    case project_config::BranchStrategyBase::Development:
      return branches.development;
    case project_config::BranchStrategyBase::Production:
      if (!branches.production) {
        throw Error::invalid_operation(
            "This branch strategy requires a production branch, but the project does not have one configured or "
            "detected.");
      }
      return *branches.production;
    case project_config::BranchStrategyBase::Explicit:
      if (!profile.base_ref) {
        throw Error::invalid_operation("Branch strategy requires an explicit base_ref but none is configured.");
      }
      return *profile.base_ref;
    case project_config::BranchStrategyBase::SourceDerived:
      break;
  }
  if (inputs.source_branch) return *inputs.source_branch;
  if (inputs.pr_head_branch) return *inputs.pr_head_branch;
  return branches.development;
}

std::string sanitize_branch_segment(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    // Bytes of a multi-byte character are never ASCII alphanumerics, so they join the run.
    if (is_ascii_alnum(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string generate_session_branch(const std::filesystem::path& repo, const std::string& strategy_name,
                                    const project_config::BranchStrategy& profile, const BranchNameInputs& inputs,
                                    const ReservedNames& reserved) {
  std::unordered_set<std::string> taken(reserved.begin(), reserved.end());
  try {
    for (auto& b : environment::WorktreeManager::open(repo.string()).list_branches()) taken.insert(b);
  } catch (const std::exception&) {
  }
  try {
    for (const auto& b : environment::GitService::open(repo.string()).list_remote_branches()) {
      if (auto slash = b.find('/'); slash != std::string::npos) taken.insert(b.substr(slash + 1));
    }
  } catch (const std::exception&) {
  }

  const std::string prefix = profile.branch_prefix ? *profile.branch_prefix : strategy_name + "/";
  std::string text = prefix + "{issue_or_slug}";
  const std::string issue_key = inputs.issue_key ? sanitize_branch_segment(*inputs.issue_key) : "";
  std::string slug;
  if (inputs.issue_title) slug = lower_ascii(sanitize_branch_segment(*inputs.issue_title));
  if (slug.empty()) {
    const auto& from = inputs.source_branch ? inputs.source_branch : inputs.pr_head_branch;
    if (from) slug = sanitize_branch_segment(last_segment_of(*from));
  }
  if (slug.empty()) slug = environment::branch_name::generate_branch_name();
  const std::string issue_or_slug = issue_key.empty() ? slug : issue_key;
  replace_all(text, "{issue_key}", issue_key);
  replace_all(text, "{issue_or_slug}", issue_or_slug);
  replace_all(text, "{slug}", slug);
  replace_all(text, "{source_branch}", inputs.source_branch ? sanitize_branch_segment(*inputs.source_branch) : "");
  replace_all(text, "{pr_head_branch}", inputs.pr_head_branch ? sanitize_branch_segment(*inputs.pr_head_branch) : "");
  replace_all(text, "{version}", issue_or_slug);

  std::string candidate;
  size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    auto part = sanitize_branch_segment(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!part.empty()) {
      if (!candidate.empty()) candidate += '/';
      candidate += part;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (candidate.empty()) candidate = environment::branch_name::generate_branch_name();
  if (!taken.contains(candidate)) return candidate;
  for (int n = 2; n <= 999; ++n) {
    auto next = fmt::format("{}-{}", candidate, n);
    if (!taken.contains(next)) return next;
  }
  auto uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return candidate + "-" + uuid;
}

void reserve_session_branch_name(ReservedNames& reserved, const std::string& name) {
  if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
  if (auto original = helpers::extract_original_branch_name(name)) {
    reserved.insert(*original);
    return;
  }
  reserved.insert(name);
}

}  // namespace vornelith::session::branch_launch
