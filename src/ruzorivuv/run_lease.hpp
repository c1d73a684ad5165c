#pragma once
// The scratch namespaces of one sync run in a store's bare repository: the temporary local refs
// a push sends from (libgit2 pushes only from ref names, never from a bare object id) and the
// incoming namespace of a fetch. Each run holds a lease, a locked file named after its id; when
// it ends it removes its refs, then the file. A run killed part-way leaves both behind, and a
// later run removes them once the file is no longer locked, so nothing is ever removed under a
// run in progress (the kernel drops the lock of a killed process).

#include <git2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::run_lease {

// Outside every glob the store's records use.
inline constexpr std::string_view kPushRefsRoot = "refs/vornelith-push/";
inline constexpr std::string_view kIncomingRoot = "refs/vornelith/incoming/";
// The directory (in the repository's git directory) of the lease files.
inline constexpr std::string_view kLeaseDir = "vornelith-runs";

class RunLease {
 public:
  // Takes a lease under a fresh random id; throws std::system_error when the lease file cannot
  // be made. The repository must outlive the lease.
  static std::unique_ptr<RunLease> acquire(git_repository* repo, std::string_view content = {});
  ~RunLease();
  RunLease(const RunLease&) = delete;
  RunLease& operator=(const RunLease&) = delete;

  const std::string& id() const { return id_; }
  // refs/vornelith-push/<id>/<n>
  std::string push_ref(size_t n) const;
  // refs/vornelith/incoming/<id>
  std::string incoming_prefix() const;
  // The object directory a fetch of this run receives into, beside the sessions' own ones
  // (store_refs::session_objects_home): `.incoming-<id>`. Made by the fetch; a later run removes
  // it once this one is gone.
  std::filesystem::path objects_quarantine() const;

 private:
  RunLease(git_repository* repo, std::string id, int fd, std::string file);
  friend class WriteIntent;
  git_repository* repo_;
  bool has_scratch_ = true;  // a write intent has no scratch refs to remove
  std::string id_;
  int fd_;
  std::string file_;
};

// A write in progress: a lease whose file names the lock file (relative to the repository's
// common directory) that the write creates. When the writer is killed part-way, that lock file
// would block the ref for good; remove_stale removes it once the lease is no longer locked.
class WriteIntent {
 public:
  // Never fails: without a lease file the write simply goes ahead unrecorded.
  WriteIntent(git_repository* repo, const std::string& lock_path);
  ~WriteIntent();
  WriteIntent(const WriteIntent&) = delete;
  WriteIntent& operator=(const WriteIntent&) = delete;

 private:
  std::unique_ptr<RunLease> lease_;
};

// Deletes every ref below `prefix` + "/", a namespace that belongs to one run: its loose-ref
// directory goes at once (failures there ignored), then each packed ref left below it (one
// already gone is passed over). Returns 0, or the rc of the first failed listing or deletion.
int delete_refs_under(git_repository* repo, std::string_view prefix);

// Removes what killed runs left behind: their scratch refs, the lock files of their writes in
// progress, their fetches' object directories (named in the store's alternates no longer first),
// and their lease files. Never fails; what cannot be removed is logged and tried again
// by the next run.
void remove_stale(git_repository* repo);

}  // namespace vornelith::ruzorivuv::run_lease
