#include "ruzorivuv/tombstones.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "environment/git_cli.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_recompact.hpp"
#include "ruzorivuv/record_commit.hpp"
#include "ruzorivuv/record_time.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/sync_refs.hpp"

namespace vornelith::ruzorivuv::tombstone {

namespace {

std::string git_text(int rc) { return environment::redact_urls_in_text(store_git::message(rc)); }

// The tips of a session's lines a tombstone records, and is read for, at most: a session has a
// few lines, and a remote's record costs a bounded amount.
constexpr size_t kMaxSeenTips = 64;

void require_safe(std::string_view what, std::string_view id) {
  if (!sync_refs::is_safe_sid(id)) throw Error::git("check record name", fmt::format("not a valid {}: {}", what, id));
}

git_oid write_record(git_repository* repo, const std::string& ref, const std::string& file, const std::string& bytes,
                     const std::string& message, const char* reflog, const record_commit::Steps& steps,
                     std::string_view create_step) {
  auto written = record_commit::write(repo, std::make_pair(file, bytes), {},
                                      [&](std::string_view) { return message; }, steps);
  if (written.failure) {
    if (written.failure->rc == -1 && written.failure->step == steps.signature)
      throw Error::git(written.failure->step, "no signature could be made");
    throw Error::git_last(written.failure->step, written.failure->rc);
  }
  const git_oid id = written.written->id;
  // A deletion of this record still waiting for its push would undo this write (see the header).
  clear_lifecycle_delete_pending(repo, ref);
  if (int rc = sync_write::set_ref(repo, ref, id, reflog); rc < 0) throw Error::git_last(create_step, rc);
  mark_lifecycle_set_pending(repo, ref, id);
  return id;
}

git_oid write_marker(const std::filesystem::path& bare, std::string_view sid, std::string_view device, bool known) {
  auto repo = open_bare(bare);
  require_safe("short session id", sid);
  require_safe("device id", device);
  DeviceMarkerPayload p{2, std::string(sid), std::string(device), record_time::now_text(), known ? "known" : "deleted"};
  std::string ref = known ? sync_refs::known_marker_ref(device, sid) : sync_refs::deleted_marker_ref(device, sid);
  std::string message = known ? fmt::format("device {} now knows session {}\n", device, sid)
                              : fmt::format("device {} deleted session {} locally\n", device, sid);
  return write_marker_commit(repo.get(), ref, p, message);
}

bool clear_record(const std::filesystem::path& bare, const std::string& ref, std::string_view find_step,
                  std::string_view delete_step) {
  auto repo = open_bare(bare);
  mark_lifecycle_delete_pending(repo.get(), ref);
  clear_lifecycle_set_pending(repo.get(), ref);
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo.get(), ref.c_str());
  git_reference_free(raw);
  if (rc == GIT_ENOTFOUND) return false;
  if (rc < 0) throw Error::git_last(find_step, rc);
  int d = sync_write::delete_ref(repo.get(), ref);
  if (d == GIT_ENOTFOUND) return false;
  if (d < 0) throw Error::git_last(delete_step, d);
  return true;
}

}  // namespace

Error Error::open_bare_repo(const std::filesystem::path& path, std::string_view cause) {
  return {Kind::OpenBareRepo, fmt::format("open bare repo {}: {}", utf8::to_valid(path.native()), cause)};
}
Error Error::git(std::string_view step, std::string_view cause) {
  return {Kind::Git, fmt::format("git {}: {}", step, cause), std::string(step)};
}
Error Error::git_last(std::string_view step, int rc) { return git(step, git_text(rc)); }
Error Error::serialize(std::string_view cause) {
  return {Kind::Serialize, fmt::format("serialize tombstone payload: {}", cause)};
}
Error Error::push(const publish::Error& cause) { return {Kind::Push, fmt::format("push tombstone: {}", cause.what())}; }

environment::RepoPtr open_bare(const std::filesystem::path& bare) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare, repo); rc < 0) throw Error::open_bare_repo(bare, git_text(rc));
  return repo;
}

std::string encode_tombstone(const TombstonePayload& payload) {
  try {
    return codec::dump_pretty(codec::Codec<TombstonePayload>::encode(payload), 2);
  } catch (const std::exception& e) {
    throw Error::serialize(e.what());
  }
}

