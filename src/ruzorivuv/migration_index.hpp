#pragma once
// The short session ids for which a bare repository holds a meta ref
// (refs/vornelith/sessions/<sid>/meta): which sessions already have a record in the store.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <git2.h>

namespace vornelith::ruzorivuv {

class MigrationIndex {
 public:
  // Never fails: a missing repository gives an empty index silently, other failures are logged.
  static MigrationIndex load(const std::filesystem::path& bare_repo);
  // Whether the store holds that one session's meta ref, looked up by its name alone (the index
  // lists every session's refs to find them all).
  static bool holds(git_repository* store, std::string_view sid);
  bool contains(std::string_view sid) const { return sids_.count(std::string(sid)) > 0; }
  const std::set<std::string>& sids() const { return sids_; }

 private:
  std::set<std::string> sids_;
};

}  // namespace vornelith::ruzorivuv
