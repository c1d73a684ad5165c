// Theme JSONC loading: an installed theme file (the input before the first NUL byte) with the
// files it may include beside it (the pieces after it: base.json, then more.json) loads or fails
// with an Error; an include never reads a file outside the themes directory. Blanking comments
// keeps every line and column, and leaves strict JSON as it is.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "settings/config_file.hpp"
#include "settings/themes.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

// Beside the themes directory, so that "../../outside.json" from a theme reaches it.
constexpr std::string_view kOutsideMarker = "OUTSIDE-THE-THEMES-DIRECTORY";

fuzz::ScratchDir& scratch() {
  static fuzz::ScratchDir dir("theme-json");
  return dir;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Same number of lines, each of the same length in characters.
void check_positions_kept(std::string_view before, std::string_view after) {
  auto a = fuzz::split(before, '\n'), b = fuzz::split(after, '\n');
  FUZZ_CHECK(a.size() == b.size(), std::string(after));
  for (size_t i = 0; i < a.size(); ++i) FUZZ_CHECK(code_points(a[i]) == code_points(b[i]), std::string(after));
}

void write(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), path.string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XDG_CONFIG_HOME", scratch().path().c_str(), 1);
  stdfs::path themes = settings::themes_dir();
  stdfs::create_directories(themes / "ext");
  write(themes.parent_path() / "outside.json",
        "{\"colors\": {\"editor.background\": \"" + std::string(kOutsideMarker) + "\"}, \"name\": \"" +
            std::string(kOutsideMarker) + "\"}");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pieces = fuzz::split(input, '\0');

  if (utf8::is_valid(pieces[0])) {
    const std::string stripped = settings::strip_json_comments(pieces[0]);
    check_positions_kept(pieces[0], stripped);
    try {
      (void)codec::parse_json(pieces[0]);
      FUZZ_CHECK(settings::strip_trailing_commas(stripped) == pieces[0], std::string(pieces[0]));
    } catch (const codec::DecodeError&) {
    }
  }

  const stdfs::path dir = settings::themes_dir() / "ext";
  const char* names[] = {"theme.json", "base.json", "more.json"};
  for (size_t i = 0; i < 3; ++i) {
    if (i < pieces.size()) write(dir / names[i], pieces[i]);
    else stdfs::remove(dir / names[i]);
  }
  try {
    codec::Json theme = settings::load_theme_json("ext/theme");
    if (input.find(kOutsideMarker) == std::string_view::npos)
      FUZZ_CHECK(codec::dump(theme).find(kOutsideMarker) == std::string::npos, codec::dump(theme));
  } catch (const Error&) {
  }
  return 0;
}
