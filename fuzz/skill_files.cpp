// What the skills tool leaves behind and what a skill's author wrote: a lock file reads as
// skills in strict name order and reads back the same once written; a SKILL.md's body is a piece
// of its text (all of it without front matter); cleaned terminal output holds no escape.

#include <string>

#include "commands/skills.hpp"
#include "common/codec.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace sk = commands::skills;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = sk::strip_ansi(text);
  FUZZ_CHECK(cleaned.find('\x1b') == std::string::npos && cleaned.size() <= text.size(), text);
  const sk::SkillMd md = sk::parse_skill_md(text, "default");
  FUZZ_CHECK(text.find(md.body) != std::string::npos, "a body that is not part of the text");
  if (md.body == text) {
    FUZZ_CHECK(md.name == "default" && md.description.empty(), "front matter read from a body");
  }
  std::vector<sk::InstalledSkill> skills;
  try {
    skills = sk::parse_lock_text(text);
  } catch (const std::exception&) {
    return 0;
  }
  codec::Json map = codec::Json::object();
  for (size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) {
      FUZZ_CHECK(skills[i - 1].name < skills[i].name, "names out of order");
    }
    const auto& s = skills[i];
    map[s.name] = {{"source", s.source}, {"sourceUrl", s.source_url}, {"pluginName", s.plugin_name},
                   {"installedAt", s.installed_at}, {"updatedAt", s.updated_at}};
  }
  const auto again = sk::parse_lock_text(codec::dump(codec::Json{{"skills", map}}));
  FUZZ_CHECK(again == skills, "a lock file that does not read back");
  return 0;
}