std::string encode_marker(const DeviceMarkerPayload& payload) {
  try {
    return codec::dump_pretty(codec::Codec<DeviceMarkerPayload>::encode(payload), 2);
  } catch (const std::exception& e) {
    throw Error::serialize(e.what());
  }
}

// ----- writing -----------------------------------------------------------------------------------

git_oid write_device_known(const std::filesystem::path& bare, std::string_view sid, std::string_view device) {
  return write_marker(bare, sid, device, true);
}

git_oid write_device_deleted(const std::filesystem::path& bare, std::string_view sid, std::string_view device) {
  return write_marker(bare, sid, device, false);
}

git_oid write_marker_commit(git_repository* repo, const std::string& ref, const DeviceMarkerPayload& payload,
                            std::string_view message) {
  return write_record(repo, ref, "marker.json", encode_marker(payload), std::string(message),
                      "ruzorivuv per-device marker",
                      {"write marker payload blob", "treebuilder (marker)", "tb.insert (marker.json)", "tb.write (marker)",
                       "find_tree (marker)", "signature (marker)", "commit (marker)"},
                      "create marker ref");
}

git_oid write_session_tombstone(const std::filesystem::path& bare, std::string_view sid,
                                const std::optional<std::string>& device, std::string_view reason, bool permanent) {
  auto repo = open_bare(bare);
  require_safe("short session id", sid);
  TombstonePayload p{2, std::string(sid), record_time::now_text(), device, std::string(reason), permanent};
  // A delete for good records what it saw of the session's lines (work_after).
  if (permanent)
    for (const auto& tip : line_tips(repo.get(), sid))
      if (p.line_tips.size() < kMaxSeenTips) p.line_tips.push_back(environment::oid_to_hex(tip));
  std::string message = fmt::format("deleted session {}{}\n\nreason: {}\n", sid, permanent ? " (permanent)" : "", reason);
  return write_record(repo.get(), sync_refs::tombstone_ref(sid), "delete.json", encode_tombstone(p), message,
                      "ruzorivuv delete: tombstone",
                      {"write delete.json blob", "treebuilder (tombstone)", "tb.insert (delete.json)",
                       "tb.write (tombstone)", "find_tree (tombstone)", "signature (tombstone)", "commit (tombstone)"},
                      "create tombstone ref");
}

git_oid control_commit(git_repository* repo, std::string_view message) {
  auto written = record_commit::write(repo, std::nullopt, {}, [&](std::string_view) { return std::string(message); },
                                      {{}, "treebuilder (control)", {}, "tb.write (control)", "find_tree (control)",
                                       "signature (control)", "commit (control)"});
  if (written.failure) {
    if (written.failure->rc == -1 && written.failure->step == "signature (control)")
      throw Error::git(written.failure->step, "no signature could be made");
    throw Error::git_last(written.failure->step, written.failure->rc);
  }
  return written.written->id;
}

// ----- reading -----------------------------------------------------------------------------------

std::optional<TombstonePayload> read_tombstone_payload_in_repo(git_repository* repo, const std::string& ref) {
  git_oid id;
  if (git_reference_name_to_id(&id, repo, ref.c_str()) != 0) return std::nullopt;
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &id) != 0) return std::nullopt;
  environment::CommitPtr commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, raw_commit) != 0) return std::nullopt;
  environment::TreePtr tree(raw_tree);
  const git_tree_entry* entry = git_tree_entry_byname(raw_tree, "delete.json");
  if (!entry || git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return std::nullopt;
  git_blob* raw_blob = nullptr;
  if (git_blob_lookup(&raw_blob, repo, git_tree_entry_id(entry)) != 0) return std::nullopt;
  environment::BlobPtr blob(raw_blob);
  std::string_view text(static_cast<const char*>(git_blob_rawcontent(raw_blob)),
                        static_cast<size_t>(git_blob_rawsize(raw_blob)));
  try {
    return codec::from_json_text<TombstonePayload>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<TombstonePayload> read_tombstone_payload(const std::filesystem::path& bare, std::string_view sid) {
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) != 0) return std::nullopt;
  return read_tombstone_payload_in_repo(repo.get(), sync_refs::tombstone_ref(sid));
}

