#pragma once
// Branches a legacy session must not be converted onto (the project's development and production
// branches, or the session's own base), and the name and address the tool's commits carry.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::migrate {

// The configuration branch refs, in the order they are read.
inline constexpr const char* kRemoteConfigRef = "refs/remotes/origin/vornelith/config";
inline constexpr const char* kLocalConfigRef = "refs/heads/vornelith/config";
inline constexpr const char* kProjectDocumentPath = ".vorn/project.yaml";
inline constexpr const char* kToolName = "vornelith-migrate";

// True when the trimmed branch is the session's trimmed base branch, or one of the project's
// protected branches (from its project document, else detected). Never fails: an unparsable URL or
// a missing repository is not protected, an unreadable document falls back to the defaults.
bool is_protected_migration_branch(const std::optional<std::string>& clone_url, const std::filesystem::path& home,
                                   const std::optional<std::string>& base_branch, const std::string& branch);

// The protected list a project document gives over the detected defaults: nothing when the text
// is not a readable document or gives an empty list (the next configuration ref is read then).
std::optional<std::vector<std::string>> protected_list_from_document(std::string_view text,
                                                                     const std::vector<std::string>& defaults);

// "refs/heads/<name>", else "refs/remotes/origin/<name>", resolves to an object.
bool bare_branch_exists(git_repository* repo, const std::string& name);
void push_unique_branch(std::vector<std::string>& list, const std::string& name);

// The first candidate left non-empty once CR, LF, '<' and '>' are removed and the ends trimmed;
// else "vornelith-migrate".
std::string pick_commit_name(const std::vector<std::optional<std::string>>& candidates);
// One character per character: ASCII letters, digits, '-' and '.' stay, any other becomes '-'.
std::string sanitize_email_local(std::string_view text);
// The sanitised name at the store's own commit domain.
std::string vornelith_local_email(std::string_view name);

}  // namespace vornelith::migrate
