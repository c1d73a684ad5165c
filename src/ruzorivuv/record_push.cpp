#include "ruzorivuv/record_push.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_refs.hpp"

namespace vornelith::ruzorivuv::publish {

using environment::oid_to_hex;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::publish"); }

store_git::RepoPtr open_bare(const std::filesystem::path& bare_repo) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, environment::redact_urls_in_text(store_git::message(rc)));
  }
  return repo;
}

// The refspecs of one line: its archive refspecs and its own, by what the remote holds.
void add_line_refspecs(git_repository* repo, std::string_view sid, const std::string& line, const PublishAuth& auth,
                       std::vector<std::string>& out) {
  const std::string plain = fmt::format("{0}:{0}", line);
  std::string_view line_id = std::string_view(line).substr(worktree::line_prefix(sid).size());
  if (line_id.find('/') != std::string_view::npos) {
    out.push_back(plain);
    return;
  }
  std::vector<std::string> archives;
  std::vector<git_oid> old_tips;
  store_git::visit_refs(repo, sync_refs::archive_prefix(sid, line_id) + "*", [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    if (!utf8::is_valid(name)) return true;
    store_git::CommitPtr c = environment::try_peel_to_commit(ref);
    if (!c) return true;
    archives.push_back(fmt::format("+{0}:{0}", name));
    old_tips.push_back(*git_commit_id(c.get()));
    return true;
  });
  if (archives.empty()) {
    out.push_back(plain);
    return;
  }
  git_oid local;
  if (int rc = git_reference_name_to_id(&local, repo, line.c_str()); rc < 0) {
    throw Error::git_last("resolve line ref for base-update retry", rc);
  }
  std::optional<git_oid> remote = remote_ref_tip(repo, line, auth);
  auto push_archives = [&] { out.insert(out.end(), archives.begin(), archives.end()); };
  if (!remote) {
    push_archives();
    out.push_back(plain);
  } else if (git_oid_equal(&*remote, &local)) {
    push_archives();
  } else if (std::any_of(old_tips.begin(), old_tips.end(), [&](const git_oid& t) { return git_oid_equal(&t, &*remote); })) {
    // The remote still holds the tip from before the rewrite: push the rewrite again.
    push_archives();
    out.push_back("+" + plain);
  } else {
    // The remote line moved elsewhere: a plain push lets the remote refuse rather than overwrite.
    out.push_back(plain);
  }
}

}  // namespace

std::vector<std::string> session_record_refspecs(git_repository* repo, std::string_view sid, const PublishAuth& auth) {
  if (!sync_refs::is_safe_sid(sid)) throw Error::git_op("list session refs", fmt::format("not a short session id: {}", sid));
  std::vector<std::string> out;
  for (const std::string& name : {session_meta::meta_ref_name(sid), worktree::published_ref_name(sid)}) {
    git_oid id;
    if (git_reference_name_to_id(&id, repo, name.c_str()) == 0) out.push_back(fmt::format("+{0}:{0}", name));
  }
  std::vector<std::string> lines;
  store_git::visit_ref_names(repo, worktree::line_glob(sid), [&](std::string_view name) {
    if (utf8::is_valid(name) && !worktree::is_wip_update_line_ref(name)) lines.emplace_back(name);
    return true;
  });
  for (const auto& line : lines) add_line_refspecs(repo, sid, line, auth, out);
  for (auto& spec : payload_refspecs_for_session(repo, sid)) out.push_back(std::move(spec));
  return out;
}

size_t push_session_meta_in_repo_with_remote_refs(git_repository* repo, std::string_view sid, const PublishAuth& auth,
                                                  const RemoteRefMap* remote_refs) {
  std::vector<std::string> specs = session_record_refspecs(repo, sid, auth);
  if (specs.empty()) return 0;
  if (remote_refs && !remote_refs->empty()) {
    std::vector<std::string> kept;
    for (auto& spec : specs) {
      std::string_view text = spec;
      size_t colon = text.find(':');
      std::string_view src = text.substr(0, colon);
      if (src.starts_with("+")) src.remove_prefix(1);
      std::string dst(text.substr(colon + 1));
      git_oid local;
      if (int rc = git_reference_name_to_id(&local, repo, std::string(src).c_str()); rc < 0) {
        throw Error::git_last("resolve push refspec source", rc);
      }
      auto it = remote_refs->find(dst);
      if (it != remote_refs->end() && git_oid_equal(&it->second, &local)) {
        logger()->debug("ruzorivuv push: skip unchanged ref {} at {}", dst, oid_to_hex(local));
        continue;
      }
      kept.push_back(std::move(spec));
    }
    specs = std::move(kept);
    if (specs.empty()) return 0;
  }
  push_refspecs(repo, specs, auth);
  return specs.size();
}

size_t push_session_meta(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  return push_session_meta_in_repo_with_remote_refs(repo.get(), sid, auth, nullptr);
}

size_t push_all_session_meta(const std::filesystem::path& bare_repo, const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  RemoteRefMap remote = list_remote_refs(repo.get(), auth);
  std::vector<std::string> sids;
  constexpr std::string_view kMeta = "/meta";
  if (int rc = store_git::visit_ref_names(repo.get(), std::string(sync_refs::kSessionsRoot) + "*/meta",
                                          [&](std::string_view name) {
                                            if (!name.starts_with(sync_refs::kSessionsRoot) || !name.ends_with(kMeta))
                                              return true;
                                            std::string_view sid = name.substr(
                                                sync_refs::kSessionsRoot.size(),
                                                name.size() - sync_refs::kSessionsRoot.size() - kMeta.size());
                                            if (!sid.empty() && sid.find('/') == std::string_view::npos)
                                              sids.emplace_back(sid);
                                            return true;
                                          });
      rc < 0) {
    throw Error::git_last("references_glob(session meta)", rc);
  }
  size_t total = 0, attempted = 0, failed = 0;
  std::optional<std::string> first_error;
  for (const auto& sid : sids) {
    git_oid tomb;
    if (git_reference_name_to_id(&tomb, repo.get(), sync_refs::tombstone_ref(sid).c_str()) == 0) continue;
    ++attempted;
    try {
      total += push_session_meta_in_repo_with_remote_refs(repo.get(), sid, auth, &remote);
    } catch (const Error& e) {
      logger()->warn("ruzorivuv session meta push failed for short_sid={} bare={}: {}", sid,
                     utf8::to_valid(bare_repo.native()), e.what());
      ++failed;
      if (!first_error) first_error = e.what();
    }
  }
  if (failed) throw Error::session_push_failures(failed, attempted, *first_error);
  return total;
}

}  // namespace vornelith::ruzorivuv::publish
