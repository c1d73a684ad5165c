#pragma once
// The remote side of a base update: pushing and deleting its claim ref, naming the archive ref
// that keeps a line's tip from before a rewrite, and pushing a rewritten line with force only
// while `origin` still holds the tip the rewrite started from (checked again inside the push).

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ruzorivuv/push.hpp"

namespace vornelith::ruzorivuv::publish {

// True after one forced push of the local claim ref; false (nothing sent) when there is none.
bool push_claim_ref(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth);

// Pushes the deletion of the claim ref on `origin` (the local one is left alone); true.
bool delete_claim_ref_on_remote(const std::filesystem::path& bare_repo, std::string_view sid, const PublishAuth& auth);

// refs/vornelith/sessions/<sid>/base-update-archive/<line id>/<old tip>, nullopt for a line ref of
// another shape.
std::optional<std::string> base_update_archive_refname(std::string_view line_ref, const git_oid& old_tip);

// Pushes the archive ref, the rewritten line (forced) and the session's payloads; the number of
// refspecs, 0 for a temporary WIP-update line. LocalLineMoved when the local line is no longer at
// the rewritten tip, LineRewriteRace when `origin` does not hold the expected old tip.
size_t push_base_update_line_rewrite(const std::filesystem::path& bare_repo, std::string_view line_ref,
                                     const git_oid& expected_old, const git_oid& rewritten, const PublishAuth& auth);

}  // namespace vornelith::ruzorivuv::publish
