#include "web_remote/assets.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vornelith::web_remote {

SpaAssets::SpaAssets(std::vector<SpaAsset> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const SpaAsset& a, const SpaAsset& b) { return a.path < b.path; });
}

const SpaAsset* SpaAssets::get(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const SpaAsset& a, const std::string& k) { return a.path < k; });
  if (it == entries_.end() || it->path != key) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  // The types an interface build holds, plus the common ones of the extension registry.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"},       {"mjs", "text/javascript"},
      {"css", "text/css"},             {"png", "image/png"},
      {"woff2", "font/woff2"},         {"woff", "font/woff"},
      {"ttf", "font/ttf"},             {"otf", "font/otf"},
      {"html", "text/html"},           {"htm", "text/html"},
      {"json", "application/json"},    {"map", "application/json"},
      {"svg", "image/svg+xml"},        {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},           {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},            {"webp", "image/webp"},
      {"avif", "image/avif"},          {"txt", "text/plain"},
      {"xml", "text/xml"},             {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"mp3", "audio/mpeg"},           {"wav", "audio/wav"},
      {"mp4", "video/mp4"},            {"webm", "video/webm"},
      {"pdf", "application/pdf"},      {"zip", "application/zip"},
  };
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace vornelith::web_remote
