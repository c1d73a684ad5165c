#pragma once
// The release workflow on a project checkout: annotated tags pushed to origin, the version
// number of the well-known manifest files, a version bump committed onto a branch without
// touching the working tree, the branches work can be promoted into, and the promotion itself
// (fetch, sync checks, integration, push).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "environment/git_cli.hpp"

namespace vornelith::publishing::git_operations {


struct DetectedVersionFile {
  std::string path;
  std::string version;
  std::string format;  // "json", "toml" or "text"
  bool operator==(const DetectedVersionFile&) const = default;
  static constexpr auto fields() {
    using codec::field;
    using R = DetectedVersionFile;
    return codec::field_list(field("path", &R::path), field("version", &R::version), field("format", &R::format));
  }
};

struct TargetBranch {
  std::string name;
  bool is_local_only = false;
  bool operator==(const TargetBranch&) const = default;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &TargetBranch::name), field("is_local_only", &TargetBranch::is_local_only));
  }
};

struct PromoteResult {
  std::string merge_type;  // "fast_forward", "merge" or "up_to_date"
  std::string commit_oid;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("merge_type", &PromoteResult::merge_type),
                           field("commit_oid", &PromoteResult::commit_oid));
  }
};

// The top-level "version" member when it is a string.
std::optional<std::string> extract_json_version(std::string_view text);
// The version line of "[package]" ("[project]" or "[tool.poetry]" for pyproject.toml); a line
// scanner, not a TOML parser.
std::optional<std::string> extract_toml_version(std::string_view text, std::string_view path);

// Creates the annotated tag on the branch's tip (HEAD without one), then pushes it to origin;
// the tag stays when the push is refused or fails.
void create_tag(const std::string& path, const std::optional<environment::GitRemoteAuth>& auth,
                const std::string& tag_name, const std::string& message, const std::optional<std::string>& branch);

std::vector<DetectedVersionFile> detect_version_files(const std::string& path, const std::optional<std::string>& branch);

// Every file rewritten, then one commit "chore: release v<new>" on the branch; any failure
// before the commit writes nothing.
void bump_version(const std::string& path, const std::vector<std::string>& files, const std::string& old_version,
                  const std::string& new_version, const std::optional<std::string>& expected_branch);

std::vector<TargetBranch> list_target_branches(const std::string& path);

// Seams for tests: runs just before the target is pushed.
struct PromoteHooks {
  std::function<void()> before_push;
};

// The target is pushed only while origin still holds what the promotion's own fetch saw there.
PromoteResult promote_branch(const std::string& path, const std::optional<environment::GitRemoteAuth>& auth,
                             const std::string& source, const std::string& target, const PromoteHooks& hooks = {});

}  // namespace vornelith::publishing::git_operations
