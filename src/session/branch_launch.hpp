#pragma once
// Branch strategies and the names of new session branches: which profile of the project file a
// launch uses, which base it starts from, and a fresh, unique, ref-safe branch name.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "project_config/git_config.hpp"

namespace vornelith::session::branch_launch {

struct ResolvedSessionStrategy {
  std::string strategy_name;
  project_config::BranchStrategy profile;
};

struct BranchNameInputs {
  std::optional<std::string> issue_key{};
  std::optional<std::string> issue_title{};
  std::optional<std::string> source_branch{};
  std::optional<std::string> pr_head_branch{};
};

using ReservedNames = std::unordered_set<std::string>;

// Throws the project file's load error, "Unknown branch strategy '{name}'.", or, since the
// project file is anyone's to change, an invalid-operation error naming `base_ref` or
// `branch_prefix` when the profile's value would not make a valid ref name or starts with "-".
// `check_values` false leaves the profile's values to the caller (a launch on an existing branch
// uses no prefix and treats an unusable base as none).
ResolvedSessionStrategy resolve_launch_strategy(const std::filesystem::path& repo,
                                                const std::optional<std::string>& requested,
                                                bool check_values = true);
// Throws the production-branch or explicit-base errors.
std::string resolve_strategy_base_ref(const std::filesystem::path& repo, const project_config::BranchStrategy& profile,
                                      const BranchNameInputs& inputs);
// Never fails.
std::string generate_session_branch(const std::filesystem::path& repo, const std::string& strategy_name,
                                    const project_config::BranchStrategy& profile, const BranchNameInputs& inputs,
                                    const ReservedNames& reserved);
std::string sanitize_branch_segment(std::string_view text);
void reserve_session_branch_name(ReservedNames& reserved, const std::string& name);

}  // namespace vornelith::session::branch_launch
