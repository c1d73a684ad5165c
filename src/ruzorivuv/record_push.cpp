#include "ruzorivuv/record_push.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/meta_merge.hpp"
#include "ruzorivuv/payload_repository.hpp"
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

// A session's refs as one listing shows them, each with the id it resolves to.
struct Listed {
  std::string name;
  git_oid id;
};
struct SessionListing {
  std::optional<Listed> meta, published;
  std::vector<Listed> lines;  // temporary WIP-update lines left out
  std::map<std::string, std::vector<Listed>, std::less<>> archives;  // line id -> archive refs (peeled)
  std::vector<Listed> payloads;
};

// A refspec and what it sends.
struct Spec {
  std::string text;
  std::string dst;
  git_oid local;
};

std::optional<git_oid> resolved(git_reference* ref) {
  if (const git_oid* t = git_reference_target(ref)) return *t;
  git_reference* raw = nullptr;
  if (git_reference_resolve(&raw, ref) != 0) return std::nullopt;
  store_git::ReferencePtr r(raw);
  return *git_reference_target(raw);
}

// Files one ref of refs/vornelith/sessions/<sid>/<rest> into the session's listing.
void classify(SessionListing& l, std::string_view name, std::string_view rest, git_reference* ref) {
  if (!utf8::is_valid(name)) return;
  auto add = [&](std::optional<Listed>& slot) {
    if (auto id = resolved(ref)) slot = Listed{std::string(name), *id};
  };
  if (rest == "meta") return add(l.meta);
  if (rest == "published") return add(l.published);
  if (rest.starts_with("lines/")) {
    if (worktree::is_wip_update_line_ref(name)) return;
    if (auto id = resolved(ref)) l.lines.push_back({std::string(name), *id});
    return;
  }
  if (rest.starts_with("base-update-archive/")) {
    std::string_view tail = rest.substr(20);
    size_t slash = tail.find('/');
    if (slash == std::string_view::npos) return;
    store_git::CommitPtr c = environment::try_peel_to_commit(ref);
    if (c) l.archives[std::string(tail.substr(0, slash))].push_back({std::string(name), *git_commit_id(c.get())});
    return;
  }
  if (rest.starts_with("payloads/")) {
    if (auto id = resolved(ref)) l.payloads.push_back({std::string(name), *id});
  }
}

Spec forced(const Listed& r) { return {fmt::format("+{0}:{0}", r.name), r.name, r.id}; }
Spec plain(const Listed& r) { return {fmt::format("{0}:{0}", r.name), r.name, r.id}; }

// The refspecs of one line: its archive refspecs and its own, by what the remote holds.
void add_line_refspecs(git_repository* repo, std::string_view sid, const SessionListing& l, const Listed& line,
                       const PublishAuth& auth, std::vector<Spec>& out) {
  std::string_view line_id = std::string_view(line.name).substr(worktree::line_prefix(sid).size());
  auto found = line_id.find('/') == std::string_view::npos ? l.archives.find(line_id) : l.archives.end();
  if (found == l.archives.end() || found->second.empty()) {
    out.push_back(plain(line));
    return;
  }
  const auto& archives = found->second;
  std::optional<git_oid> remote = remote_ref_tip(repo, line.name, auth);
  auto push_archives = [&] {
    for (const auto& a : archives) out.push_back(forced(a));
  };
  if (!remote) {
    push_archives();
    out.push_back(plain(line));
  } else if (git_oid_equal(&*remote, &line.id)) {
    push_archives();
  } else if (std::any_of(archives.begin(), archives.end(),
                         [&](const Listed& a) { return git_oid_equal(&a.id, &*remote); })) {
    // The remote still holds the tip from before the rewrite: push the rewrite again.
    push_archives();
    out.push_back(forced(line));
  } else {
    // The remote line moved elsewhere: a plain push lets the remote refuse rather than overwrite.
    out.push_back(plain(line));
  }
}

std::vector<Spec> refspecs_of(git_repository* repo, std::string_view sid, const SessionListing& l,
                              const PublishAuth& auth) {
  std::vector<Spec> out;
  if (l.meta) out.push_back(forced(*l.meta));
  if (l.published) out.push_back(forced(*l.published));
  for (const auto& line : l.lines) add_line_refspecs(repo, sid, l, line, auth, out);
  for (const auto& p : l.payloads) out.push_back(forced(p));
  return out;
}

// The payload refs below the prefix, from the store's payload repository (none when it cannot be
// opened: the session's other records still go out).
void list_payloads(git_repository* repo, const std::string& glob,
                   const std::function<void(std::string_view name, git_reference* ref)>& found) {
  environment::RepoPtr payloads;
  try {
    payloads = vorn::open_payload_repository(repo);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv push: payload repository of {} not opened: {}",
                   utf8::to_valid(git_repository_path(repo)), e.what());
    return;
  }
  store_git::visit_refs(payloads.get(), glob, [&](git_reference* ref) {
    found(git_reference_name(ref), ref);
    return true;
  });
}

