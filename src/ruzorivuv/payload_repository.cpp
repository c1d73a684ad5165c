#include "ruzorivuv/payload_repository.hpp"

#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

std::filesystem::path payload_repository_dir(git_repository* store) {
  const char* common = git_repository_commondir(store);
  return std::filesystem::path(common ? common : git_repository_path(store));
}

environment::RepoPtr open_payload_repository(git_repository* store) {
  return git::open(payload_repository_dir(store), "open payload repository");
}

}  // namespace vornelith::ruzorivuv::vorn
