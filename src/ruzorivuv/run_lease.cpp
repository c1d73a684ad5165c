#include "ruzorivuv/run_lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"

namespace vornelith::ruzorivuv::run_lease {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::sync"); }

constexpr std::string_view kLeaseSuffix = ".lease";
constexpr std::string_view kTmpSuffix = ".lease-tmp";

stdfs::path lease_dir(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  return stdfs::path(common ? common : git_repository_path(repo)) / std::string(kLeaseDir);
}

constexpr std::string_view kQuarantinePrefix = ".incoming-";

stdfs::path quarantine_of(const stdfs::path& git_dir, std::string_view id) {
  return store_refs::session_objects_home(git_dir) / (std::string(kQuarantinePrefix) + std::string(id));
}

std::string push_prefix(std::string_view id) { return std::string(kPushRefsRoot) + std::string(id); }
std::string incoming_prefix_of(std::string_view id) { return std::string(kIncomingRoot) + std::string(id); }

// Both scratch namespaces of a run; the first failure is logged.
bool delete_run_refs(git_repository* repo, std::string_view id) {
  bool ok = true;
  for (const auto& prefix : {push_prefix(id), incoming_prefix_of(id)}) {
    if (int rc = delete_refs_under(repo, prefix); rc < 0) {
      logger()->warn("ruzorivuv sync: could not remove scratch refs {}/*: {}", prefix, store_git::message(rc));
      ok = false;
    }
  }
  return ok;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The run id of a ref below one of the scratch roots ("" otherwise).
std::string_view run_id_of(std::string_view name) {
  for (std::string_view root : {kPushRefsRoot, kIncomingRoot}) {
    if (!name.starts_with(root)) continue;
    std::string_view rest = name.substr(root.size());
    return rest.substr(0, rest.find('/'));
  }
  return {};
}

// The lock file a dead writer's lease names, when it is a lock file inside the repository.
void remove_named_lock(git_repository* repo, int fd) {
  char buf[4096];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return;
  stdfs::path rel = stdfs::path(std::string(buf, static_cast<size_t>(n))).lexically_normal();
  if (rel.is_absolute() || rel.empty() || *rel.begin() == ".." || rel.extension() != ".lock") return;
  const char* common = git_repository_commondir(repo);
  stdfs::path lock = stdfs::path(common ? common : git_repository_path(repo)) / rel;
  if (::unlink(lock.c_str()) == 0) {
    logger()->warn("ruzorivuv: removed stale lock file {} left by a killed write", lock.string());
  }
}

}  // namespace

RunLease::RunLease(git_repository* repo, std::string id, int fd, std::string file)
    : repo_(repo), id_(std::move(id)), fd_(fd), file_(std::move(file)) {}

std::unique_ptr<RunLease> RunLease::acquire(git_repository* repo, std::string_view content) {
  const stdfs::path dir = lease_dir(repo);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, fmt::format("create {}", dir.string()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string id = new_short_sid();
    // Made and locked under a temporary name, then renamed: a lease file under its final name is
    // always locked while its run lives.
    stdfs::path tmp = dir / (id + std::string(kTmpSuffix));
    stdfs::path file = dir / (id + std::string(kLeaseSuffix));
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), fmt::format("create {}", tmp.string()));
    }
    bool written = content.empty() || ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (!written || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
      ::unlink(tmp.c_str());
      // A clean-up took the file in the moment before it was locked: draw another id.
      ::close(fd);
      continue;
    }
    return std::unique_ptr<RunLease>(new RunLease(repo, std::move(id), fd, file.string()));
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "could not take a sync run lease");
}

RunLease::~RunLease() {
  if (!has_scratch_ || delete_run_refs(repo_, id_)) ::unlink(file_.c_str());
  ::close(fd_);
}

WriteIntent::WriteIntent(git_repository* repo, const std::string& lock_path) {
  try {
    lease_ = RunLease::acquire(repo, lock_path);
    lease_->has_scratch_ = false;
  } catch (const std::exception& e) {
    logger()->debug("ruzorivuv sync: write of {} goes unrecorded: {}", lock_path, e.what());
  }
}

