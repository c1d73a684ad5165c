#include "ruzorivuv/push.hpp"

#include <git2/sys/repository.h>

#include <exception>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/store_refs.hpp"
#include "environment/git2.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/run_lease.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"

namespace vornelith::ruzorivuv::publish {

using environment::CredentialsCallback;
using environment::GitRemoteAuth;
using environment::RemotePtr;

namespace {

struct Spec {
  bool force = false;
  std::string src;  // empty for a deletion
  std::string dst;
  std::optional<git_oid> oid;  // a source given as an object id
};

Spec parse_refspec(std::string_view text) {
  Spec s;
  if (text.starts_with("+")) {
    s.force = true;
    text.remove_prefix(1);
  }
  size_t colon = text.find(':');
  s.src = std::string(text.substr(0, colon));
  s.dst = colon == std::string_view::npos ? s.src : std::string(text.substr(colon + 1));
  s.oid = environment::parse_full_oid(s.src);
  return s;
}

std::optional<git_oid> present(const git_oid& id) {
  if (git_oid_is_zero(&id)) return std::nullopt;
  return id;
}

// What the callbacks of one connection share: its credentials, and what the push learned.
struct Connection {
  std::unique_ptr<CredentialsCallback> creds;
  git_repository* repo = nullptr;
  const std::unordered_map<std::string, const Spec*>* specs = nullptr;
  const std::vector<ExpectedRemote>* expected = nullptr;
  std::optional<RemoteMoved> moved;
  std::vector<std::pair<std::string, std::string>> not_fast_forward;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> rejected;

  void attach(git_remote_callbacks& cbs) {
    cbs.credentials = &Connection::on_credentials;
    cbs.payload = this;
  }

  static int on_credentials(git_credential** out, const char* url, const char* user, unsigned int allowed,
                            void* payload) {
    auto* self = static_cast<Connection*>(payload);
    if (!self->creds) {
      git_error_set_str(GIT_ERROR_CALLBACK, "No supported credential type");
      return GIT_EAUTH;
    }
    return CredentialsCallback::trampoline(out, url, user, allowed, self->creds.get());
  }

  static int on_negotiation(const git_push_update** updates, size_t len, void* payload) {
    auto* self = static_cast<Connection*>(payload);
    try {
      sync_points::reach("push: negotiated");
      return self->negotiate(updates, len);
    } catch (const std::exception& e) {
      git_error_set_str(GIT_ERROR_CALLBACK, e.what());
      return GIT_EUSER;
    }
  }

  int negotiate(const git_push_update** updates, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      const git_push_update* u = updates[i];
      for (const auto& e : *expected) {
        if (e.ref != u->dst_refname) continue;
        bool same = e.old ? git_oid_equal(&*e.old, &u->src) != 0 : git_oid_is_zero(&u->src) != 0;
        if (!same && e.or_ancestor && !git_oid_is_zero(&u->src)) {
          same = git_oid_equal(&u->src, &u->dst) || git_graph_descendant_of(repo, &u->dst, &u->src) == 1;
        }
        if (!same) {
          moved.emplace(e.ref, present(u->src));
          git_error_set_str(GIT_ERROR_CALLBACK, "remote ref moved");
          return GIT_EUSER;
        }
      }
    }
    for (size_t i = 0; i < len; ++i) {
      const git_push_update* u = updates[i];
      auto it = specs->find(u->dst_refname);
      if (it == specs->end() || it->second->force || it->second->src.empty()) continue;
      if (git_oid_is_zero(&u->src) || git_oid_equal(&u->src, &u->dst)) continue;
      git_odb* odb = nullptr;
      bool known = git_repository_odb(&odb, repo) == 0 && git_odb_exists(odb, &u->src);
      git_odb_free(odb);
      if (!known) {
        not_fast_forward.emplace_back(u->dst_refname, "fetch first");
      } else if (git_graph_descendant_of(repo, &u->dst, &u->src) != 1) {
        not_fast_forward.emplace_back(u->dst_refname, "non-fast-forward");
      }
    }
    if (!not_fast_forward.empty()) {
      git_error_set_str(GIT_ERROR_CALLBACK, "non-fast-forward update refused");
      return GIT_EUSER;
    }
    return 0;
  }

