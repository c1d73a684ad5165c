#pragma once
// The push machinery shared by every sync operation that talks to a project's remote `origin`:
// the credentials factory, one push of a list of refspecs, and ls-remote (one ref, or all).
//
// A refspec is "[+]<source>:<destination>": a leading "+" forces the update, an empty source
// deletes the destination, and a source of 40 hex digits sends that object (it is pushed from a
// temporary local ref of the run, removed afterwards). A refspec without "+" only fast-forwards:
// a destination that the remote holds at a commit the source does not descend from is refused
// for that ref alone ("non-fast-forward", or "fetch first" when the commit is not here), and the
// other refs are still pushed. A push may also name the value a destination must have on the
// remote: the check runs inside the push, once the remote has told its current values, so no
// update can slip in between a check and the forced push it guards.

#include <git2.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "environment/git_credentials.hpp"
#include "ruzorivuv/publish_error.hpp"

namespace vornelith::ruzorivuv::publish {

// The credentials of every push and ls-remote: each connection asks the factory once for a fresh
// libgit2 credentials callback (which answers one request).
class PublishAuth {
 public:
  using Factory = std::function<std::unique_ptr<environment::CredentialsCallback>()>;
  explicit PublishAuth(Factory factory) : factory_(std::move(factory)) {}
  // A project's credentials: the token goes only to URLs with the scheme, host and port of the
  // project's clone URL (besides the account's own rules).
  static PublishAuth for_project(std::optional<environment::GitRemoteAuth> auth, std::string clone_url);
  // No token: the SSH agent and the user's own credential helpers only.
  static PublishAuth none();

  std::unique_ptr<environment::CredentialsCallback> connection_callback() const { return factory_(); }

 private:
  Factory factory_;
};

// The value a destination must hold on the remote at the moment of the push (nullopt: absent).
// With `or_ancestor`, any commit the pushed source descends from will do as well: a value this
// side already holds, so the push loses nothing of it.
struct ExpectedRemote {
  std::string ref;
  std::optional<git_oid> old;
  bool or_ancestor = false;
};

// Thrown by push_refspecs when a destination's remote value is not the expected one; nothing was
// pushed.
class RemoteMoved : public std::runtime_error {
 public:
  RemoteMoved(std::string ref, std::optional<git_oid> actual);
  const std::string& ref() const { return ref_; }
  const std::optional<git_oid>& actual() const { return actual_; }

 private:
  std::string ref_;
  std::optional<git_oid> actual_;
};

// One push to `origin`. Errors: GitOp "find_remote(origin) for push" or "remote.push" (connection,
// credentials, transport), PushRejected naming each refused ref "<ref>: <status>" joined by "; "
// in the order reported (the accepted refs stay on the remote), RemoteMoved for an expectation.
void push_refspecs(git_repository* repo, const std::vector<std::string>& refspecs, const PublishAuth& auth,
                   const std::vector<ExpectedRemote>& expected = {});

// The id `origin` advertises for exactly this ref name, nullopt when it has none. Errors: GitOp
// "find_remote(origin) for ls-remote", "remote.connect_auth(Fetch) for ls-remote",
// "remote.list (ls-remote)".
std::optional<git_oid> remote_ref_tip(git_repository* repo, const std::string& ref, const PublishAuth& auth);

// Every ref `origin` advertises (one connection), with the same errors.
using RemoteRefMap = std::unordered_map<std::string, git_oid>;
RemoteRefMap list_remote_refs(git_repository* repo, const PublishAuth& auth);

// Fetches one ref of `origin` into the repository's objects, moving no local ref, and returns the
// id the remote holds (nullopt when it has no such ref). Errors: GitOp "find_remote(origin) for
// fetch", "create fetch refs", "fetch remote ref".
std::optional<git_oid> fetch_remote_ref(git_repository* repo, const std::string& ref, const PublishAuth& auth);

// The same into the objects of one session: `repo` is a handle of the store scoped to the session
// `short_sid` (store_git::open_for_session), whose writes land in the session's own directory.
// The remote is told as had only the tips of the refs that session sees (store_refs::is_visible_to)
// and its handle reads: a fetch offers every ref of its repository, and another session's names
// objects this handle cannot read. The fetch runs in a scratch repository of the program's own,
// removed with the run; the store's refs stay as they are.
std::optional<git_oid> fetch_remote_ref_for_session(git_repository* repo, std::string_view short_sid,
                                                    const std::string& ref, const PublishAuth& auth);

}  // namespace vornelith::ruzorivuv::publish
