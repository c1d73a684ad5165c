#include "domain/forge_repositories.hpp"

#include <mutex>

#include "common/error.hpp"

namespace vornelith::domain::forge {

namespace {

std::mutex g_mutex;
RepositoryCreator g_creator;

}  // namespace

ForgeType parse_forge_type(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "github") return ForgeType::GitHub;
  if (lower == "gitlab") return ForgeType::GitLab;
  if (lower == "bitbucket") return ForgeType::Bitbucket;
  throw Error::forge("Unknown Git provider: " + std::string(text));
}

void set_repository_creator(RepositoryCreator creator) {
  std::lock_guard lock(g_mutex);
  g_creator = std::move(creator);
}

CreatedRepository create_repo_for_forge(const ForgeAccount& account, const CreateRepository& request) {
  RepositoryCreator creator;
  {
    std::lock_guard lock(g_mutex);
    creator = g_creator;
  }
  if (!creator) throw Error::forge("Creating repositories on " + account.host + " is not available yet");
  return creator(account, request);
}

}  // namespace vornelith::domain::forge
