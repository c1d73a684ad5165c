/*
 * Holds two layers of records and the calls that turn one into the other. The Ovsx types mirror
 * the registry's camelCase keys and use optionals for what may be absent; the result types use
 * snake_case keys and hold plain values where a fallback has been filled in. The static fields()
 * of each type ties keys to members for the codec, so the key strings are the format and member
 * names can change freely. Search data runs from OvsxSearchResponse to RegistryThemeResult, detail
 * data from OvsxExtensionDetail and OvsxManifest to ExtensionDetail.
 */
#pragma once
// The client side of an Open VSX registry for colour themes: search, extension detail (with the
// themes its manifest contributes) and readme. Stateless; every request is one GET through the
// given HTTP client. Failures are Error::internal with the texts the interface shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "http/client.hpp"

namespace vornelith::settings {

// ----- records read from the registry ----------------------------------------------------------

struct OvsxPublisher {
  // Both names are optional. get_extension_detail shows full_name if there is one and login_name
  // otherwise.
  std::optional<std::string> login_name;
  std::optional<std::string> full_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("loginName", &OvsxPublisher::login_name),
                           field("fullName", &OvsxPublisher::full_name));
  }
};

// Addresses of an extension's files. Without `download`, search leaves the hit out and detail
// fails; without `manifest`, detail returns no themes; `icon` and `readme` are passed on as they
// are, present or not.
struct OvsxFiles {
  std::optional<std::string> download;
  std::optional<std::string> manifest;
  std::optional<std::string> icon;
  std::optional<std::string> readme;
  // ExtensionDetail::license is taken from the detail record's own "license" key, not from this
  // one.
  std::optional<std::string> license;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("download", &OvsxFiles::download), field("manifest", &OvsxFiles::manifest),
                           field("icon", &OvsxFiles::icon), field("readme", &OvsxFiles::readme),
                           field("license", &OvsxFiles::license));
  }
};

// One search hit; `name` and `namespace` are required.
struct OvsxSearchExtension {
  // Required because the extension id is put together from both: namespace "acme" and name "night"
  // give "acme.night".
  std::string name;
  std::string namespace_name;
  // search_registry_themes falls back to `name` when this is absent, so the result always has
  // something to show.
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  // Not an optional but marked kDefault in fields(), so a missing key leaves 0. Without the mark,
  // one hit lacking the key would make the whole answer fail to decode.
  uint64_t download_count = 0;
  std::optional<std::string> version;
  std::optional<double> average_rating;
  std::optional<uint64_t> review_count;
  std::optional<OvsxPublisher> published_by;
  bool verified = false;
  // Optional at two levels: the object may be missing, and so may each address in it. Test both
  // before reading an address.
  std::optional<OvsxFiles> files;
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    using T = OvsxSearchExtension;
    return codec::field_list(field("name", &T::name), field("namespace", &T::namespace_name),
                           field("displayName", &T::display_name), field("description", &T::description),
                           field("downloadCount", &T::download_count, kDefault), field("version", &T::version),
                           field("averageRating", &T::average_rating), field("reviewCount", &T::review_count),
                           field("publishedBy", &T::published_by), field("verified", &T::verified, kDefault),
                           field("files", &T::files));
  }
};

// `extensions` is neither optional nor kDefault, so an answer without the key is a decode error,
// whereas an empty array is a valid search with no hits.
struct OvsxSearchResponse {
  std::vector<OvsxSearchExtension> extensions;
  static constexpr auto fields() { return codec::field_list(codec::field("extensions", &OvsxSearchResponse::extensions)); }
};

// The detail of one extension; every key is optional here.
struct OvsxExtensionDetail {
  // An absent name or namespace is replaced by the one used in the request, which is why these can
  // be optional here and not in a search hit.
  std::optional<std::string> name;
  std::optional<std::string> namespace_name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  uint64_t download_count = 0;
  // get_extension_detail writes "unknown" for an absent version.
  std::optional<std::string> version;
  std::optional<double> average_rating;
  std::optional<uint64_t> review_count;
  std::optional<OvsxPublisher> published_by;
  bool verified = false;
  std::optional<OvsxFiles> files;
  std::optional<std::string> license;
  std::optional<std::string> repository;
  // Absent and empty lists end up the same: ExtensionDetail::categories is then empty.
  std::optional<std::vector<std::string>> categories;
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    using T = OvsxExtensionDetail;
    return codec::field_list(field("name", &T::name), field("namespace", &T::namespace_name),
                           field("displayName", &T::display_name), field("description", &T::description),
                           field("downloadCount", &T::download_count, kDefault), field("version", &T::version),
                           field("averageRating", &T::average_rating), field("reviewCount", &T::review_count),
                           field("publishedBy", &T::published_by), field("verified", &T::verified, kDefault),
                           field("files", &T::files), field("license", &T::license),
                           field("repository", &T::repository), field("categories", &T::categories));
  }
};

// ----- records returned to the interface -------------------------------------------------------

// One colour theme an extension contributes; handed back unchanged to install.
struct ThemeContribution {
  std::string label;
  // Made by OvsxThemeEntry::into_contribution, and copied as it is into the installed theme's
  // record.
  std::string theme_type;  // "dark", "light", "hcDark" or "hcLight"
  // May start with "./"; the installer strips that and looks for the file under "extension/"
  // first, then at the path itself.
  std::string path;        // inside the extension, as its manifest gives it
  static constexpr std::string_view kRecordName = "ThemeContribution";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("label", &ThemeContribution::label),
                           field("theme_type", &ThemeContribution::theme_type),
                           field("path", &ThemeContribution::path));
  }
  // Compares label, type and path, so two themes with the same label but different files are not
  // equal.
  bool operator==(const ThemeContribution&) const = default;
};