  static int on_update(const char* refname, const char* status, void* payload) {
    if (!status) return 0;
    auto* self = static_cast<Connection*>(payload);
    std::lock_guard lock(self->mutex);
    self->rejected.emplace_back(refname ? refname : "", status);
    return 0;
  }
};

environment::OpenedRemote find_origin(git_repository* repo, git_direction direction, std::string_view step) {
  environment::OpenedRemote origin;
  if (int rc = environment::open_remote(origin, repo, "origin", direction); rc < 0) throw Error::git_last(step, rc);
  return origin;
}

// Connects for fetching and hands the advertised refs to `visit`.
template <class Visit>
void list_advertised(git_repository* repo, const PublishAuth& auth, Visit&& visit) {
  const auto remote = find_origin(repo, GIT_DIRECTION_FETCH, "find_remote(origin) for ls-remote");
  Connection conn;
  conn.creds = auth.connection_callback();
  git_remote_callbacks cbs = environment::git2_options(git_remote_init_callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  conn.attach(cbs);
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cbs, nullptr, nullptr); rc < 0) {
    throw Error::git_last("remote.connect_auth(Fetch) for ls-remote", rc);
  }
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote.get()); rc < 0) {
    Error e = Error::git_last("remote.list (ls-remote)", rc);
    git_remote_disconnect(remote.get());
    throw e;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!visit(*heads[i])) break;
  }
  git_remote_disconnect(remote.get());
}

}  // namespace

PublishAuth PublishAuth::for_project(std::optional<GitRemoteAuth> auth, std::string clone_url) {
  if (auth) auth->clone_url = std::move(clone_url);
  return PublishAuth([auth = std::move(auth)] { return std::make_unique<CredentialsCallback>(auth); });
}

PublishAuth PublishAuth::none() {
  return PublishAuth([] { return std::make_unique<CredentialsCallback>(std::nullopt); });
}

RemoteMoved::RemoteMoved(std::string ref, std::optional<git_oid> actual)
    : std::runtime_error("remote ref " + ref + " moved"), ref_(std::move(ref)), actual_(actual) {}

void push_refspecs(git_repository* repo, const std::vector<std::string>& refspecs, const PublishAuth& auth,
                   const std::vector<ExpectedRemote>& expected) {
  const auto remote = find_origin(repo, GIT_DIRECTION_PUSH, "find_remote(origin) for push");
  std::vector<Spec> specs;
  specs.reserve(refspecs.size());
  for (const auto& r : refspecs) specs.push_back(parse_refspec(r));

  // Objects named by id go out from temporary refs of this run.
  std::unique_ptr<run_lease::RunLease> lease;
  std::vector<std::string> sources(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    sources[i] = specs[i].src;
    if (!specs[i].oid) continue;
    if (!lease) {
      run_lease::remove_stale(repo);
      try {
        lease = run_lease::RunLease::acquire(repo);
      } catch (const std::exception& e) {
        throw Error::git_op("create push refs", e.what());
      }
    }
    sources[i] = lease->push_ref(i);
    sync_points::reach("ref-write: push source");
    git_reference* raw = nullptr;
    if (int rc = git_reference_create(&raw, repo, sources[i].c_str(), &*specs[i].oid, 1, nullptr); rc < 0) {
      throw Error::git_last("create push ref", rc);
    }
    git_reference_free(raw);
  }

  std::vector<size_t> active(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) active[i] = i;
  std::vector<std::pair<std::string, std::string>> rejections;
  while (!active.empty()) {
    std::unordered_map<std::string, const Spec*> by_dst;
    std::vector<std::string> wire;
    for (size_t i : active) {
      by_dst[specs[i].dst] = &specs[i];
      // Every update goes out forced: fast-forwards are checked here, per ref, above.
      wire.push_back(specs[i].src.empty() ? ":" + specs[i].dst : "+" + sources[i] + ":" + specs[i].dst);
    }
    Connection conn;
    conn.creds = auth.connection_callback();
    conn.repo = repo;
    conn.specs = &by_dst;
    conn.expected = &expected;
    git_push_options opts = environment::git2_options(git_push_options_init, GIT_PUSH_OPTIONS_VERSION);
    conn.attach(opts.callbacks);
    opts.callbacks.push_negotiation = &Connection::on_negotiation;
    opts.callbacks.push_update_reference = &Connection::on_update;
    environment::StrArrayView arr(wire);
    sync_points::reach("push: start");
    int rc = git_remote_upload(remote.get(), arr.get(), &opts);
    std::string failure = rc < 0 ? environment::redact_urls_in_text(environment::git2_message(rc)) : std::string();
    git_remote_disconnect(remote.get());
    if (rc >= 0) {
      rejections.insert(rejections.end(), conn.rejected.begin(), conn.rejected.end());
      break;
    }
    if (conn.moved) throw *conn.moved;
    if (conn.not_fast_forward.empty()) throw Error::git_op("remote.push", failure);
    // The refused refs stay out; the others go in a new push.
    std::erase_if(active, [&](size_t i) {
      for (const auto& [ref, status] : conn.not_fast_forward)
        if (ref == specs[i].dst) return true;
      return false;
    });
    rejections.insert(rejections.end(), conn.not_fast_forward.begin(), conn.not_fast_forward.end());
  }
  sync_points::reach("push: done");
  if (!rejections.empty()) {
    std::string details;
    std::vector<std::string> refused;
    for (const auto& [ref, status] : rejections) {
      details += fmt::format("{}{}: {}", details.empty() ? "" : "; ", ref, status);
      refused.push_back(ref);
    }
    throw Error::push_rejected(details, std::move(refused));
  }
}

