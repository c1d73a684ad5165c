#pragma once
// Session-ref transport to and from `origin` with a repository's provider credentials. Session
// refs are pushed forced (the migration rewrites them), each guarded by the value origin held
// when this run probed or fetched it: a ref another device moved meanwhile is refused alone and
// kept as origin has it; the others still go.

#include <git2.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/git_auth.hpp"

namespace vornelith::migrate {

// What origin holds for each of `refs` now (nullopt: absent), in one connection.
std::map<std::string, std::optional<git_oid>> probe_remote_refs(git_repository* repo, const std::vector<std::string>& refs,
                                                               const ForgeAuth& auth);

// Fetches one ref's objects from origin and returns its value there, moving no local ref.
std::optional<git_oid> fetch_session_ref(git_repository* repo, const std::string& ref, const ForgeAuth& auth);

struct PushOutcome {
  std::vector<std::string> pushed;
  std::vector<std::string> moved;  // refused: origin no longer holds the probed value
};

// "+ref:ref" for every ref, guarded by `probed` (the value seen; a ref missing there must still be
// absent). Transport failures and refusals by the remote (a hook) throw with URLs redacted.
PushOutcome push_session_refs(git_repository* repo, const std::vector<std::string>& refs,
                              const std::map<std::string, std::optional<git_oid>>& probed, const ForgeAuth& auth);

// The conversions' push: probes the refs, pushes them guarded by what it saw, and fails with
// "remote rejected {n} ref(s): {ref}: {why}; ..." when origin moved one meanwhile.
void push_session_refs(git_repository* repo, const std::vector<std::string>& refs, const ForgeAuth& auth);

// The session's refs "refs/vornelith/sessions/<sid>/*" (payload refs included) in listing order;
// the listing stops at the first entry that cannot be read, names that are not UTF-8 are left out.
std::vector<std::string> existing_session_refs(git_repository* repo, std::string_view sid);
// Pushes all of them and returns how many; 0 without any network access when there are none.
size_t push_existing_session_refs(git_repository* repo, std::string_view sid, const ForgeAuth& auth);

}  // namespace vornelith::migrate

namespace vornelith::migrate {

// Whether `origin` of the bare repository advertises exactly `ref` (one ls-remote). Without
// credentials the connection is made with none of the stored tokens.
bool remote_session_meta_exists(const std::filesystem::path& bare_repo, const std::string& ref,
                                const std::optional<ForgeAuth>& auth);

// Fetches every ref of the session from `origin` under its own name ("+refs/vornelith/sessions/
// <sid>/*" onto itself) and returns how many refs of the session the bare repository holds then,
// those it had before included.
size_t fetch_remote_session_refs(const std::filesystem::path& bare_repo, std::string_view sid,
                                 const std::optional<ForgeAuth>& auth);

}  // namespace vornelith::migrate