bool is_session_tombstoned(const std::filesystem::path& bare, std::string_view sid) {
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) != 0) return false;
  git_oid id;
  return git_reference_name_to_id(&id, repo.get(), sync_refs::tombstone_ref(sid).c_str()) == 0;
}

bool is_session_permanently_deleted(const std::filesystem::path& bare, std::string_view sid) {
  auto payload = read_tombstone_payload(bare, sid);
  return payload && payload->permanent;
}

std::vector<std::string> list_all_tombstoned_short_sids(const std::filesystem::path& bare) {
  std::vector<std::string> out;
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) != 0) return out;
  store_git::visit_ref_names(repo.get(), std::string(sync_refs::kDeletedRoot) + "*", [&](std::string_view name) {
    if (utf8::is_valid(name) && name.starts_with(sync_refs::kDeletedRoot))
      out.emplace_back(name.substr(sync_refs::kDeletedRoot.size()));
    return true;
  });
  return out;
}

std::set<std::string> walk_per_device_refs(git_repository* repo, const std::string& glob, std::string_view suffix) {
  std::set<std::string> out;
  store_git::visit_ref_names(repo, glob, [&](std::string_view name) {
    if (!utf8::is_valid(name) || !name.starts_with(sync_refs::kUsersRoot)) return true;
    std::string_view rest = name.substr(sync_refs::kUsersRoot.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    std::string_view device = rest.substr(0, slash);
    if (!device.empty() && rest.substr(slash + 1).starts_with(suffix)) out.emplace(device);
    return true;
  });
  return out;
}

std::set<std::string> list_known_devices_in_repo(git_repository* repo, std::string_view sid) {
  if (!sync_refs::is_safe_sid(sid)) return {};
  return walk_per_device_refs(repo, fmt::format("{}*/known/{}", sync_refs::kUsersRoot, sid), fmt::format("known/{}", sid));
}

std::set<std::string> list_deleted_devices_in_repo(git_repository* repo, std::string_view sid) {
  if (!sync_refs::is_safe_sid(sid)) return {};
  return walk_per_device_refs(repo, fmt::format("{}*/deleted/{}", sync_refs::kUsersRoot, sid),
                              fmt::format("deleted/{}", sid));
}

std::set<std::string> list_known_devices(const std::filesystem::path& bare, std::string_view sid) {
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) != 0) return {};
  return list_known_devices_in_repo(repo.get(), sid);
}

std::set<std::string> list_deleted_devices(const std::filesystem::path& bare, std::string_view sid) {
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) != 0) return {};
  return list_deleted_devices_in_repo(repo.get(), sid);
}

namespace {

bool every_known_deleted(const std::set<std::string>& known, const std::set<std::string>& deleted) {
  if (known.empty()) return false;
  for (const auto& d : known)
    if (!deleted.contains(d)) return false;
  return true;
}

}  // namespace

bool should_finalize_soft_delete(const std::filesystem::path& bare, std::string_view sid) {
  auto known = list_known_devices(bare, sid);
  if (known.empty()) return false;
  return every_known_deleted(known, list_deleted_devices(bare, sid)) && !is_session_tombstoned(bare, sid);
}

std::map<std::string, DeviceMarkers> device_markers_by_session(const std::filesystem::path& bare) {
  std::map<std::string, DeviceMarkers> out;
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) != 0) return out;
  // refs/vornelith/users/<device>/{known,deleted}/<sid>, as the per-session globs take them.
  store_git::visit_ref_names(repo.get(), std::string(sync_refs::kUsersRoot) + "*", [&](std::string_view name) {
    if (!utf8::is_valid(name) || !name.starts_with(sync_refs::kUsersRoot)) return true;
    std::string_view rest = name.substr(sync_refs::kUsersRoot.size());
    const size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return true;
    const std::string_view device = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    for (auto [kind, into] : {std::pair{std::string_view("known/"), &DeviceMarkers::known},
                              std::pair{std::string_view("deleted/"), &DeviceMarkers::deleted}}) {
      if (!rest.starts_with(kind)) continue;
      const std::string_view sid = rest.substr(kind.size());
      if (sync_refs::is_safe_sid(sid)) (out[std::string(sid)].*into).emplace(device);
    }
    return true;
  });
  return out;
}

