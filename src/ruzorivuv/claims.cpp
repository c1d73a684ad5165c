#include "ruzorivuv/claims.hpp"

#include <vector>

#include <fmt/format.h>

#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/sync_refs.hpp"

namespace vornelith::ruzorivuv::publish {

using environment::oid_to_hex;

namespace {

constexpr const char* kNotALineRef = "line ref is not under refs/vornelith/sessions/*/lines/*";

store_git::RepoPtr open_bare(const std::filesystem::path& bare_repo) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, environment::redact_urls_in_text(store_git::message(rc)));
  }
  return repo;
}

void require_safe(std::string_view sid) {
  if (!sync_refs::is_safe_sid(sid)) throw Error::git_op("check short sid", fmt::format("not a short session id: {}", sid));
}

}  // namespace

bool push_claim_ref(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  require_safe(sid);
  const std::string claim = sync_refs::claim_ref(sid);
  git_oid id;
  if (git_reference_name_to_id(&id, repo.get(), claim.c_str()) != 0) return false;
  push_refspecs(repo.get(), {fmt::format("+{0}:{0}", claim)}, auth);
  return true;
}

bool delete_claim_ref_on_remote(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  require_safe(sid);
  push_refspecs(repo.get(), {":" + sync_refs::claim_ref(sid)}, auth);
  return true;
}

std::optional<std::string> base_update_archive_refname(std::string_view line_ref, const git_oid& old_tip) {
  if (!line_ref.starts_with(sync_refs::kSessionsRoot)) return std::nullopt;
  std::string_view rest = line_ref.substr(sync_refs::kSessionsRoot.size());
  size_t at = rest.find("/lines/");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view sid = rest.substr(0, at);
  std::string_view line_id = rest.substr(at + 7);
  if (line_id.empty() || line_id.find('/') != std::string_view::npos) return std::nullopt;
  return sync_refs::archive_prefix(sid, line_id) + oid_to_hex(old_tip);
}

size_t push_base_update_line_rewrite(const std::filesystem::path& bare_repo, std::string_view line_ref,
                                     const git_oid& expected_old, const git_oid& rewritten, const PublishAuth& auth) {
  if (worktree::is_wip_update_line_ref(line_ref)) return 0;
  auto repo = open_bare(bare_repo);
  git_repository* r = repo.get();
  const std::string line(line_ref);
  git_oid local;
  if (int rc = git_reference_name_to_id(&local, r, line.c_str()); rc < 0) {
    throw Error::git_last("resolve rewritten line ref", rc);
  }
  if (!git_oid_equal(&local, &rewritten)) throw Error::local_line_moved(line, rewritten, local);

  std::optional<git_oid> remote = remote_ref_tip(r, line, auth);
  if (!remote || !git_oid_equal(&*remote, &expected_old)) throw Error::line_rewrite_race(line, remote, expected_old);

  auto archive = base_update_archive_refname(line, expected_old);
  if (!archive) throw Error::git_op("parse line ref for base-update archive", kNotALineRef);
  if (int rc = sync_write::set_ref(r, *archive, expected_old, "ruzorivuv base update: archive previous line tip");
      rc < 0) {
    throw Error::git_last("create base-update archive ref", rc);
  }
  auto sid = short_sid_from_line_ref(line);
  if (!sid) throw Error::git_op("parse short sid from line ref", kNotALineRef);
  sync_points::reach("claims: remote checked");

  std::vector<std::string> specs = {fmt::format("+{0}:{0}", *archive), fmt::format("+{0}:{0}", line)};
  const std::vector<std::string> payload_specs = payload_refspecs_for_session(r, *sid);
  try {
    push_payload_refspecs(r, payload_specs, auth);
    // Forced only while the remote line is still at the old tip, checked again inside the push.
    push_refspecs(r, specs, auth, {{line, expected_old}});
  } catch (const RemoteMoved& moved) {
    throw Error::line_rewrite_race(line, moved.actual(), expected_old);
  }
  return specs.size() + payload_specs.size();
}

}  // namespace vornelith::ruzorivuv::publish
