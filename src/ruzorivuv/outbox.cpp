#include "ruzorivuv/outbox.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/sync_write.hpp"

namespace vornelith::ruzorivuv::tombstone {

namespace {

void push(git_repository* repo, const std::vector<std::string>& specs, const publish::PublishAuth& auth) {
  try {
    publish::push_refspecs(repo, specs, auth);
  } catch (const publish::Error& e) {
    throw Error::push(e);
  }
}

void push_record(const std::filesystem::path& bare, const std::string& target, const publish::PublishAuth& auth) {
  auto repo = open_bare(bare);
  git_oid id;
  if (git_reference_name_to_id(&id, repo.get(), target.c_str()) != 0) return;
  push(repo.get(), {fmt::format("+{0}:{0}", target)}, auth);
  clear_lifecycle_set_pending(repo.get(), target);
}

void push_removal(const std::filesystem::path& bare, const std::string& target, const publish::PublishAuth& auth) {
  auto repo = open_bare(bare);
  push(repo.get(), {":" + target}, auth);
  clear_lifecycle_delete_pending(repo.get(), target);
}

}  // namespace

void push_device_known(const std::filesystem::path& bare, std::string_view sid, std::string_view device,
                       publish::PublishAuth auth) {
  push_record(bare, sync_refs::known_marker_ref(device, sid), auth);
}

void push_device_deleted(const std::filesystem::path& bare, std::string_view sid, std::string_view device,
                         publish::PublishAuth auth) {
  push_record(bare, sync_refs::deleted_marker_ref(device, sid), auth);
}

void push_session_tombstone(const std::filesystem::path& bare, std::string_view sid, publish::PublishAuth auth) {
  push_record(bare, sync_refs::tombstone_ref(sid), auth);
}

void push_device_deleted_clear(const std::filesystem::path& bare, std::string_view sid, std::string_view device,
                               publish::PublishAuth auth) {
  push_removal(bare, sync_refs::deleted_marker_ref(device, sid), auth);
}

void push_session_tombstone_clear(const std::filesystem::path& bare, std::string_view sid, publish::PublishAuth auth) {
  push_removal(bare, sync_refs::tombstone_ref(sid), auth);
}

size_t push_session_refs_deletion_in_repo(git_repository* repo, std::string_view sid, const publish::PublishAuth& auth) {
  if (!sync_refs::is_safe_sid(sid)) return 0;
  std::vector<std::string> specs;
  if (store_git::visit_ref_names(repo, sync_refs::session_glob(sid), [&](std::string_view name) {
        if (utf8::is_valid(name)) specs.push_back(":" + std::string(name));
        return true;
      }) < 0) {
    return 0;
  }
  // A deletion sends no object, so the payload repository's names go out from the store too.
  try {
    environment::RepoPtr payloads = vorn::open_payload_repository(repo);
    store_git::visit_ref_names(payloads.get(), sync_refs::payload_glob(sid), [&](std::string_view name) {
      if (utf8::is_valid(name)) specs.push_back(":" + std::string(name));
      return true;
    });
  } catch (const std::exception&) {
    // The session's other refs still go.
  }
  if (specs.empty()) return 0;
  push(repo, specs, auth);
  return specs.size();
}

size_t push_session_refs_deletion(const std::filesystem::path& bare, std::string_view sid, publish::PublishAuth auth) {
  auto repo = open_bare(bare);
  return push_session_refs_deletion_in_repo(repo.get(), sid, auth);
}

void mark_session_refs_delete_pending(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  git_oid control = control_commit(repo.get(), fmt::format("pending session ref delete {}\n", sid));
  if (int rc = sync_write::set_ref(repo.get(), sync_refs::session_delete_entry(sid), control,
                                   "ruzorivuv outbox: session ref delete");
      rc < 0) {
    throw Error::git_last("write ref", rc);
  }
}

bool clear_session_refs_delete_pending_for_session(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  return delete_ref_if_exists(repo.get(), sync_refs::session_delete_entry(sid), "delete session ref delete outbox");
}

std::vector<std::pair<std::string, std::string>> pending_lifecycle_refs(git_repository* repo, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  if (int rc = store_git::visit_ref_names(repo, std::string(prefix) + "*",
                                          [&](std::string_view name) {
                                            if (!utf8::is_valid(name)) return true;
                                            if (auto target = sync_refs::outbox_entry_target(name, prefix))
                                              out.emplace_back(name, std::move(*target));
                                            return true;
                                          });
      rc < 0) {
    throw Error::git_last("list lifecycle outbox refs", rc);
  }
  return out;
}

size_t push_pending_lifecycle_ops(const std::filesystem::path& bare, publish::PublishAuth auth) {
  auto repo = open_bare(bare);
  git_repository* r = repo.get();
  size_t completed = 0;

  for (const auto& [entry, target] : pending_lifecycle_refs(r, sync_refs::kOutboxSetRoot)) {
    if (target.starts_with(sync_refs::kDeletedRoot)) {
      auto tomb = read_tombstone_payload_in_repo(r, target);
      if (tomb && !tomb->permanent) {
        // A soft tombstone holds only while every device that knows the session deleted it.
        std::string sid = target.substr(sync_refs::kDeletedRoot.size());
        auto known = list_known_devices_in_repo(r, sid);
        auto deleted = list_deleted_devices_in_repo(r, sid);
        bool holds = !known.empty();
        for (const auto& d : known) holds = holds && deleted.contains(d);
        if (!holds) {
          delete_ref_if_exists(r, target, "delete stale soft tombstone");
          delete_ref_if_exists(r, entry, "delete stale lifecycle set outbox");
          continue;
        }
      }
    }
    git_reference* raw = nullptr;
    int rc = git_reference_lookup(&raw, r, target.c_str());
    git_reference_free(raw);
    if (rc == GIT_ENOTFOUND) {
      delete_ref_if_exists(r, entry, "delete stale lifecycle set outbox");
      continue;
    }
    if (rc < 0) throw Error::git_last("inspect pending lifecycle set target", rc);
    push(r, {fmt::format("+{0}:{0}", target)}, auth);
    delete_ref_if_exists(r, entry, "delete lifecycle set outbox");
    ++completed;
  }

  for (const auto& [entry, target] : pending_lifecycle_refs(r, sync_refs::kOutboxDeleteRoot)) {
    push(r, {":" + target}, auth);
    delete_ref_if_exists(r, target, "delete lifecycle target after push");
    delete_ref_if_exists(r, entry, "delete lifecycle delete outbox");
    ++completed;
  }

  std::vector<std::string> sids;
  if (int rc = store_git::visit_ref_names(r, std::string(sync_refs::kSessionDeleteRoot) + "*",
                                          [&](std::string_view name) {
                                            if (!utf8::is_valid(name) || !name.starts_with(sync_refs::kSessionDeleteRoot))
                                              return true;
                                            std::string_view rest = name.substr(sync_refs::kSessionDeleteRoot.size());
                                            if (!rest.empty() && rest.find('/') == std::string_view::npos)
                                              sids.emplace_back(rest);
                                            return true;
                                          });
      rc < 0) {
    throw Error::git_last("list session-delete outbox refs", rc);
  }
  for (const auto& sid : sids) {
    push_session_refs_deletion_in_repo(r, sid, auth);
    delete_session_refs(bare, sid);
    delete_ref_if_exists(r, sync_refs::session_delete_entry(sid), "delete session ref delete outbox");
    ++completed;
  }
  return completed;
}

}  // namespace vornelith::ruzorivuv::tombstone
