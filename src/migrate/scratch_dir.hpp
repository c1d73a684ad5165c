#pragma once
// The scratch space a checkpoint is rebuilt in: one private directory (mkdtemp, 0700, an
// unpredictable name) in the system's temporary directory holding the work directory, so that
// the work directory's session-state directory, with decrypted recordings and histories, lies
// inside it too and never in a directory other users share. Removed with everything in it when
// the object ends, on every path.

#include <filesystem>

namespace vornelith::migrate {

class ScratchDir {
 public:
  // Throws MigrateError "create scratch directory {path}: {cause}".
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The private parent.
  const std::filesystem::path& root() const { return root_; }
  // The empty work directory inside it ("work").
  const std::filesystem::path& work_dir() const { return work_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path work_;
};

}  // namespace vornelith::migrate