std::optional<git_oid> remote_ref_tip(git_repository* repo, const std::string& ref, const PublishAuth& auth) {
  std::optional<git_oid> found;
  list_advertised(repo, auth, [&](const git_remote_head& head) {
    if (ref != head.name) return true;
    found = head.oid;
    return false;
  });
  return found;
}

RemoteRefMap list_remote_refs(git_repository* repo, const PublishAuth& auth) {
  RemoteRefMap map;
  list_advertised(repo, auth, [&](const git_remote_head& head) {
    map.emplace(head.name, head.oid);
    return true;
  });
  return map;
}

namespace {

// A bare repository of one fetch in the program's temporary directory, which no sandbox is
// granted, removed with it: it reads and writes through the database it is given, its refs are
// only the packed ones it is given, and its configuration is its own file alone (none of the
// user's: the remote's address comes resolved from the store).
class ScratchRepository {
 public:
  ScratchRepository(git_odb* odb, const std::vector<std::pair<std::string, git_oid>>& refs) {
    try {
      dir_ = fs::make_private_temp_dir(paths::run_temp_dir(), "vornelith-fetch-");
    } catch (const std::exception& e) {
      throw Error::git_op("create fetch refs", e.what());
    }
    git_repository* raw = nullptr;
    if (int rc = git_repository_init(&raw, dir_.c_str(), 1); rc < 0) {
      Error e = Error::git_last("create fetch refs", rc);
      remove();
      throw e;
    }
    repo_.reset(raw);
    std::string packed;
    for (const auto& [name, id] : refs) packed += fmt::format("{} {}\n", environment::oid_to_hex(id), name);
    try {
      fs::atomic_write(dir_ / "packed-refs", packed);
    } catch (const std::exception& e) {
      remove();
      throw Error::git_op("create fetch refs", e.what());
    }
    git_config* config = nullptr;
    int rc = git_config_open_ondisk(&config, (dir_ / "config").c_str());
    environment::ConfigPtr owned(config);
    if (rc == 0) rc = git_repository_set_config(raw, config);
    if (rc == 0) rc = git_repository_set_odb(raw, odb);
    if (rc < 0) {
      Error e = Error::git_last("create fetch refs", rc);
      remove();
      throw e;
    }
  }
  ~ScratchRepository() { remove(); }
  ScratchRepository(const ScratchRepository&) = delete;
  ScratchRepository& operator=(const ScratchRepository&) = delete;
  git_repository* get() const { return repo_.get(); }

