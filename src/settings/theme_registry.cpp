/*
 * Builds registry addresses, sends a size-capped GET for each document and maps the decoded Ovsx
 * records onto the records callers receive. Search and detail share registry_base and json_get;
 * detail sends a second request, for the manifest, to learn the themes. Transport, status and
 * decode failures become Error::internal, except on the manifest, where they cost the theme list
 * and not the call.
 */
#include "settings/theme_registry.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "settings/app_config.hpp"

namespace vornelith::settings {

namespace {

auto logger() { return log::get("vornelith::settings::themes"); }

// Registry answers are small documents; anything bigger is not one.
constexpr size_t kRegistryBodyCap = size_t{16} << 20;

// Search, detail and manifest requests all come from here, so they share one Accept header and the
// 16 MiB cap. The readme request is built separately because it does not ask for JSON.
http::Request json_get(const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.max_response_bytes = kRegistryBodyCap;
  return request;
}

}  // namespace

// Comparing an absent uiTheme with a string is false, so a missing value ends as "dark" just as
// "vs-dark" does. "vs" gives "light" and "hc-black" gives "hcDark".
std::optional<ThemeContribution> OvsxThemeEntry::into_contribution() const {
  if (!label || !path) return std::nullopt;
  std::string type = "dark";
  if (ui_theme == "vs") type = "light";
  else if (ui_theme == "hc-black") type = "hcDark";
  else if (ui_theme == "hc-light") type = "hcLight";
  return ThemeContribution{*label, type, *path};
}

// Callers append paths that start with "/", so every trailing slash has to go: a base ending in
// "//" loses both. The default stands in only for an absent value, and the empty() test keeps
// back() off an empty string.
std::string registry_base(const std::optional<std::string>& registry_url) {
  std::string base = registry_url ? *registry_url : default_theme_registry_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool is_allowed_registry_url(const http::Client& client, std::string_view url) {
  return (url.size() >= 8 && url.substr(0, 8) == "https://") || client.is_test_loopback_url(url);
}

std::vector<RegistryThemeResult> search_registry_themes(const http::Client& client, const std::string& query,
                                                        const std::optional<std::string>& registry_url) {
  // The query is percent-encoded so that a space or "&" in it stays part of the search text and
  // cannot start a new parameter.
  std::string url = registry_base(registry_url) + "/api/-/search?query=" + http::percent_encode(query) +
                    "&category=Themes&size=50&sortBy=downloadCount&sortOrder=desc";
  http::Response response;
  try {
    response = client.send(json_get(url));
  } catch (const http::HttpError& e) {
    // A Body failure gets the same text as a decode failure below; the other kinds count as a
    // failed request and carry the whole error chain.
    if (e.kind() == http::HttpError::Kind::Body) throw Error::internal(std::string("Failed to parse search response: ") + e.what());
    throw Error::internal("Registry search request failed: " + error_chain(e));
  }
  // The status is checked before decoding, so an error page is reported by its HTTP status and not
  // as a parse failure.
  if (!response.ok()) throw Error::internal("Registry returned HTTP " + response.status_text());
  OvsxSearchResponse parsed;
  try {
    parsed = codec::from_json_text<OvsxSearchResponse>(response.body);
  } catch (const codec::DecodeError& e) {
    throw Error::internal(std::string("Failed to parse search response: ") + e.what());
  }

  std::vector<RegistryThemeResult> results;
  for (auto& ext : parsed.extensions) {
    // `files` and `download` are both optional; this test is what makes the dereference of
    // download below valid. r.themes stays empty, since a search reads no manifests.
    if (!ext.files || !ext.files->download) continue;
    RegistryThemeResult r;
    r.extension_id = ext.namespace_name + "." + ext.name;
    r.name = ext.name;
    r.namespace_name = ext.namespace_name;
    r.description = ext.description.value_or("");
    r.download_count = ext.download_count;
    r.download_url = *ext.files->download;
    r.display_name = ext.display_name.value_or(ext.name);
    r.icon_url = ext.files->icon;
    r.average_rating = ext.average_rating;
    r.review_count = ext.review_count;
    r.version = ext.version;
    r.verified = ext.verified;
    results.push_back(std::move(r));
  }
  logger()->info("Theme search for '{}': {} results", query, results.size());
  return results;
}

// Fails without a file list or a download address. A missing manifest, or one that cannot be
// fetched or decoded, still gives a detail, only with no themes.
ExtensionDetail get_extension_detail(const http::Client& client, const std::string& namespace_name,
                                     const std::string& name, const std::optional<std::string>& registry_url) {
  std::string url = registry_base(registry_url) + "/api/" + namespace_name + "/" + name;
  http::Response response;
  try {
    response = client.send(json_get(url));
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Body) throw Error::internal(std::string("Failed to parse extension detail: ") + e.what());
    throw Error::internal("Extension detail request failed: " + error_chain(e));
  }
  if (!response.ok()) throw Error::internal("Extension detail returned HTTP " + response.status_text());
  OvsxExtensionDetail detail;
  try {
    detail = codec::from_json_text<OvsxExtensionDetail>(response.body);
  } catch (const codec::DecodeError& e) {
    throw Error::internal(std::string("Failed to parse extension detail: ") + e.what());
  }
  if (!detail.files) throw Error::internal("Extension has no files");
  const OvsxFiles& files = *detail.files;

  // The theme list comes from the manifest; any failure there just means no themes.
  std::vector<ThemeContribution> themes;
  if (files.manifest) {
    try {
      http::Response manifest_response = client.send(json_get(*files.manifest));
      if (manifest_response.ok()) {
        // Entries without a label or a path are skipped one by one, while a decode error anywhere
        // in the manifest lands in the handler below.
        auto manifest = codec::from_json_text<OvsxManifest>(manifest_response.body);
        if (manifest.contributes && manifest.contributes->themes)
          for (const auto& entry : *manifest.contributes->themes)
            if (auto c = entry.into_contribution()) themes.push_back(std::move(*c));
      }
    } catch (const std::exception&) {
      // Drops whatever was collected before the failure, so the list is either complete or empty.
      themes.clear();
    }
  }
  if (!files.download) throw Error::internal("Extension has no download URL");

  ExtensionDetail out;
  // The id is built from the arguments, while the name and namespace below prefer the registry's
  // own spelling. The id therefore stays the one the caller asked for.
  out.extension_id = namespace_name + "." + name;
  out.name = detail.name.value_or(name);
  out.namespace_name = detail.namespace_name.value_or(namespace_name);
  out.display_name = detail.display_name.value_or(name);
  out.description = detail.description.value_or("");
  out.download_count = detail.download_count;
  out.download_url = *files.download;
  out.themes = std::move(themes);
  out.icon_url = files.icon;
  out.average_rating = detail.average_rating;
  out.review_count = detail.review_count;
  out.version = detail.version.value_or("unknown");
  out.verified = detail.verified;
  out.readme_url = files.readme;
  out.license = detail.license;
  out.repository_url = detail.repository;
  // The full name wins over the login name; with neither, the field stays empty.
  if (detail.published_by) {
    if (detail.published_by->full_name) out.publisher_display_name = detail.published_by->full_name;
    else out.publisher_display_name = detail.published_by->login_name;
  }
  out.categories = detail.categories.value_or(std::vector<std::string>{});
  return out;
}

// The address is checked before anything is sent, because it comes in from the caller and need not
// belong to the configured registry.
std::string fetch_extension_readme(const http::Client& client, const std::string& readme_url) {
  if (!is_allowed_registry_url(client, readme_url))
    throw Error::internal("Only HTTPS URLs are allowed for registry operations");
  http::Request request;
  request.url = readme_url;
  request.max_response_bytes = kRegistryBodyCap;
  http::Response response;
  try {
    response = client.send(request);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Body) throw Error::internal(std::string("Failed to read README body: ") + e.what());
    throw Error::internal(std::string("Failed to fetch README: ") + e.what());
  }
  if (!response.ok()) throw Error::internal("README fetch returned HTTP " + response.status_text());
  // The server may send bytes that are not UTF-8, so the body goes through to_valid before it is
  // returned as text.
  return utf8::to_valid(response.body);
}

}  // namespace vornelith::settings
