#pragma once
// Agent skills, managed by the outside `skills` tool run through `npx` (for the user with
// --global, or in a project's directory), read back from the tool's lock files; the public skills
// registry's search and a skill's SKILL.md from GitHub's raw-file host.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "common/codec.hpp"

namespace vornelith::commands::skills {

struct InstalledSkill {
  std::string name;
  std::string source;
  std::string source_url;
  std::string plugin_name;
  std::string installed_at;
  std::string updated_at;

  bool operator==(const InstalledSkill&) const = default;
  static constexpr std::string_view kRecordName = "InstalledSkill";
  static constexpr auto fields() {
    using codec::field;
    using S = InstalledSkill;
    return codec::field_list(field("name", &S::name), field("source", &S::source), field("sourceUrl", &S::source_url),
                           field("pluginName", &S::plugin_name), field("installedAt", &S::installed_at),
                           field("updatedAt", &S::updated_at));
  }
};

struct SkillSearchResult {
  std::string id;
  std::string skill_id;
  std::string name;
  uint64_t installs = 0;
  std::string source;

  static constexpr std::string_view kRecordName = "SkillSearchResult";
  static constexpr auto fields() {
    using codec::field;
    using S = SkillSearchResult;
    return codec::field_list(field("id", &S::id), field("skillId", &S::skill_id), field("name", &S::name),
                           field("installs", &S::installs), field("source", &S::source));
  }
};

struct SkillMd {
  std::string name;
  std::string description;
  std::string body;
};

// The outside services' base addresses; tests aim them at loopback fakes.
struct SkillsEndpoints {
  std::string registry = "https://skills.sh";
  std::string github_raw = "https://raw.githubusercontent.com";
  std::string github_web = "https://github.com";
};
SkillsEndpoints skills_endpoints();
void set_skills_endpoints(SkillsEndpoints endpoints);

// How long one run of the tool may take (5 minutes); tests shorten it.
std::chrono::milliseconds& npx_limit();

// The installed skills a lock file lists, by name in byte order; a missing or unreadable file
// gives none, one that does not parse none and a warning.
std::vector<InstalledSkill> parse_lock_file(const std::filesystem::path& path);
// The same over the file's text; throws codec::DecodeError when it is not a lock file.
std::vector<InstalledSkill> parse_lock_text(std::string_view text);
// Terminal escape sequences (CSI, OSC ended by BEL or ESC \, lone escapes) removed.
std::string strip_ansi(std::string_view text);
// Front matter `name:` and `description:` and the body; without front matter the whole content.
SkillMd parse_skill_md(std::string_view content, std::string_view default_name);
// <home>/.agents/.skill-lock.json; none without a home directory.
std::optional<std::filesystem::path> global_lock_path();

void register_skill_commands(CommandTable& table);

}  // namespace vornelith::commands::skills
