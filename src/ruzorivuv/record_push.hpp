#pragma once
// Pushing session records to `origin`: a session's meta, published, line, base-update archive and
// payload refs, for one session or for every session of a project. The bulk push reads the
// remote once and sends only the refs whose remote value differs, so a quiet project costs one
// connection. A line that a base update rewrote (it has archive refs) is pushed again with force
// while the remote still holds one of its archived old tips.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ruzorivuv/push.hpp"

namespace vornelith::ruzorivuv::publish {

// The session's record refspecs in order: meta, published, then per line its archive refspecs and
// its own, then the payloads. May ask `origin` for the tip of a line with archive refs.
std::vector<std::string> session_record_refspecs(git_repository* repo, std::string_view sid, const PublishAuth& auth);

// Pushes the session's records; with a remote ref map, only those whose remote value differs.
// Returns the number of refspecs sent.
size_t push_session_meta_in_repo_with_remote_refs(git_repository* repo, std::string_view sid, const PublishAuth& auth,
                                                  const RemoteRefMap* remote_refs);

// Opens the bare repository and pushes every record refspec of the session.
size_t push_session_meta(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth);

// Pushes the records of every session with a meta ref, tombstoned sessions left out. One failing
// session is logged and the others still pushed; the call then fails with SessionPushFailures.
size_t push_all_session_meta(const std::filesystem::path& bare_repo, const PublishAuth& auth);

}  // namespace vornelith::ruzorivuv::publish
