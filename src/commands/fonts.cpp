#include "commands/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace vornelith::commands {
namespace {

bool name_says_fixed_width(const std::string& family) {
  static constexpr std::array<std::string_view, 6> kHints = {"mono", "code", "consol", "courier", "terminal",
                                                              "fixedsys"};
  const std::string lower = utf8::to_lower(family);
  return std::any_of(kHints.begin(), kHints.end(),
                     [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

struct Face {
  std::string file;
  int index = 0;
};

// The family's face nearest to regular: weight 400, normal width, upright.
std::optional<Face> regular_face(FcConfig* config, const std::string& family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_WEIGHT, FC_WIDTH, FC_SLANT, nullptr);
  FcFontSet* faces = FcFontList(config, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  if (!faces) return std::nullopt;
  std::optional<Face> best;
  double best_distance = std::numeric_limits<double>::max();
  for (int i = 0; i < faces->nfont; ++i) {
    FcPattern* face = faces->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(face, FC_FILE, 0, &file) != FcResultMatch) continue;
    int index = 0, slant = FC_SLANT_ROMAN;
    double weight = FC_WEIGHT_REGULAR, width = FC_WIDTH_NORMAL;
    FcPatternGetInteger(face, FC_INDEX, 0, &index);
    FcPatternGetInteger(face, FC_SLANT, 0, &slant);
    FcPatternGetDouble(face, FC_WEIGHT, 0, &weight);
    FcPatternGetDouble(face, FC_WIDTH, 0, &width);
    // Slant first, then weight, then width.
    const double distance = (slant == FC_SLANT_ROMAN ? 0 : 1e6) + std::abs(weight - FC_WEIGHT_REGULAR) * 1e3 +
                            std::abs(width - FC_WIDTH_NORMAL);
    if (distance < best_distance) {
      best_distance = distance;
      best = Face{reinterpret_cast<const char*>(file), index};
    }
  }
  FcFontSetDestroy(faces);
  return best;
}

bool face_is_fixed_width(FT_Library library, const Face& face) {
  FT_Face loaded = nullptr;
  if (FT_New_Face(library, face.file.c_str(), face.index, &loaded) != 0) return false;
  const bool fixed = FT_IS_FIXED_WIDTH(loaded);
  FT_Done_Face(loaded);
  return fixed;
}

}  // namespace

std::vector<std::string> list_monospace_fonts() {
  std::vector<std::string> names;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return names;
  FT_Library library = nullptr;
  const bool have_freetype = FT_Init_FreeType(&library) == 0;
  FcPattern* all = FcPatternCreate();
  FcObjectSet* family_only = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(config, all, family_only);
  FcObjectSetDestroy(family_only);
  FcPatternDestroy(all);
  std::vector<std::string> families;
  if (fonts) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* family = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
        families.emplace_back(reinterpret_cast<const char*>(family));
    }
    FcFontSetDestroy(fonts);
  }
  for (const auto& family : families) {
    if (name_says_fixed_width(family)) {
      names.push_back(family);
      continue;
    }
    if (!have_freetype) continue;
    auto face = regular_face(config, family);
    if (face && face_is_fixed_width(library, *face)) names.push_back(family);
  }
  if (have_freetype) FT_Done_FreeType(library);
  FcConfigDestroy(config);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void register_font_commands(CommandTable& table) {
  table.add("list_monospace_fonts", [](state::AppState&) {
    try {
      return list_monospace_fonts();
    } catch (...) {
      throw Error::internal("Font enumeration failed: " + to_error(std::current_exception()).message());
    }
  });
}

}  // namespace vornelith::commands
