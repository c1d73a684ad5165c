#pragma once
// Creating a repository on the user's forge account, as import and new-project creation need it.
// The forge clients have not landed: until they do, creation goes through the creator installed
// here (tests install one that hands out local bare repositories), and without one it fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::domain::forge {

enum class ForgeType { GitHub, GitLab, Bitbucket };

// "github", "gitlab" or "bitbucket", after lower-casing; any other text fails with the forge error
// "Unknown Git provider: <text>".
ForgeType parse_forge_type(std::string_view text);

struct CreateRepository {
  std::string name;
  std::optional<std::string> description;
  bool is_private = true;
  std::optional<std::string> organization;
  bool is_personal = true;
  std::optional<std::string> project_key;
};

struct CreatedRepository {
  std::string clone_url;
  std::string full_name;              // "owner/name" as the forge reports it
  std::string default_branch = "main";
  // The default branch's tip as the forge reports it; none for an empty repository.
  std::optional<std::string> default_branch_tip;
};

// The account the repository is created under.
struct ForgeAccount {
  ForgeType forge = ForgeType::GitHub;
  std::string host;
  std::string token;
  std::optional<std::string> username;
  bool oauth = false;
};

using RepositoryCreator = std::function<CreatedRepository(const ForgeAccount&, const CreateRepository&)>;

// Installs the creator (an empty function removes it).
void set_repository_creator(RepositoryCreator creator);

// Creates the repository; failures are forge errors.
CreatedRepository create_repo_for_forge(const ForgeAccount& account, const CreateRepository& request);

}  // namespace vornelith::domain::forge