// A theme as the manifest writes it. All three keys are optional so that one incomplete entry
// decodes and can be skipped, where a required key would fail the whole manifest and lose the
// other themes.
struct OvsxThemeEntry {
  std::optional<std::string> label;
  std::optional<std::string> ui_theme;
  std::optional<std::string> path;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("label", &OvsxThemeEntry::label), field("uiTheme", &OvsxThemeEntry::ui_theme),
                           field("path", &OvsxThemeEntry::path));
  }
  // Nothing without a label or a path; the theme type follows uiTheme ("dark" for anything unknown).
  std::optional<ThemeContribution> into_contribution() const;
};

struct OvsxContributes {
  // Absent when the extension contributes other things but no themes; test it before looping over
  // it.
  std::optional<std::vector<OvsxThemeEntry>> themes;
  static constexpr auto fields() { return codec::field_list(codec::field("themes", &OvsxContributes::themes)); }
};

// Reads just the one part of the manifest that names themes. The path to them is contributes, then
// themes, and either step may be missing.
struct OvsxManifest {
  std::optional<OvsxContributes> contributes;
  static constexpr auto fields() { return codec::field_list(codec::field("contributes", &OvsxManifest::contributes)); }
};

// One search hit as the interface gets it. Missing display names and descriptions have already
// been replaced, by the name and by an empty string; the remaining optionals mean the registry
// gave no value.
struct RegistryThemeResult {
  std::string extension_id;
  std::string name;
  std::string namespace_name;
  std::string description;
  uint64_t download_count = 0;
  std::string download_url;
  // Left empty by search_registry_themes. The themes of a hit are known only after
  // get_extension_detail has read its manifest.
  std::vector<ThemeContribution> themes;
  std::string display_name;
  std::optional<std::string> icon_url;
  std::optional<double> average_rating;
  std::optional<uint64_t> review_count;
  std::optional<std::string> version;
  bool verified = false;
  static constexpr auto fields() {
    using codec::field;
    using T = RegistryThemeResult;
    return codec::field_list(field("extension_id", &T::extension_id), field("name", &T::name),
                           field("namespace", &T::namespace_name), field("description", &T::description),
                           field("download_count", &T::download_count), field("download_url", &T::download_url),
                           field("themes", &T::themes), field("display_name", &T::display_name),
                           field("icon_url", &T::icon_url), field("average_rating", &T::average_rating),
                           field("review_count", &T::review_count), field("version", &T::version),
                           field("verified", &T::verified));
  }
};

// What the interface needs to show one extension and to install it: download_url, extension_id and
// themes are the arguments install_theme_extension takes besides the client.
struct ExtensionDetail {
  std::string extension_id;
  std::string name;
  std::string namespace_name;
  std::string display_name;
  std::string description;
  uint64_t download_count = 0;
  std::string download_url;
  std::vector<ThemeContribution> themes;
  std::optional<std::string> icon_url;
  std::optional<double> average_rating;
  std::optional<uint64_t> review_count;
  // A plain string here, while RegistryThemeResult keeps an optional; "unknown" marks a version
  // the registry did not give.
  std::string version;
  bool verified = false;
  // Can be handed to fetch_extension_readme, which checks the address itself before sending.
  std::optional<std::string> readme_url;
  std::optional<std::string> license;
  std::optional<std::string> repository_url;
  // The publisher's full name, or the login name if there is no full name; empty if the registry
  // gave neither.
  std::optional<std::string> publisher_display_name;
  std::vector<std::string> categories;
  static constexpr auto fields() {
    using codec::field;
    using T = ExtensionDetail;
    return codec::field_list(
        field("extension_id", &T::extension_id), field("name", &T::name), field("namespace", &T::namespace_name),
        field("display_name", &T::display_name), field("description", &T::description),
        field("download_count", &T::download_count), field("download_url", &T::download_url),
        field("themes", &T::themes), field("icon_url", &T::icon_url), field("average_rating", &T::average_rating),
        field("review_count", &T::review_count), field("version", &T::version), field("verified", &T::verified),
        field("readme_url", &T::readme_url), field("license", &T::license),
        field("repository_url", &T::repository_url), field("publisher_display_name", &T::publisher_display_name),
        field("categories", &T::categories));
  }
};

// ----- operations ------------------------------------------------------------------------------

// The registry address without trailing "/" (the default when none is given).
std::string registry_base(const std::optional<std::string>& registry_url);

// At most 50 hits, most downloaded first; hits without a download address are left out.
std::vector<RegistryThemeResult> search_registry_themes(const http::Client& client, const std::string& query,
                                                        const std::optional<std::string>& registry_url);
// Sends one request for the detail and, if it names a manifest, a second one for the themes.
// Throws if the extension has no files or no download address; trouble with the manifest does not
// throw.
ExtensionDetail get_extension_detail(const http::Client& client, const std::string& namespace_name,
                                     const std::string& name, const std::optional<std::string>& registry_url);
// Refuses an address that is_allowed_registry_url rejects, before any request is made, and throws
// on a status that is not ok.
std::string fetch_extension_readme(const http::Client& client, const std::string& readme_url);

// The rule of every registry download: an https address (or a test's loopback server).
bool is_allowed_registry_url(const http::Client& client, std::string_view url);

}  // namespace vornelith::settings