bool should_finalize_soft_delete(const std::filesystem::path& bare, std::string_view sid,
                                 const std::map<std::string, DeviceMarkers>& markers) {
  const auto it = markers.find(std::string(sid));
  return it != markers.end() && every_known_deleted(it->second.known, it->second.deleted) &&
         !is_session_tombstoned(bare, sid);
}

// ----- work made after a delete for good ------------------------------------------------------------

namespace {

std::vector<git_oid> seen_tips(const TombstonePayload& tomb) {
  std::vector<git_oid> out;
  for (const auto& hex : tomb.line_tips) {
    if (out.size() == kMaxSeenTips) break;
    git_oid id;
    if (hex.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&id, hex.data(), hex.size()) == 0) out.push_back(id);
  }
  return out;
}

// "descends" only for a test that answers yes: a history this store lacks counts as no.
bool descends(git_repository* repo, const git_oid& commit, const git_oid& ancestor) {
  return git_graph_descendant_of(repo, &commit, &ancestor) == 1;
}

}  // namespace

std::optional<git_oid> work_after(git_repository* repo, const TombstonePayload& tomb, const std::vector<git_oid>& tips) {
  if (!tomb.permanent) return std::nullopt;
  const auto when = parse_rfc3339(tomb.ts);
  if (!when) return std::nullopt;
  const std::vector<git_oid> seen = seen_tips(tomb);
  // Commit times hold whole seconds: a commit of the same second as the delete (the deleting
  // device's last checkpoint) is not newer.
  const int64_t deleted = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
  for (const auto& tip : tips) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &tip) != 0) continue;
    environment::CommitPtr commit(raw);
    // A tip the delete saw, or one behind it (a device that had not fetched all it saw), is no
    // newer work; one on top of what it saw is, whatever the clocks.
    const auto any_seen = [&](auto&& test) { return std::any_of(seen.begin(), seen.end(), test); };
    if (any_seen([&](const git_oid& saw) { return git_oid_equal(&tip, &saw) || descends(repo, saw, tip); })) continue;
    if (any_seen([&](const git_oid& saw) { return descends(repo, tip, saw); })) return tip;
    if (git_commit_time(raw) > deleted) return tip;
  }
  return std::nullopt;
}

std::vector<git_oid> line_tips(git_repository* repo, std::string_view sid) {
  std::vector<git_oid> out;
  if (!sync_refs::is_safe_sid(sid)) return out;
  store_git::visit_refs(repo, worktree::line_glob(sid), [&](git_reference* ref) {
    if (const git_oid* id = git_reference_target(ref)) out.push_back(*id);
    return true;
  });
  return out;
}

std::optional<git_oid> work_after_permanent_delete(const std::filesystem::path& bare, std::string_view sid) {
  auto tomb = read_tombstone_payload(bare, sid);
  if (!tomb || !tomb->permanent) return std::nullopt;
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare, repo) < 0) return std::nullopt;
  return work_after(repo.get(), *tomb, line_tips(repo.get(), sid));
}

// ----- removing ----------------------------------------------------------------------------------

namespace {

// A session deleted for good keeps nothing of its own in the store: its WIP captures, its review
// ref and its migration marker go with its refs, then its objects' directory, once no ref names
// its objects any more (what a shared ref came to reach there, a line the user merged, is shared
// first).
void forget_session_objects(git_repository* repo, std::string_view sid) {
  if (!environment::store_objects::is_session_name(sid)) return;
  std::vector<std::string> names;
  store_git::visit_ref_names(repo, worktree::wip_glob(sid), [&](std::string_view name) {
    names.emplace_back(name);
    return true;
  });
  names.push_back(worktree::review_ref_name(sid));
  names.push_back(vorn::codec_migration_marker_ref(sid));
  for (const auto& name : names) delete_ref_if_exists(repo, name, "delete session ref");
  session_ref_dirs::remove_emptied(repo, sid);
  std::vector<std::string> globs;
  for (const auto& dir : store_refs::session_ref_dirs(sid)) globs.push_back(dir + "/*");
  for (const auto& glob : globs) {
    bool left = false;
    store_git::visit_ref_names(repo, glob, [&](std::string_view) {
      left = true;
      return false;
    });
    if (left) {
      log::get("vornelith::ruzorivuv::tombstone")
          ->warn("The objects of session {} stay: a ref below {} names them", sid, glob);
      return;
    }
  }
  try {
    environment::store_objects::forget_session(repo, sid);
  } catch (const vornelith::Error& e) {
    throw Error::git("forget session objects", e.message());
  }
}

}  // namespace

