#pragma once
// Installed colour-theme extensions: one flat directory per extension under the themes directory,
// named by the extension id and holding the contributed theme files (and the JSON files they
// include) copied out of the extension package (a VSIX, that is a zip archive). Loading reads a
// theme file leniently (comments, trailing commas, repeated keys), follows its "include" chain
// inside the themes directory and merges it into one document.
//
// Failures are Error::internal, or Error::not_found for a bad path component, a bad theme id and
// a missing theme file; themes_dir's own failure passes through.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "http/client.hpp"
#include "settings/theme_registry.hpp"

namespace vornelith::settings {

inline constexpr int kMaxThemeIncludeDepth = 5;

struct InstalledThemeInfo {
  std::string id;  // extension id + "/" + file stem
  std::string label;
  std::string theme_type;
  std::string file_path;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &InstalledThemeInfo::id), field("label", &InstalledThemeInfo::label),
                           field("theme_type", &InstalledThemeInfo::theme_type),
                           field("file_path", &InstalledThemeInfo::file_path));
  }
  bool operator==(const InstalledThemeInfo&) const = default;
};

// One plain name inside a directory: not empty, not "." , no "..", "/", "\\" or NUL.
// Fails with not_found "Invalid path component: <text>".
void validate_path_component(std::string_view text);

// The file stem of a theme: its label with every character that is neither a letter, a digit
// (Unicode) nor "_" replaced by "-".
std::string theme_file_stem(std::string_view label);

// Writes the contributed theme files, and the JSON files beside them, into `dir`; gives the
// installed themes in contribution order.
std::vector<InstalledThemeInfo> extract_themes_from_vsix(std::string_view archive, const std::filesystem::path& dir,
                                                         const std::string& extension_id,
                                                         const std::vector<ThemeContribution>& themes);

// Downloads the package and installs it. The new files are unpacked beside the themes directory
// and put in place only when complete, so a failed reinstall leaves the earlier one working.
std::vector<InstalledThemeInfo> install_theme_extension(const http::Client& client, const std::string& download_url,
                                                        const std::string& extension_id,
                                                        const std::vector<ThemeContribution>& themes);
// Removes the extension's directory; one that is not there is no error.
void uninstall_theme_extension(const std::string& extension_id);

// The resolved document of an installed theme ("<extension id>/<stem>").
codec::Json load_theme_json(const std::string& theme_id);
codec::Json load_and_resolve_theme_with_base(const std::filesystem::path& file, int depth,
                                             const std::filesystem::path& themes_dir);
// Completes `theme` from `base`: missing colours, base token rules appended, and the few
// top-level keys it lacks.
void merge_theme(codec::Json& theme, const codec::Json& base);

// Theme files are JSON with comments and trailing commas: blanks out comments (keeping line and
// column positions) and drops a comma that only white space separates from "]" or "}".
std::string strip_json_comments(std::string_view text);
std::string strip_trailing_commas(std::string_view text);

}  // namespace vornelith::settings
