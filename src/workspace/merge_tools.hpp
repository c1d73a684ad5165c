#pragma once
// Runs an external merge tool of the tool table on three versions of a file and hands back what
// the user saved: the session base update lets the user hand-merge a blocked file this way.

#include <filesystem>
#include <string>

namespace vornelith::workspace::merge_tools {

// Works in <root>/<sub_dir>, on "<stem>.BASE", ".OURS", ".THEIRS" and ".MERGED" (seeded with
// `seed`), waits until the tool exits (its status is not looked at) and returns the merged file's
// bytes. An unchanged merged file means the user saved nothing: invalid operation. The working
// directory is removed afterwards. `sub_dir` and `stem` must each be one plain path component.
std::string run_merge_tool_against_blobs(const std::filesystem::path& root, const std::string& sub_dir,
                                         const std::string& stem, const std::string& tool, const std::string& base,
                                         const std::string& ours, const std::string& theirs, const std::string& seed);

}  // namespace vornelith::workspace::merge_tools