WriteIntent::~WriteIntent() = default;

std::string RunLease::push_ref(size_t n) const { return fmt::format("{}/{}", push_prefix(id_), n); }
std::string RunLease::incoming_prefix() const { return incoming_prefix_of(id_); }
stdfs::path RunLease::objects_quarantine() const {
  return quarantine_of(environment::store_objects::store_dir(repo_), id_);
}

int delete_refs_under(git_repository* repo, std::string_view prefix) {
  // The namespace is one run's alone: its loose refs (all a fetch writes) go with their
  // directory at once, lock files of a killed writer included; what a pack-refs moved into the
  // packed refs is then deleted one by one.
  std::error_code ec;
  const char* common = git_repository_commondir(repo);
  stdfs::remove_all(stdfs::path(common ? common : git_repository_path(repo)) / std::string(prefix), ec);
  std::vector<std::string> names;
  if (int rc = store_git::visit_ref_names(repo, std::string(prefix) + "/*",
                                          [&](std::string_view name) {
                                            names.emplace_back(name);
                                            return true;
                                          });
      rc < 0) {
    return rc;
  }
  for (const auto& name : names) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, name.c_str()) != 0) continue;
    store_git::ReferencePtr ref(raw);
    sync_points::reach("ref-write: delete scratch ref");
    if (int rc = git_reference_delete(ref.get()); rc < 0) return rc;
  }
  return 0;
}

void remove_stale(git_repository* repo) {
  const stdfs::path dir = lease_dir(repo);
  std::set<std::string, std::less<>> active;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool lease = name.ends_with(kLeaseSuffix);
    if (!lease && !name.ends_with(kTmpSuffix)) continue;
    std::string id = name.substr(0, name.size() - (lease ? kLeaseSuffix.size() : kTmpSuffix.size()));
    Fd f{::open(it->path().c_str(), O_RDWR | O_CLOEXEC)};
    if (f.fd < 0) continue;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
      active.insert(id);
      continue;
    }
    // Unlocked: its run has ended without removing it. A write it had in progress may have left
    // its lock file, which would block that ref for good.
    if (lease) remove_named_lock(repo, f.fd);
    if (!lease || delete_run_refs(repo, id)) ::unlink(it->path().c_str());
  }
  // Scratch refs of runs that left no lease file (a file is made before the first ref and
  // removed after the last, so such refs belong to no run in progress).
  std::set<std::string, std::less<>> orphans;
  for (std::string_view root : {kPushRefsRoot, kIncomingRoot}) {
    store_git::visit_ref_names(repo, std::string(root) + "*", [&](std::string_view name) {
      std::string_view id = run_id_of(name);
      if (!id.empty() && !active.contains(id)) orphans.emplace(id);
      return true;
    });
  }
  for (const auto& id : orphans) {
    if (stdfs::exists(dir / (id + std::string(kLeaseSuffix)), ec)) continue;
    delete_run_refs(repo, id);
  }
  // Object directories of fetches whose run has ended: made after its lease and removed before
  // it, so one whose lease is not held now (a run may have begun since the listing) is dead.
  const stdfs::path git_dir = environment::store_objects::store_dir(repo);
  for (stdfs::directory_iterator it(store_refs::session_objects_home(git_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kQuarantinePrefix)) continue;
    const std::string id = name.substr(kQuarantinePrefix.size());
    if (active.contains(id)) continue;
    Fd f{::open((dir / (id + std::string(kLeaseSuffix))).c_str(), O_RDWR | O_CLOEXEC)};
    if (f.fd >= 0 && ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    try {
      environment::store_objects::retire_directory(git_dir, it->path(), environment::store_objects::BesideRepack::fails);
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv sync: {} stays named in the store's alternates: {}", it->path().string(), e.what());
      continue;
    }
    std::error_code removed;
    stdfs::remove_all(it->path(), removed);
    if (removed) logger()->warn("ruzorivuv sync: could not remove {}: {}", it->path().string(), removed.message());
  }
}

}  // namespace vornelith::ruzorivuv::run_lease
