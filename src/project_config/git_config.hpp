#pragma once
// The git section of the project document: development and production branches, how a session's
// work is integrated, release settings and the branch strategy profiles of new sessions.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::project_config {

enum class IntegrationMode { Pr, Merge };
enum class BranchStrategyBase { Development, Production, Explicit, SourceDerived };

}  // namespace vornelith::project_config

namespace vornelith::codec {
template <>
inline constexpr std::array kEnumNames<project_config::IntegrationMode> = {
    std::pair{project_config::IntegrationMode::Pr, std::string_view("pr")},
    std::pair{project_config::IntegrationMode::Merge, std::string_view("merge")}};
template <>
inline constexpr std::array kEnumNames<project_config::BranchStrategyBase> = {
    std::pair{project_config::BranchStrategyBase::Development, std::string_view("development")},
    std::pair{project_config::BranchStrategyBase::Production, std::string_view("production")},
    std::pair{project_config::BranchStrategyBase::Explicit, std::string_view("explicit")},
    std::pair{project_config::BranchStrategyBase::SourceDerived, std::string_view("source_derived")}};
}  // namespace vornelith::codec

namespace vornelith::project_config {

// "v": the tag prefix when a release section does not give one.
std::string default_tag_prefix();

struct VersionFileConfig {
  std::string path;  // relative to the top of the repository, taken as written

  bool operator==(const VersionFileConfig&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "VersionFileConfig";
  static constexpr auto fields() { return codec::field_list(codec::field("path", &VersionFileConfig::path)); }
};

struct ReleaseConfig {
  std::vector<VersionFileConfig> version_files;  // the first one gives the current version
  std::string tag_prefix = "v";                  // the release tag is this prefix and the version

  bool operator==(const ReleaseConfig&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "ReleaseConfig";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("version_files", &ReleaseConfig::version_files, codec::kDefault),
                           field("tag_prefix", &ReleaseConfig::tag_prefix, codec::kDefault));
  }
};

// One recipe for the branch of a new session.
struct BranchStrategy {
  std::optional<std::string> label;
  std::optional<std::string> branch_prefix;
  std::optional<BranchStrategyBase> base;  // none is taken as source_derived
  std::optional<std::string> base_ref;     // the start point when base is explicit

  bool operator==(const BranchStrategy&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "BranchStrategy";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("label", &BranchStrategy::label, codec::kSkipNone),
                           field("branch_prefix", &BranchStrategy::branch_prefix, codec::kSkipNone),
                           field("base", &BranchStrategy::base, codec::kSkipNone),
                           field("base_ref", &BranchStrategy::base_ref, codec::kSkipNone));
  }
};

// Profiles by name, in byte order of their names.
using BranchStrategyProfiles = std::map<std::string, BranchStrategy>;

struct BranchStrategySet {
  std::string default_name = "feature";  // the profile of a launch that names none
  BranchStrategyProfiles profiles;

  bool operator==(const BranchStrategySet&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "BranchStrategySet";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("default", &BranchStrategySet::default_name, codec::kDefault),
                           field("profiles", &BranchStrategySet::profiles, codec::kDefault));
  }
};

// Refuses a branch name that is not a valid git branch name or that starts with "-" (it would read
// as an option on a git command line). Throws codec::DecodeError naming `key`.
void check_branch_name(std::string_view key, const std::optional<std::string>& name);
bool is_valid_branch_name(std::string_view name);

struct ProjectGitConfig {
  std::optional<std::string> branch_prefix;  // read only: the "feature" prefix while no profiles are set
  std::optional<BranchStrategySet> branch_strategies;
  std::optional<std::string> development_branch;  // also read as `base_branch`
  std::optional<std::string> production_branch;
  IntegrationMode integration_mode = IntegrationMode::Pr;
  std::optional<ReleaseConfig> release;

  // The profiles every consumer uses: the configured ones without the dropped names, completed
  // from the built-in ones, each with a label, and a default that names one of them.
  BranchStrategySet effective_branch_strategies() const;

  bool operator==(const ProjectGitConfig&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "ProjectGitConfig";
  static constexpr auto fields() {
    using codec::field;
    using G = ProjectGitConfig;
    return codec::field_list(
        field("branch_prefix", &G::branch_prefix, codec::kReadOnly),
        field("branch_strategies", &G::branch_strategies, codec::kSkipNone),
        field("development_branch", &G::development_branch, codec::kSkipNone)
            .also_read_as("base_branch")
            .checked_by(&check_branch_name),
        field("production_branch", &G::production_branch, codec::kSkipNone).checked_by(&check_branch_name),
        field("integration_mode", &G::integration_mode, codec::kSkipDefault),
        field("release", &G::release, codec::kSkipNone));
  }
};

// The built-in profiles "bugfix", "feature" and "hotfix", a fresh copy each call.
BranchStrategyProfiles default_branch_strategy_profiles();

// The label made from a profile name: "my-pr_fix" gives "My PR Fix".
std::string profile_label(std::string_view name);

}  // namespace vornelith::project_config
