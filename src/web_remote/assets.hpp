#pragma once
// The interface served to the browser: a table of files fixed at build time from a directory
// (cmake/EmbedAssets.cmake), looked up by path.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vornelith::web_remote {

struct SpaAsset {
  std::string_view path;  // relative, "/" separated, no leading "/"
  std::string_view content;
  std::array<uint8_t, 32> sha256{};
};

class SpaAssets {
 public:
  SpaAssets() = default;
  explicit SpaAssets(std::vector<SpaAsset> entries);  // sorted by path here

  // The entry whose path equals `path` with every backslash turned into "/"; exact and
  // case-sensitive.
  const SpaAsset* get(std::string_view path) const;
  const std::vector<SpaAsset>& entries() const { return entries_; }

 private:
  std::vector<SpaAsset> entries_;
};

// The content type of a file by its last extension (case-insensitive); "application/octet-stream"
// for none or an unknown one.
std::string_view content_type_for(std::string_view path);

// The interface built into this program.
const SpaAssets& embedded_assets();

}  // namespace vornelith::web_remote
