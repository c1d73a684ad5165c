// Forge, host, owner and repository from git remote URLs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forge/detect.hpp"

namespace vornelith::forge::detect {
namespace {

// Runs detect_forge_from_url over a table of remote URLs and compares the whole ForgeInfo, or its
// absence, with the expected one. The function needs no fixture or network, so a new URL shape is
// covered by adding a row. A failing row prints its URL and the loop goes on to the next.
TEST(DetectForge, RemoteShapesGiveTheirForgeHostOwnerAndRepository) {
  struct Case {
    const char* url;
    std::optional<ForgeInfo> expected;
  };
  // The first path segment is the owner and the rest is the repository, so group/sub/proj splits
  // into "group" and "sub/proj". An https port stays in the host while an ssh port is dropped.
  // Forge names match in any case, yet the host keeps its spelling, and a host naming both gitlab
  // and github counts as GitHub.
  const std::vector<Case> cases = {
      {"git@github.com:owner/repo.git", ForgeInfo{ForgeType::GitHub, "github.com", "owner", "repo"}},
      // The SSH daemon's port is no part of the forge's address.
      {"ssh://git@gitlab.corp:2222/group/sub/proj.git", ForgeInfo{ForgeType::GitLab, "gitlab.corp", "group", "sub/proj"}},
      {"https://user@bitbucket.org/team/repo.git", ForgeInfo{ForgeType::Bitbucket, "bitbucket.org", "team", "repo"}},
      {"https://user:pw@bitbucket.org/team/repo.git", ForgeInfo{ForgeType::Bitbucket, "bitbucket.org", "team", "repo"}},
      {"https://gitlab.corp:8443/o/r", ForgeInfo{ForgeType::GitLab, "gitlab.corp:8443", "o", "r"}},
      {"https://MyGitHub.Example/o/r", ForgeInfo{ForgeType::GitHub, "MyGitHub.Example", "o", "r"}},
      {"ssh://alice@github.com/o/r", ForgeInfo{ForgeType::GitHub, "alice@github.com", "o", "r"}},
      {"https://github.com/owner/repo/", ForgeInfo{ForgeType::GitHub, "github.com", "owner", "repo/"}},
      {"https://github.com/owner/repo.GIT", ForgeInfo{ForgeType::GitHub, "github.com", "owner", "repo.GIT"}},
      {"git@github.com:/owner/repo", ForgeInfo{ForgeType::GitHub, "github.com", "owner", "repo"}},
      {"https://gitlab-github.example/o/r", ForgeInfo{ForgeType::GitHub, "gitlab-github.example", "o", "r"}},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com/owner/", std::nullopt},
      {"https://example.com/o/r", std::nullopt},
      {"git://github.com/o/r", std::nullopt},
      {"git@github.com", std::nullopt},
      {"deploy@github.com:o/r", std::nullopt},
      {"/srv/github/o/r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_forge_from_url(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace vornelith::forge::detect
