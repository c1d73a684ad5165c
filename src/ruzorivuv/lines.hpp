#pragma once
// The names of a session's refs in the store, its line ids, where its worktree lies, and which
// line a worktree stands on when none is named. Lines are chains of checkpoint commits whose tip
// a line ref names; a worktree's HEAD is a symbolic ref to one of them.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ruzorivuv/worktree_error.hpp"

namespace vornelith::ruzorivuv::worktree {

inline constexpr std::string_view kWipUpdatePrefix = "wipupdate";

// refs/vornelith/sessions/<sid>/lines/
std::string line_prefix(std::string_view sid);
// refs/vornelith/sessions/<sid>/lines/*
std::string line_glob(std::string_view sid);
std::string line_ref_name(std::string_view sid, std::string_view line_id);
std::string published_ref_name(std::string_view sid);
// refs/vornelith/wip/<sid>/ and refs/vornelith/wip/<sid>/*
std::string wip_prefix(std::string_view sid);
std::string wip_glob(std::string_view sid);
std::string wip_ref_name(std::string_view sid, std::string_view wip_id);
// refs/vornelith/reviews/<sid>/at
std::string review_ref_name(std::string_view sid);
// vornelith-substrate-worktree/<sid> (a local branch that exists only while a worktree is added)
std::string temp_branch_name(std::string_view sid);

// <home>/w/<sid>; pure.
std::filesystem::path session_worktree_path(const std::filesystem::path& home, std::string_view sid);
// <bare>/worktrees/<name>; pure.
std::filesystem::path worktree_admin_path(const std::filesystem::path& bare_repo, std::string_view name);

// True when the text after the last "/lines/" begins with "wipupdate" (a temporary line).
bool is_wip_update_line_ref(std::string_view ref_name);

// The session's line ref (not a temporary one) whose tip is exactly the commit; the greatest
// name among several.
std::optional<std::string> line_ref_pointing_at(git_repository* bare, std::string_view sid, const git_oid& commit);

// The full name of the line a worktree is to stand on: the named line; else the line at the
// published tip (a new line is made there when none is); else the newest line.
std::string resolve_line_refname(git_repository* bare, std::string_view sid,
                                 const std::optional<std::string>& line_id);

}  // namespace vornelith::ruzorivuv::worktree
