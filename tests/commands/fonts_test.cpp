// The fixed-width font list under a fontconfig configuration of the test's own, over the DejaVu
// fonts renamed at scan time so that each rule has a family of its own.

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/fonts.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::commands {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu";

// A scan-time rename: the file keeps its faces, fontconfig lists it under `to`.
std::string rename_rule(const std::string& file, const std::string& to) {
  return "<match target=\"scan\"><test name=\"file\"><string>" + file +
         "</string></test><edit name=\"family\" mode=\"assign\" binding=\"same\"><string>" + to +
         "</string></edit></match>\n";
}

TEST(MonospaceFonts, NameTestFixedWidthFlagUniqueAndByteSorted) {
  for (const char* f : {"DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"}) {
    if (!std::filesystem::exists(std::string(kDejaVu) + "/" + f)) GTEST_SKIP() << "fonts-dejavu-core is missing";
  }
  TempDir dir;
  auto fonts = dir.path() / "fonts";
  std::filesystem::create_directories(fonts);
  auto copy = [&](const char* from, const std::string& to) {
    std::filesystem::copy_file(std::string(kDejaVu) + "/" + from, fonts / to);
    return (fonts / to).string();
  };
  std::string rules;
  // A fixed-width face whose name says nothing: found by loading it.
  rules += rename_rule(copy("DejaVuSansMono.ttf", "plain.ttf"), "Plain Fixed");
  // A proportional face whose name says "Code": taken on its name alone.
  rules += rename_rule(copy("DejaVuSans.ttf", "code.ttf"), "Proportional CODE");
  // Proportional faces: left out.
  rules += rename_rule(copy("DejaVuSerif.ttf", "serif.ttf"), "Wide Serif");
  rules += rename_rule(copy("DejaVuSans.ttf", "sans.ttf"), "Sans");
  // One family from two files is listed once; case decides the order.
  rules += rename_rule(copy("DejaVuSansMono.ttf", "z1.ttf"), "Zeta");
  rules += rename_rule(copy("DejaVuSansMono.ttf", "z2.ttf"), "Zeta");
  rules += rename_rule(copy("DejaVuSansMono.ttf", "z3.ttf"), "zebra");
  rules += rename_rule(copy("DejaVuSansMono.ttf", "t.ttf"), "Old terMINAL");
  auto conf = dir.write("fonts.conf", "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                      "<fontconfig>\n<dir>" + fonts.string() + "</dir>\n<cachedir>" +
                                          (dir.path() / "cache").string() + "</cachedir>\n" + rules +
                                          "</fontconfig>\n");
  ScopedEnv env;
  env.set("FONTCONFIG_FILE", conf.string());
  EXPECT_EQ(list_monospace_fonts(),
            (std::vector<std::string>{"Old terMINAL", "Plain Fixed", "Proportional CODE", "Zeta", "zebra"}));
}

TEST(MonospaceFonts, AnUnreadableConfigurationListsNothingAndDoesNotFail) {
  TempDir dir;
  auto conf = dir.write("fonts.conf", "<fontconfig><dir>" + (dir.path() / "none").string() +
                                          "</dir><cachedir>" + (dir.path() / "cache").string() +
                                          "</cachedir></fontconfig>");
  ScopedEnv env;
  env.set("FONTCONFIG_FILE", conf.string());
  EXPECT_TRUE(list_monospace_fonts().empty());
}

}  // namespace
}  // namespace vornelith::commands