bool is_payload(std::string_view rest) { return rest.starts_with("payloads/"); }

SessionListing list_session(git_repository* repo, std::string_view sid) {
  SessionListing l;
  const std::string prefix = sync_refs::session_prefix(sid);
  store_git::visit_refs(repo, prefix + "*", [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    if (!is_payload(name.substr(prefix.size()))) classify(l, name, name.substr(prefix.size()), ref);
    return true;
  });
  list_payloads(repo, sync_refs::payload_glob(sid), [&](std::string_view name, git_reference* ref) {
    classify(l, name, name.substr(prefix.size()), ref);
  });
  return l;
}

// A push refused for the meta ref is followed by at most this many pushes of a version merged
// with what the remote then holds.
constexpr int kMetaMergeTries = 3;

bool holds(git_repository* repo, const git_oid& local, const git_oid& remote) {
  return git_oid_equal(&local, &remote) || git_graph_descendant_of(repo, &local, &remote) == 1;
}

std::vector<std::string> texts(const std::vector<Spec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.text);
  return out;
}

// Pushes the refspecs. The meta ref goes with a lease: on the value the remote listing holds, or,
// without one, on any value this record already descends from (what the pre-push fetch saw). Where
// another device moved the record, the remote version is fetched and merged with the local one
// field by field, and the result pushed with a lease on the fetched value.
size_t send(git_repository* repo, std::string_view sid, const std::vector<Spec>& specs, const PublishAuth& auth,
            const RemoteRefMap* remote) {
  std::vector<Spec> kept;
  for (const auto& spec : specs) {
    if (remote && !remote->empty()) {
      auto it = remote->find(spec.dst);
      if (it != remote->end() && git_oid_equal(&it->second, &spec.local)) {
        logger()->debug("ruzorivuv push: skip unchanged ref {} at {}", spec.dst, oid_to_hex(spec.local));
        continue;
      }
    }
    kept.push_back(spec);
  }
  // Payload refs go out first, from the payload repository whose objects they name.
  const std::string payload_prefix = sync_refs::session_prefix(sid) + "payloads/";
  std::vector<std::string> payload_texts;
  for (const auto& spec : kept)
    if (spec.dst.starts_with(payload_prefix)) payload_texts.push_back(spec.text);
  if (!payload_texts.empty()) {
    std::erase_if(kept, [&](const Spec& spec) { return spec.dst.starts_with(payload_prefix); });
    push_payload_refspecs(repo, payload_texts, auth);
  }
  const size_t payloads_sent = payload_texts.size();
  const std::string meta = session_meta::meta_ref_name(sid);
  auto meta_spec = [&] { return std::find_if(kept.begin(), kept.end(), [&](const Spec& s) { return s.dst == meta; }); };
  if (meta_spec() == kept.end()) {
    if (kept.empty()) return payloads_sent;
    push_refspecs(repo, texts(kept), auth);
    return kept.size() + payloads_sent;
  }
  ExpectedRemote lease{meta, std::nullopt};
  bool merge = false;
  if (!remote) {
    lease.or_ancestor = true;
  } else if (auto it = remote->find(meta); it != remote->end()) {
    lease.old = it->second;
    // A listed version this record does not hold would be overwritten: bring it in first.
    merge = !holds(repo, meta_spec()->local, it->second);
  }
  // The remote's versions of the record, and the merged ones, are the session's own objects.
  store_git::RepoPtr session;
  for (int merges = 0;;) {
    if (merge) {
      if (merges++ == kMetaMergeTries) {
        throw Error::git_op("push session meta", fmt::format("{} kept moving on the remote", meta));
      }
      if (!session) {
        if (int rc = store_git::open_for_session(git_repository_commondir(repo), sid, session); rc < 0)
          throw Error::git_op("open the session's objects", store_git::message(rc));
      }
      std::optional<git_oid> fetched = fetch_remote_ref_for_session(session.get(), sid, meta, auth);
      lease = {meta, fetched};
      if (fetched) {
        meta_merge::Result r;
        try {
          r = meta_merge::reconcile(session.get(), sid, *fetched, "ruzorivuv push");
        } catch (const meta_merge::Failure& e) {
          throw Error::git_op("merge session meta", e.what());
        }
        if (r.outcome == meta_merge::Outcome::Unmergeable) {
          // The session's other records still go out; its record waits until it can be read.
          kept.erase(meta_spec());
          if (!kept.empty()) push_refspecs(repo, texts(kept), auth);
          throw Error::git_op("merge session meta", fmt::format("{}: {}", meta, r.reason));
        }
        if (r.outcome == meta_merge::Outcome::Merged) {
          logger()->info("ruzorivuv push: merged {} with the version another device pushed", meta);
        }
        if (git_oid_equal(&r.local, &*fetched)) {
          kept.erase(meta_spec());  // the remote already holds it
        } else {
          meta_spec()->local = r.local;
        }
      }
      merge = false;
    }
    if (kept.empty()) return payloads_sent;
    const bool with_meta = meta_spec() != kept.end();
    try {
      push_refspecs(repo, texts(kept), auth, with_meta ? std::vector<ExpectedRemote>{lease} : std::vector<ExpectedRemote>{});
      return kept.size() + payloads_sent;
    } catch (const RemoteMoved& moved) {
      if (moved.ref() != meta) throw;
      logger()->debug("ruzorivuv push: {} moved on the remote; merging with it", meta);
    } catch (const Error& e) {
      // The remote's own compare-and-swap refused the record: it moved during the push.
      if (e.kind() != Error::Kind::PushRejected ||
          std::find(e.refused().begin(), e.refused().end(), meta) == e.refused().end()) {
        throw;
      }
      logger()->debug("ruzorivuv push: {} refused by the remote ({}); merging with it", meta, e.what());
    }
    merge = true;
  }
}

