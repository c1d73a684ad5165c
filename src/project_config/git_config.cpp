#include "project_config/git_config.hpp"

#include <git2.h>

#include <fmt/format.h>

#include <array>

#include "environment/git2.hpp"

namespace vornelith::project_config {

namespace {

// Profile names that are no longer offered; a configured set may still hold them.
constexpr std::array<std::string_view, 5> kDroppedProfiles = {"release", "reuse_branch", "pr_review", "inspection",
                                                              "triage"};

}  // namespace

std::string default_tag_prefix() { return "v"; }

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find('\0') != std::string_view::npos) return false;
  environment::git2_init();
  int valid = 0;
  std::string ref = "refs/heads/" + std::string(name);
  return git_reference_name_is_valid(&valid, ref.c_str()) == 0 && valid;
}

void check_branch_name(std::string_view key, const std::optional<std::string>& name) {
  if (!name || is_valid_branch_name(*name)) return;
  std::string why = !name->empty() && name->front() == '-' ? "a branch name may not start with \"-\""
                                                            : "not a valid git branch name";
  throw codec::DecodeError(fmt::format("invalid branch name \"{}\" for `{}`: {}", codec::encode_text(*name), key, why));
}

BranchStrategyProfiles default_branch_strategy_profiles() {
  auto profile = [](const char* label, const char* prefix, BranchStrategyBase base) {
    return BranchStrategy{label, prefix, base, std::nullopt};
  };
  return {
      {"bugfix", profile("Bug Fix", "fix/", BranchStrategyBase::Development)},
      {"feature", profile("Feature", "feature/", BranchStrategyBase::Development)},
      {"hotfix", profile("Hotfix", "hotfix/", BranchStrategyBase::Production)},
  };
}

std::string profile_label(std::string_view name) {
  if (name == "feature") return "Feature";
  if (name == "bugfix") return "Bug Fix";
  if (name == "hotfix") return "Hotfix";
  std::vector<std::string> pieces;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (piece == "pr") piece = "PR";
    else if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    pieces.push_back(std::move(piece));
    piece.clear();
  };
  for (char c : name) {
    if (c == '_' || c == '-') flush();
    else piece += c;
  }
  flush();
  if (pieces.empty()) return std::string(name);
  std::string label = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) label += " " + pieces[i];
  return label;
}

BranchStrategySet ProjectGitConfig::effective_branch_strategies() const {
  const BranchStrategyProfiles builtin = default_branch_strategy_profiles();
  BranchStrategySet set = branch_strategies ? *branch_strategies : BranchStrategySet{"feature", builtin};

  if (set.profiles.empty()) {
    set.profiles = builtin;
  } else {
    for (std::string_view dropped : kDroppedProfiles) set.profiles.erase(std::string(dropped));
    for (const auto& [name, profile] : builtin) {
      auto it = set.profiles.find(name);
      if (it == set.profiles.end()) {
        set.profiles.emplace(name, profile);
        continue;
      }
      BranchStrategy& mine = it->second;
      if (!mine.label) mine.label = profile.label;
      if (!mine.base) mine.base = profile.base;
      if (!mine.branch_prefix) mine.branch_prefix = profile.branch_prefix;
    }
  }

  for (auto& [name, profile] : set.profiles)
    if (!profile.label) profile.label = profile_label(name);

  if (!branch_strategies) set.profiles["feature"].branch_prefix = branch_prefix.value_or("feature/");

  if (!set.profiles.contains(set.default_name)) set.default_name = "feature";
  return set;
}

}  // namespace vornelith::project_config