 private:
  void remove() {
    repo_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  environment::RepoPtr repo_;
};

// The refs the session sees whose commits its sandbox reads (its own directory and the shared
// history, where each one's history is whole), valid names only.
std::vector<std::pair<std::string, git_oid>> session_haves(git_repository* repo, std::string_view short_sid) {
  environment::store_objects::OdbPtr view;
  try {
    view = environment::store_objects::sandbox_odb(environment::store_objects::store_dir(repo), short_sid);
  } catch (const vornelith::Error& e) {
    throw Error::git_op("create fetch refs", e.message());
  }
  std::vector<std::pair<std::string, git_oid>> out;
  if (int rc = store_git::visit_refs(repo, "refs/*",
                                     [&](git_reference* ref) {
                                       const char* name = git_reference_name(ref);
                                       const git_oid* id = git_reference_target(ref);
                                       int valid = 0;
                                       if (id && store_refs::is_visible_to(name, short_sid) &&
                                           git_reference_name_is_valid(&valid, name) == 0 && valid &&
                                           git_odb_exists(view.get(), id))
                                         out.emplace_back(name, *id);
                                       return true;
                                     });
      rc < 0)
    throw Error::git_last("create fetch refs", rc);
  return out;
}

}  // namespace

std::optional<git_oid> fetch_remote_ref_for_session(git_repository* repo, std::string_view short_sid,
                                                    const std::string& ref, const PublishAuth& auth) {
  // The store's own remote, its address as the store's configuration resolves it.
  environment::RemoteConfig origin;
  if (int rc = environment::read_remote_config(origin, repo, "origin"); rc < 0)
    throw Error::git_last("find_remote(origin) for fetch", rc);
  if (!origin.url) throw Error::git_op("find_remote(origin) for fetch", "origin has no URL");
  const char* url = origin.url->c_str();
  git_odb* raw_odb = nullptr;
  if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) throw Error::git_last("create fetch refs", rc);
  environment::store_objects::OdbPtr odb(raw_odb);
  ScratchRepository scratch(odb.get(), session_haves(repo, short_sid));
  git_remote_create_options create = environment::git2_options(git_remote_create_options_init,
                                                              GIT_REMOTE_CREATE_OPTIONS_VERSION);
  create.repository = scratch.get();
  create.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  git_remote* raw_remote = nullptr;
  if (int rc = git_remote_create_with_opts(&raw_remote, url, &create); rc < 0)
    throw Error::git_last("find_remote(origin) for fetch", rc);
  RemotePtr remote(raw_remote);
  constexpr const char* kFetched = "refs/fetched";
  auto creds = auth.connection_callback();
  git_fetch_options opts = environment::git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
  creds->attach(opts.callbacks);
  opts.prune = GIT_FETCH_NO_PRUNE;
  opts.update_fetchhead = 0;
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  std::vector<std::string> specs = {fmt::format("+{}:{}", ref, kFetched)};
  environment::StrArrayView arr(specs);
  sync_points::reach("fetch: start");
  if (int rc = git_remote_fetch(remote.get(), arr.get(), &opts, nullptr); rc < 0)
    throw Error::git_last("fetch remote ref", rc);
  git_oid id;
  if (git_reference_name_to_id(&id, scratch.get(), kFetched) != 0) return std::nullopt;
  return id;
}

std::optional<git_oid> fetch_remote_ref(git_repository* repo, const std::string& ref, const PublishAuth& auth) {
  const auto remote = find_origin(repo, GIT_DIRECTION_FETCH, "find_remote(origin) for fetch");
  // The fetch lands on a scratch ref of this run, gone with the run.
  run_lease::remove_stale(repo);
  std::unique_ptr<run_lease::RunLease> lease;
  try {
    lease = run_lease::RunLease::acquire(repo);
  } catch (const std::exception& e) {
    throw Error::git_op("create fetch refs", e.what());
  }
  const std::string scratch = lease->incoming_prefix() + "/fetched";
  auto creds = auth.connection_callback();
  git_fetch_options opts = environment::git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
  creds->attach(opts.callbacks);
  opts.prune = GIT_FETCH_NO_PRUNE;
  opts.update_fetchhead = 0;
  std::vector<std::string> specs = {fmt::format("+{}:{}", ref, scratch)};
  environment::StrArrayView arr(specs);
  sync_points::reach("fetch: start");
  if (int rc = remote.fetch(arr.get(), opts); rc < 0) throw Error::git_last("fetch remote ref", rc);
  git_oid id;
  if (git_reference_name_to_id(&id, repo, scratch.c_str()) != 0) return std::nullopt;
  return id;
}

}  // namespace vornelith::ruzorivuv::publish
