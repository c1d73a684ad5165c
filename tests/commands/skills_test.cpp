// Agent skills: a stand-in `npx` on a test PATH recording its argument vector, directory and
// environment; the lock files, SKILL.md and terminal-output cleaning tables; the registry search
// and the skill detail against a loopback fake.
#include "commands/skills.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "settings/shared_settings.hpp"
#include "support/command_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::commands::skills {
namespace {

using codec::Json;

TEST(StripAnsi, RemovesEscapeSequences) {
  const std::string esc = "\x1b";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {esc + "[1;32mword" + esc + "[0m", "word"},
      {"a" + esc + "]0;title\x07" + "b", "ab"},
      {"a" + esc + "]8;;x" + esc + "\\b", "ab"},
      {"a" + esc + "]x" + esc + "y\x07" + "b", "ab"},
      {esc + "Xletter", "Xletter"},
      {esc + esc + "[2Kz", "z"},
      {"end" + esc, "end"},
      {"open" + esc + "[12", "open"},
      {esc + "[\xc3\xa9m", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want) << in;
}

TEST(SkillMdFile, FrontMatterNameDescriptionAndBody) {
  struct Case {
    std::string content;
    std::string name, description, body;
  };
  const std::vector<Case> cases = {
      {"  # Title\nbody\n", "dflt", "", "  # Title\nbody\n"},
      {"---\nname: \"My Skill\"\ndescription: 'Does things'\n---\n\n# Body\n\n", "My Skill", "Does things", "# Body"},
      {"---\nname: a\nname: b\r\n  description:  x y  \nnames: z\n---\nB", "b", "x y", "B"},
      {"---\nname: never closed\n", "dflt", "", "---\nname: never closed\n"},
      {"\n\n---\nName: upper\n---body", "dflt", "", "body"},
  };
  for (const auto& c : cases) {
    SkillMd md = parse_skill_md(c.content, "dflt");
    EXPECT_EQ(md.name, c.name) << c.content;
    EXPECT_EQ(md.description, c.description) << c.content;
    EXPECT_EQ(md.body, c.body) << c.content;
  }
}

TEST(SkillLockFiles, ReadStrictlySortedByName) {
  testing::TempDir dir;
  testing::LogCapture log;
  struct Case {
    const char* text;
    std::vector<std::string> names;  // empty with `warns`: unreadable
    bool warns;
  };
  const std::vector<Case> cases = {
      {R"({"skills": {}})", {}, false},
      {"{}", {}, false},
      {R"({"version": 3, "skills": {"b": {"source": "o/r"}, "Z": {}, "a": {"extra": 1}}})", {"Z", "a", "b"}, false},
      {R"({"skills": {"a": {"updatedAt": null}}})", {}, true},
      {R"({"skills": {"a": {"source": "x", "source": "y"}}})", {}, true},
      {"not json", {}, true},
  };
  for (const auto& c : cases) {
    auto path = dir.write("skills-lock.json", c.text);
    std::vector<std::string> names;
    for (const auto& s : parse_lock_file(path)) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(log.contains("Failed to parse skill lock file " + path.string() + ": "), c.warns) << c.text;
  }
  auto path = dir.write("one.json", R"({"skills": {"s": {"source": "o/r", "sourceUrl": "u", "installedAt": "t"}}})");
  EXPECT_EQ(parse_lock_file(path), (std::vector<InstalledSkill>{{"s", "o/r", "u", "", "t", ""}}));
  EXPECT_TRUE(parse_lock_file(dir / "missing.json").empty());
}

class SkillsCommandTest : public testing::CommandTest {
 protected:
  SkillsCommandTest() {
    std::filesystem::create_directories(bin_.path());
    // PATH holds only this directory: the script uses shell built-ins alone.
    const std::string dir = bin_.path().string();
    fs::atomic_write(bin_ / "npx",
                     "#!/bin/sh\n"
                     "log='" + dir + "/log'\n"
                     "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$log\"; done\n"
                     "printf ' cwd=%s NO_COLOR=%s DISABLE_TELEMETRY=%s\\n' \"$(pwd)\" \"${NO_COLOR-unset}\" "
                     "\"${DISABLE_TELEMETRY-unset}\" >> \"$log\"\n"
                     "if [ -f '" + dir + "/fail' ]; then printf '\\033[31mno such skill\\033[0m' >&2; exit 1; fi\n"
                     "printf 'warning' >&2\n"
                     "printf '\\033[32mdone\\033[0m'\n",
                     0755);
    env_.set("PATH", bin_.path().string());
    env_.set("SHELL", "/bin/false");
    npx_limit() = std::chrono::seconds(20);
  }
  std::string log() { return fs::read_file(bin_ / "log"); }

