#pragma once
// The commits of the sync records (publish log, tombstones, markers, outbox control commits): a
// tree holding one file (or none), signed with the store identity, written without moving any
// ref. Each caller names the steps its own way; a failure reports which step failed. Internal to
// the sync modules.

#include <git2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::record_commit {

// The labels of the steps, in order.
struct Steps {
  std::string_view blob;       // unused for an empty tree
  std::string_view builder;
  std::string_view insert;     // unused for an empty tree
  std::string_view write;
  std::string_view find_tree;
  std::string_view signature;
  std::string_view commit;
};

struct Failure {
  std::string_view step;
  int rc;
};

struct Written {
  git_oid id{};
  std::string signer;  // the signature's name, "(unknown)" when it is not UTF-8
};

// Writes the commit; `file` is nullopt for an empty tree; the message is made from the signature's
// name. Returns the commit, or the failed step and its rc.
struct Result {
  std::optional<Written> written;
  std::optional<Failure> failure;
};
Result write(git_repository* repo, const std::optional<std::pair<std::string, std::string>>& file,
             const std::vector<const git_commit*>& parents,
             const std::function<std::string(std::string_view signer)>& message, const Steps& steps);

}  // namespace vornelith::ruzorivuv::record_commit
