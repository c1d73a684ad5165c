#pragma once
// The short session ids for which a bare repository holds a meta ref
// (refs/vornelith/sessions/<sid>/meta): which sessions already have a record in the store.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv {

class MigrationIndex {
 public:
  // Never fails: a missing repository gives an empty index silently, other failures are logged.
  static MigrationIndex load(const std::filesystem::path& bare_repo);
  bool contains(std::string_view sid) const { return sids_.count(std::string(sid)) > 0; }
  const std::set<std::string>& sids() const { return sids_; }

 private:
  std::set<std::string> sids_;
};

}  // namespace vornelith::ruzorivuv
