// Theme package extraction: any downloaded bytes either install the contributed themes or fail
// with an Error, leaking nothing; whatever the archive's entry names, only plain files land, and
// only directly inside the extraction directory; every installed theme names its file there.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "fuzz_support.hpp"
#include "settings/themes.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

fuzz::ScratchDir& scratch() {
  static fuzz::ScratchDir dir("theme-package");
  return dir;
}

const std::vector<settings::ThemeContribution>& contributions() {
  static const std::vector<settings::ThemeContribution> themes = {
      {"Fuzz Dark", "dark", "./themes/dark.json"},
      {"Fuzz Light+ (ß)", "light", "themes/light-color-theme.json"},
      {"At the root", "hcDark", "root.json"},
      {"Nowhere", "hcLight", "themes/missing.json"},
  };
  return themes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  const stdfs::path dir = scratch().path() / "ext";
  stdfs::create_directory(dir);

  std::vector<settings::InstalledThemeInfo> installed;
  try {
    installed = settings::extract_themes_from_vsix(archive, dir, "ext", contributions());
  } catch (const Error&) {
  }

  for (const auto& entry : stdfs::directory_iterator(scratch().path()))
    FUZZ_CHECK(entry.path() == dir, "written outside the extraction directory: " + entry.path().string());
  for (const auto& entry : stdfs::directory_iterator(dir))
    FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink(), "not a plain file: " + entry.path().string());
  for (const auto& info : installed) {
    stdfs::path file(info.file_path);
    FUZZ_CHECK(file.parent_path() == dir && stdfs::is_regular_file(file), info.file_path);
    FUZZ_CHECK(info.id == "ext/" + file.stem().string(), info.id);
  }
  scratch().clear();
  return 0;
}