size_t delete_session_refs(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!sync_refs::is_safe_sid(sid)) return 0;
  std::vector<std::string> names;
  if (store_git::visit_ref_names(repo.get(), sync_refs::session_glob(sid), [&](std::string_view name) {
        names.emplace_back(name);
        return true;
      }) < 0) {
    return 0;
  }
  size_t count = 0;
  for (const auto& name : names) {
    int rc = sync_write::delete_ref(repo.get(), name);
    if (rc == GIT_ENOTFOUND) continue;
    if (rc < 0) throw Error::git_last("delete session ref", rc);
    ++count;
  }
  // The session's payload refs, in the payload repository.
  environment::RepoPtr payloads;
  try {
    payloads = vorn::open_payload_repository(repo.get());
  } catch (const std::exception& e) {
    throw Error::git("open payload repository", e.what());
  }
  names.clear();
  if (int rc = store_git::visit_ref_names(payloads.get(), sync_refs::payload_glob(sid), [&](std::string_view name) {
        names.emplace_back(name);
        return true;
      });
      rc < 0) {
    throw Error::git_last("list payload refs", rc);
  }
  for (const auto& name : names) {
    int rc = sync_write::delete_ref(payloads.get(), name);
    if (rc == GIT_ENOTFOUND) continue;
    if (rc < 0) throw Error::git_last("delete payload ref", rc);
    ++count;
  }
  forget_session_objects(repo.get(), sid);
  return count;
}

bool clear_device_deleted(const std::filesystem::path& bare, std::string_view sid, std::string_view device) {
  return clear_record(bare, sync_refs::deleted_marker_ref(device, sid), "find device deleted marker",
                      "delete device deleted marker");
}

bool clear_session_tombstone(const std::filesystem::path& bare, std::string_view sid) {
  return clear_record(bare, sync_refs::tombstone_ref(sid), "find tombstone ref", "delete tombstone ref");
}

// ----- outbox entries ------------------------------------------------------------------------------

void mark_lifecycle_set_pending(git_repository* repo, const std::string& target, const git_oid& commit) {
  if (int rc = sync_write::set_ref(repo, sync_refs::outbox_set_entry(target), commit, "ruzorivuv outbox: lifecycle set");
      rc < 0) {
    throw Error::git_last("write ref", rc);
  }
}

void clear_lifecycle_set_pending(git_repository* repo, const std::string& target) {
  delete_ref_if_exists(repo, sync_refs::outbox_set_entry(target), "delete lifecycle set outbox");
}

bool lifecycle_set_pending(git_repository* repo, const std::string& target) {
  git_oid id;
  return git_reference_name_to_id(&id, repo, sync_refs::outbox_set_entry(target).c_str()) == 0;
}

void mark_lifecycle_delete_pending(git_repository* repo, const std::string& target) {
  git_oid control = control_commit(repo, fmt::format("pending lifecycle delete {}\n", target));
  if (int rc = sync_write::set_ref(repo, sync_refs::outbox_delete_entry(target), control,
                                   "ruzorivuv outbox: lifecycle delete");
      rc < 0) {
    throw Error::git_last("write ref", rc);
  }
}

void clear_lifecycle_delete_pending(git_repository* repo, const std::string& target) {
  delete_ref_if_exists(repo, sync_refs::outbox_delete_entry(target), "delete lifecycle delete outbox");
}

bool lifecycle_delete_pending(git_repository* repo, const std::string& target) {
  git_oid id;
  return git_reference_name_to_id(&id, repo, sync_refs::outbox_delete_entry(target).c_str()) == 0;
}

bool delete_ref_if_exists(git_repository* repo, const std::string& name, std::string_view step) {
  int rc = sync_write::delete_ref(repo, name);
  if (rc == GIT_ENOTFOUND) return false;
  if (rc < 0) throw Error::git_last(step, rc);
  return true;
}

}  // namespace vornelith::ruzorivuv::tombstone