  testing::TempDir bin_;
  testing::ScopedEnv env_;
};

TEST_F(SkillsCommandTest, InstallRemoveUpdateRunTheToolWithTheirArguments) {
  EXPECT_EQ(call("install_skill", {{"project_id", ""}, {"source", "o/r"}, {"skill_name", "pdf"}, {"global", false}}),
            "done");
  EXPECT_EQ(log(), "[skills][add][o/r][-s][pdf][-a][*][-y] cwd=" + home_.home().string() +
                       " NO_COLOR=1 DISABLE_TELEMETRY=unset\n");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "skills:changed");
  EXPECT_EQ(events[0].payload_json, R"({"project_id":"","global":false})");

  open_database();
  const std::string project = db::create_project(app_.database(), {.name = "p", .path = tmp_.path().string()}).id;
  {
    std::unique_lock lock(app_.settings->mutex);
    app_.settings->config.skills_telemetry_enabled = false;
  }
  std::filesystem::remove(bin_ / "log");
  call("remove_skill", {{"project_id", project}, {"skill_name", "pdf"}, {"global", true}});
  call("update_skills", {{"project_id", project}, {"global", true}});
  call("check_skill_updates", {{"project_id", project}});
  const std::string tail = " cwd=" + tmp_.path().string() + " NO_COLOR=1 DISABLE_TELEMETRY=1\n";
  EXPECT_EQ(log(), "[skills][remove][pdf][-a][*][-y][--global]" + tail + "[skills][update][--all][--global]" + tail +
                       "[skills][check]" + tail);
  EXPECT_EQ(drain().size(), 2u) << "check announces nothing";
}

TEST_F(SkillsCommandTest, FailuresReturnTheirTextsAndAnnounceNothing) {
  fs::atomic_write(bin_ / "fail", "");
  EXPECT_EQ(error_of("install_skill", {{"project_id", ""}, {"source", "o/r"}, {"skill_name", "x"}, {"global", false}}),
            "Internal error: npx skills failed: no such skill");
  open_database();
  EXPECT_EQ(error_of("remove_skill", {{"project_id", "nope"}, {"skill_name", "x"}, {"global", false}}),
            "Not found: Project not found: nope");
  std::filesystem::remove(bin_ / "npx");
  EXPECT_EQ(error_of("update_skills", {{"project_id", ""}, {"global", false}}),
            "Internal error: npx not found. Install Node.js to manage skills.");
  EXPECT_EQ(call("check_skills_available", {{"project_id", nullptr}}).dump(), R"({"available":false,"npx_path":null})");
  EXPECT_TRUE(drain().empty());
}

TEST_F(SkillsCommandTest, ListingsReadTheirLockFiles) {
  fs::atomic_write(home_.home() / "skills-lock.json", R"({"skills": {"proj": {}}})");
  std::filesystem::create_directories(home_.home() / ".agents");
  fs::atomic_write(home_.home() / ".agents/.skill-lock.json", R"({"skills": {"glob": {}}})");
  EXPECT_EQ(call("list_installed_skills", {{"project_id", ""}})[0]["name"], "proj");
  EXPECT_EQ(call("list_global_skills")[0].dump(),
            R"({"name":"glob","source":"","sourceUrl":"","pluginName":"","installedAt":"","updatedAt":""})");
  EXPECT_EQ(call("check_skills_available", {{"project_id", ""}})["npx_path"], (bin_ / "npx").string());
}

TEST_F(SkillsCommandTest, RegistrySearchAndSkillDetail) {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  testing::LoopbackHttpServer server([](const testing::HttpExchange& x) -> testing::HttpReply {
    if (x.target.starts_with("/api/search?q=a%20b"))
      return {200, {}, R"({"skills":[{"id":"1","skillId":"s","name":"S","installs":7,"source":"o/r","x":0}]})"};
    if (x.target.starts_with("/api/search")) return {200, {}, R"({"skills":[{"id":"1","skillId":"s","name":"S","source":"o/r"}]})"};
    if (x.target == "/o/r/main/skills/s/SKILL.md") return {200, {}, "---\nname: Nice\ndescription: d\n---\n\nText"};
    return {404, {}, "missing"};
  });
  set_skills_endpoints({server.url(), server.url(), "https://web.example"});
  EXPECT_EQ(call("search_skills", {{"query", "a b&é~_"}}).dump(),
            R"([{"id":"1","skillId":"s","name":"S","installs":7,"source":"o/r"}])");
  EXPECT_EQ(server.exchanges()[0].target, "/api/search?q=a%20b%26%C3%A9~_");
  EXPECT_NE(error_of("search_skills", {{"query", "x"}}).find("Failed to parse skills registry response: "),
            std::string::npos);
  EXPECT_EQ(call("get_skill_detail", {{"source", "o/r"}, {"skill_id", "s"}}).dump(),
            R"({"name":"Nice","description":"d","content":"Text","sourceUrl":"https://web.example/o/r"})");
  EXPECT_EQ(call("get_skill_detail", {{"source", "o/r"}, {"skill_id", "gone"}}).dump(),
            R"({"name":"gone","description":"","content":"","sourceUrl":"https://web.example/o/r"})");
  set_skills_endpoints({});
  http::set_api_client(nullptr);
}

}  // namespace
}  // namespace vornelith::commands::skills
