#include "ruzorivuv/migration_index.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"

namespace vornelith::ruzorivuv {

namespace {

std::string last_git_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

}  // namespace

MigrationIndex MigrationIndex::load(const std::filesystem::path& bare_repo) {
  MigrationIndex index;
  environment::git2_init();
  auto logger = log::get("vornelith::ruzorivuv::migration_index");
  git_repository* raw = nullptr;
  int rc = environment::git_door::open_ext(&raw, bare_repo.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == GIT_ENOTFOUND) return index;
  if (rc != 0) {
    logger->warn("ruzorivuv migration index: open({}) failed: {}", utf8::to_valid(bare_repo.native()),
                 last_git_error());
    return index;
  }
  environment::RepoPtr repo(raw);
  git_reference_iterator* it_raw = nullptr;
  if (git_reference_iterator_glob_new(&it_raw, repo.get(), "refs/vornelith/sessions/*/meta") != 0) {
    logger->warn("ruzorivuv migration index: references_glob on {} failed: {}", utf8::to_valid(bare_repo.native()),
                 last_git_error());
    return index;
  }
  environment::ReferenceIteratorPtr it(it_raw);
  constexpr std::string_view kPrefix = "refs/vornelith/sessions/";
  for (;;) {
    const char* name = nullptr;
    int next = git_reference_next_name(&name, it.get());
    if (next == GIT_ITEROVER) break;
    if (next != 0) continue;
    std::string_view n = name;
    if (!utf8::is_valid(n) || n.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view rest = n.substr(kPrefix.size());
    // Exactly 13 characters, then "/meta".
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash) != "/meta") continue;
    std::string_view sid = rest.substr(0, slash);
    size_t chars = 0;
    for (unsigned char c : sid) chars += (c & 0xC0) != 0x80;
    if (chars == 13) index.sids_.insert(std::string(sid));
  }
  return index;
}

bool MigrationIndex::holds(git_repository* store, std::string_view sid) {
  const std::string name = "refs/vornelith/sessions/" + std::string(sid) + "/meta";
  git_reference* ref = nullptr;
  const int rc = git_reference_lookup(&ref, store, name.c_str());
  git_reference_free(ref);
  // A ref there that cannot be read is there, as the index lists it.
  return rc != GIT_ENOTFOUND && rc != GIT_EINVALIDSPEC;
}

}  // namespace vornelith::ruzorivuv