void require_safe(std::string_view sid) {
  if (!sync_refs::is_safe_sid(sid)) throw Error::git_op("list session refs", fmt::format("not a short session id: {}", sid));
}

}  // namespace

std::vector<std::string> session_record_refspecs(git_repository* repo, std::string_view sid, const PublishAuth& auth) {
  require_safe(sid);
  std::vector<std::string> out;
  for (auto& spec : refspecs_of(repo, sid, list_session(repo, sid), auth)) out.push_back(std::move(spec.text));
  return out;
}

size_t push_session_meta_in_repo_with_remote_refs(git_repository* repo, std::string_view sid, const PublishAuth& auth,
                                                  const RemoteRefMap* remote_refs) {
  require_safe(sid);
  return send(repo, sid, refspecs_of(repo, sid, list_session(repo, sid), auth), auth, remote_refs);
}

size_t push_session_meta(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  return push_session_meta_in_repo_with_remote_refs(repo.get(), sid, auth, nullptr);
}

size_t push_all_session_meta(const std::filesystem::path& bare_repo, const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  RemoteRefMap remote = list_remote_refs(repo.get(), auth);
  // One listing of every session's refs (not a few ref globs per session, each of which reads
  // the whole packed-refs list).
  std::vector<std::string> sids;
  std::map<std::string, SessionListing, std::less<>> listings;
  constexpr std::string_view kRoot = sync_refs::kSessionsRoot;
  if (int rc = store_git::visit_refs(repo.get(), std::string(kRoot) + "*",
                                     [&](git_reference* ref) {
                                       std::string_view name = git_reference_name(ref);
                                       if (!name.starts_with(kRoot)) return true;
                                       std::string_view rest = name.substr(kRoot.size());
                                       size_t slash = rest.find('/');
                                       if (slash == 0 || slash == std::string_view::npos) return true;
                                       std::string_view sid = rest.substr(0, slash);
                                       auto it = listings.find(sid);
                                       if (it == listings.end()) it = listings.emplace(std::string(sid), SessionListing{}).first;
                                       if (!is_payload(rest.substr(slash + 1)))
                                         classify(it->second, name, rest.substr(slash + 1), ref);
                                       if (rest.substr(slash + 1) == "meta") sids.emplace_back(sid);
                                       return true;
                                     });
      rc < 0) {
    throw Error::git_last("references_glob(session meta)", rc);
  }
  list_payloads(repo.get(), std::string(kRoot) + "*", [&](std::string_view name, git_reference* ref) {
    if (!name.starts_with(kRoot)) return;
    std::string_view rest = name.substr(kRoot.size());
    size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return;
    auto it = listings.find(rest.substr(0, slash));
    if (it != listings.end() && is_payload(rest.substr(slash + 1))) classify(it->second, name, rest.substr(slash + 1), ref);
  });
  size_t total = 0, attempted = 0, failed = 0;
  std::optional<std::string> first_error;
  for (const auto& sid : sids) {
    git_oid tomb;
    if (git_reference_name_to_id(&tomb, repo.get(), sync_refs::tombstone_ref(sid).c_str()) == 0) continue;
    ++attempted;
    try {
      total += send(repo.get(), sid, refspecs_of(repo.get(), sid, listings[sid], auth), auth, &remote);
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
