#include "ruzorivuv/payload_repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/git_service.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::vorn"); }

constexpr const char* kOp = "open payload repository";
// In the payload repository once the store holds no payload ref of its own any more.
constexpr const char* kSplitMark = "vornelith-split";
constexpr const char* kPayloadGlob = "refs/vornelith/sessions/*/payloads/*";
// The complete-tree records the store kept for its payloads before the split.
constexpr const char* kOldTreeRecords = "vornelith-payload-trees";

bool present(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

stdfs::path common_dir(git_repository* store) {
  const char* common = git_repository_commondir(store);
  stdfs::path dir = stdfs::path(common ? common : git_repository_path(store)).lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  return dir;
}

struct PayloadRef {
  std::string name;
  git_oid id;
};

// Payload refs are direct refs below refs/vornelith/sessions/<sid>/payloads/.
std::vector<PayloadRef> payload_refs(git_repository* repo) {
  std::vector<PayloadRef> out;
  int rc = store_git::visit_refs(repo, kPayloadGlob, [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    const git_oid* target = git_reference_target(ref);
    if (target && utf8::is_valid(name)) out.push_back({std::string(name), *target});
    return true;
  });
  git::check(rc, "list the store's payload refs");
  return out;
}

// Copies every object the payload commits reach from the store into the payload repository's
// object directory, as one pack.
void copy_payload_objects(git_repository* store, git_repository* payloads, const std::vector<PayloadRef>& refs) {
  if (refs.empty()) return;
  git_packbuilder* raw = nullptr;
  git::check(git_packbuilder_new(&raw, store), "split payloads: pack");
  std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pb(raw, &git_packbuilder_free);
  git_revwalk* walk_raw = nullptr;
  git::check(git_revwalk_new(&walk_raw, store), "split payloads: walk");
  std::unique_ptr<git_revwalk, decltype(&git_revwalk_free)> walk(walk_raw, &git_revwalk_free);
  git_odb* odb_raw = nullptr;
  git::check(git_repository_odb(&odb_raw, store), "split payloads: objects");
  environment::OdbPtr odb(odb_raw);
  size_t pushed = 0;
  for (const auto& r : refs) {
    git_object_t type = GIT_OBJECT_INVALID;
    size_t size = 0;
    if (git_odb_read_header(&size, &type, odb.get(), &r.id) != 0 || type != GIT_OBJECT_COMMIT) continue;
    git::check(git_revwalk_push(walk.get(), &r.id), "split payloads: walk");
    ++pushed;
  }
  if (pushed == 0) return;
  git::check(git_packbuilder_insert_walk(pb.get(), walk.get()), "split payloads: pack");
  const stdfs::path pack_dir = stdfs::path(git_repository_path(payloads)) / "objects" / "pack";
  git::check(environment::write_pack(pb.get(), pack_dir, nullptr, store), "split payloads: write pack");
}

void write_refs(git_repository* payloads, const std::vector<PayloadRef>& refs) {
  git_odb* odb_raw = nullptr;
  git::check(git_repository_odb(&odb_raw, payloads), "split payloads: objects");
  environment::OdbPtr odb(odb_raw);
  // The new pack is read from here on.
  git_odb_refresh(odb.get());
  for (const auto& r : refs) {
    if (!git_odb_exists(odb.get(), &r.id)) continue;  // a ref naming nothing the store has
    git::check(sync_write::set_ref(payloads, r.name, r.id, "vornelith payload split"), "split payloads: ref");
  }
}

// A bare repository at `dir`, holding the store's payload refs and their objects, made beside
// and renamed into place; another opener that won the race leaves this one's discarded.
void create(git_repository* store, const stdfs::path& dir) {
  static std::atomic<unsigned> counter{0};
  const stdfs::path temp = dir.parent_path() / fmt::format(".{}.new-{}-{}", dir.filename().string(), ::getpid(),
                                                           counter.fetch_add(1));
  std::error_code ec;
  stdfs::remove_all(temp, ec);
  {
    git_repository* raw = nullptr;
    git::check(git_repository_init(&raw, temp.c_str(), 1), "create payload repository");
    git::RepoPtr fresh(raw);
    git_config* cfg_raw = nullptr;
    git::check(git_repository_config(&cfg_raw, fresh.get()), "create payload repository");
    environment::ConfigPtr cfg(cfg_raw);
    // Payload refs are looked up one by one; loose they cost no rewrite of a packed file.
    git::check(git_config_set_bool(cfg.get(), "gc.packRefs", 0), "create payload repository");
    auto refs = payload_refs(store);
    copy_payload_objects(store, fresh.get(), refs);
    write_refs(fresh.get(), refs);
  }
  if (::rename(temp.c_str(), dir.c_str()) != 0) {
    int err = errno;
    stdfs::remove_all(temp, ec);
    if (present(dir / "HEAD")) return;  // made meanwhile by another opener
    throw VornError::git(kOp, fmt::format("{}: {}", dir.string(), std::generic_category().message(err)));
  }
}

// Removes the store's payload refs that the payload repository holds at the same commit (a
// store ref at any other value is a write the split did not see: it is copied first), then
// marks the split. Safe to run again after being cut short.
void finish_split(git_repository* store, git_repository* payloads, const stdfs::path& dir) {
  auto refs = payload_refs(store);
  if (!refs.empty()) {
    std::vector<PayloadRef> missing;
    for (const auto& r : refs) {
      auto held = store_git::direct_target(payloads, r.name);
      if (!held || !git_oid_equal(&*held, &r.id)) missing.push_back(r);
    }
    copy_payload_objects(store, payloads, missing);
    write_refs(payloads, missing);
    for (const auto& r : refs) {
      auto held = store_git::direct_target(payloads, r.name);
      if (!held || !git_oid_equal(&*held, &r.id)) continue;  // left in place: nothing is lost
      git::check(sync_write::delete_ref(store, r.name), "split payloads: remove store ref");
    }
    logger()->info("ruzorivuv: moved {} payload ref(s) of {} into {}", refs.size(),
                   utf8::to_valid(common_dir(store).native()), utf8::to_valid(dir.native()));
  }
  std::error_code ec;
  stdfs::remove_all(common_dir(store) / kOldTreeRecords, ec);
  int fd = ::open((dir / kSplitMark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// The payload repository's origin names the store's, so its payload refs go to and come from
// the same remote.
void follow_origin(git_repository* store, git_repository* payloads) {
  // Each opening asks: read from the configuration, not through libgit2's look-up (see
  // environment::origin_url_of).
  auto url_of = [](git_repository* repo) { return environment::origin_url_of(repo); };
  auto want = url_of(store);
  if (!want) return;
  // Two openings at once would both write the configuration, and the second find its lock taken.
  static std::mutex writing;
  std::lock_guard lock(writing);
  auto have = url_of(payloads);
  if (have == want) return;
  int rc = have ? git_remote_set_url(payloads, "origin", want->c_str()) : [&] {
    git_remote* raw = nullptr;
    int r = git_remote_create_with_fetchspec(&raw, payloads, "origin", want->c_str(), nullptr);
    git_remote_free(raw);
    return r;
  }();
  git::check(rc, "set the payload repository's origin");
}

}  // namespace

stdfs::path payload_repository_dir(git_repository* store) { return payload_repository_dir(common_dir(store)); }

stdfs::path payload_repository_dir(const stdfs::path& store_git_dir) {
  stdfs::path common = store_git_dir.lexically_normal();
  if (common.filename().empty()) common = common.parent_path();
  stdfs::path root = common.filename() == ".git" ? common.parent_path() : common;
  return root.parent_path() / (root.filename().string() + ".payloads.git");
}

environment::RepoPtr open_payload_repository(git_repository* store) {
  const stdfs::path dir = payload_repository_dir(store);
  if (!present(dir / "HEAD")) create(store, dir);
  git::RepoPtr payloads = git::open(dir, kOp);
  if (!present(dir / kSplitMark)) finish_split(store, payloads.get(), dir);
  follow_origin(store, payloads.get());
  return payloads;
}

environment::TakenRepository take_payload_repository(git_repository* store) {
  const stdfs::path dir = payload_repository_dir(store);
  if (!present(dir / "HEAD") || !present(dir / kSplitMark)) return {open_payload_repository(store), nullptr};
  try {
    return environment::repository_pool().take(dir.string());
  } catch (const Error& e) {
    throw VornError::git(kOp, e.message());
  }
}

void give_back_payload_repository(git_repository* store, environment::TakenRepository taken) {
  environment::repository_pool().give_back(payload_repository_dir(store).string(), std::move(taken));
}

}  // namespace vornelith::ruzorivuv::vorn
