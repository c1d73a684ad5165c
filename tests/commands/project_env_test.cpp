// Environment files of a project: the dotenv grammar, the merge that keeps comments, and the two
// commands over the stored files of a real database.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "projects/project_env.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::commands {
namespace {

using projects::project_env::EnvEntry;
using projects::project_env::merge_env_content;
using projects::project_env::parse_env_content;
using projects::project_env::serialize_env_value;

std::string value_of(const std::string& line) {
  auto entries = parse_env_content(line);
  return entries.size() == 1 ? entries[0].value : "<" + std::to_string(entries.size()) + " entries>";
}

TEST(EnvGrammar, ValuesAreReadByTheirFirstCharacter) {
  struct Case {
    const char* line;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"A=value # note", "value"},
      {"A=value#note", "value#note"},
      {"A= #note", "#note"},
      {"A=  padded  ", "padded"},
      {"A=", ""},
      {"A='quoted' trailing", "quoted"},
      {"A='with space' # note", "with space"},
      {"A='", "'"},
      {"A='open", "'open"},
      {"A=\"quoted\" trailing", "quoted"},
      {"A=\"with space\" # note", "with space"},
      {"A=\"", "\""},
      {"A=\"open", "\"open"},
      {R"(A="\"")", "\""},
      {R"(A="\\")", "\\"},
      {R"(A="\n")", "\\n"},
      {R"(A='a\'b')", "a\\"},
      {"A=b=c", "b=c"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(c.line), c.value) << c.line;
}

TEST(EnvGrammar, LinesWithoutAKeyGiveNothingAndRepeatedKeysAllCount) {
  EXPECT_EQ(parse_env_content("=x\nno equals\n# A=1\n\n  \nexport K=v\nA=1\r\nA=2\r\nlast=3"),
            (std::vector<EnvEntry>{{"export K", "v"}, {"A", "1"}, {"A", "2"}, {"last", "3"}}));
  EXPECT_EQ(parse_env_content("A=1\r\nB='x y'\r\n"), parse_env_content("A=1\nB='x y'\n"));
}

TEST(EnvGrammar, ValuesAreQuotedOnlyForSpaceHashAndQuotes) {
  struct Case {
    const char* value;
    const char* written;
  };
  const std::vector<Case> cases = {{"", ""},
                                   {"letters", "letters"},
                                   {"two words", "\"two words\""},
                                   {"say \"hi\"", R"("say \"hi\"")"},
                                   {"a\\b c", R"("a\\b c")"},
                                   {"a\\b", "a\\b"},
                                   {"it's", "\"it's\""},
                                   {"tab\there", "tab\there"},
                                   {"\tlead", "\"\tlead\""},
                                   {"trail\xc2\xa0", "\"trail\xc2\xa0\""}};
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_env_value(c.value), c.written) << c.value;
    if (std::string(c.value).find("tab\t") == std::string::npos) {
      EXPECT_EQ(value_of(std::string("K=") + c.written), c.value) << "read back: " << c.value;
    }
  }
}

TEST(EnvMerge, GivenEntriesBecomeTheWholeSetWhileCommentsStay) {
  EXPECT_EQ(merge_env_content("# top\nA=old # keep me\nB=gone\nA=second\n", {{"A", "two words"}, {"C", "new"}}),
            "# top\nA=\"two words\" # keep me\nC=new\n");
  EXPECT_EQ(merge_env_content("# c\n\nloose line\nA=1\n", {}), "# c\n\nloose line\n");
  EXPECT_EQ(merge_env_content("A=1\nB=2", {}), "") << "nothing left: empty, no line feed";
  // One key named twice: an existing line takes the last value, a new key the first, once.
  EXPECT_EQ(merge_env_content("A=0\n", {{"A", "1"}, {"N", "x"}, {"A", "2"}, {"N", "y"}}), "A=2\nN=x\n");
  EXPECT_EQ(merge_env_content("=orphan\n", {}), "");
  EXPECT_EQ(merge_env_content(" = v # c\n", {{"", "w"}}), "=w # c\n");
  EXPECT_EQ(merge_env_content("A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "3"}}), "A=1\nB=3\n");
  EXPECT_EQ(merge_env_content("K='a b' # q\n", {{"K", "c"}}), "K=c # q\n");
}

// Writing back what was read keeps every key's last value, whatever the line held after "=".
TEST(EnvMerge, WritingBackWhatWasReadKeepsEachKeysLastValue) {
  auto last_values = [](const std::vector<EnvEntry>& entries) {
    std::map<std::string, std::string> last;
    for (const auto& e : entries) last[e.key] = e.value;
    return last;
  };
  for (const char* text : {"A= #\nA=", "A=1 #c\nA=", "A= #x\n", "A=  # x\nB='' #y\n", "A=\"\" #c\nA=",
                           "A='x' #c\nA= ", "A=v #c\n", "A=\"\tx\" #c\n", "B=\"x\xc2\xa0\"\n"}) {
    SCOPED_TRACE(text);
    const auto read = parse_env_content(text);
    const std::string written = merge_env_content(text, read);
    EXPECT_EQ(last_values(parse_env_content(written)), last_values(read)) << written;
  }
  // An emptied value keeps its comment, quoted so that the comment stays one.
  EXPECT_EQ(merge_env_content("A=1 # note\n", {{"A", ""}}), "A=\"\" # note\n");
  EXPECT_EQ(merge_env_content("A= #\nA=", {{"A", ""}}), "A=\n");
}

class EnvFileCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    db_ = open_database();
    project_id_ = db::create_project(*db_, {.name = "p", .path = "/p"}).id;
  }
  std::optional<db::Database> db_;
  std::string project_id_;
};

TEST_F(EnvFileCommandsTest, WriteStoresTheMergedTextAndReadGivesItsEntries) {
  EXPECT_EQ(call("read_env_file", {{"project_id", project_id_}, {"pattern", ".env"}}), Json::array());
  const std::string old = "# top\nA=old # keep me\nB=gone\n";
  db::upsert_copy_pattern_file(*db_, project_id_, ".env", db::Blob(old.begin(), old.end()));
  drain();

  EXPECT_EQ(call("write_env_file", {{"project_id", project_id_},
                                    {"pattern", ".env"},
                                    {"entries", Json::array({{{"key", "A"}, {"value", "x y"}}, {{"key", "C"}, {"value", "1"}}})}}),
            nullptr);
  auto stored = db::get_copy_pattern_file(*db_, project_id_, ".env");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->content.begin(), stored->content.end()), "# top\nA=\"x y\" # keep me\nC=1\n");
  EXPECT_EQ(call("read_env_file", {{"project_id", project_id_}, {"pattern", ".env"}}),
            Json::array({{{"key", "A"}, {"value", "x y"}}, {{"key", "C"}, {"value", "1"}}}));
  auto events = drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "project:files_synced");
  EXPECT_EQ(events[0].payload_json, Json(project_id_).dump()) << "a bare JSON text";
  EXPECT_EQ(events[1].name, "project:env_changed");
  EXPECT_EQ(events[1].payload_json, Json(project_id_).dump());
  EXPECT_EQ(events[2].name, "mcp_servers:changed") << "the project's tool servers installed again";
}

TEST_F(EnvFileCommandsTest, ContentThatIsNotUtf8IsRefusedByReadAndReplacedByWrite) {
  const db::Blob bad = {'A', '=', 0xff, '\n'};
  db::upsert_copy_pattern_file(*db_, project_id_, ".env", bad);
  const std::string err = error_of("read_env_file", {{"project_id", project_id_}, {"pattern", ".env"}});
  EXPECT_NE(err.find("File .env is not valid UTF-8: "), std::string::npos) << err;
  call("write_env_file", {{"project_id", project_id_}, {"pattern", ".env"}, {"entries", Json::array({{{"key", "B"}, {"value", "2"}}})}});
  auto stored = db::get_copy_pattern_file(*db_, project_id_, ".env");
  EXPECT_EQ(std::string(stored->content.begin(), stored->content.end()), "B=2\n");
}

TEST_F(EnvFileCommandsTest, EscapingPatternsAreRefusedBeforeAnyReadAndEnvNamesAnnounceTheEnvChange) {
  for (const char* pattern : {"../x", "a..b", "/x", "sub/../../x"}) {
    for (const char* name : {"read_env_file", "write_env_file"}) {
      Json args = {{"project_id", project_id_}, {"pattern", pattern}, {"entries", Json::array()}};
      if (std::string(name) == "read_env_file") args.erase("entries");
      EXPECT_EQ(error_of(name, args), Error::invalid_operation("Invalid pattern").display()) << name << " " << pattern;
    }
  }
  EXPECT_TRUE(drain().empty());
  state::AppState bare;
  try {
    command_table().call(bare, "read_env_file", {{"project_id", "p"}, {"pattern", "../x"}});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), Error::internal("Database not initialized").display()) << "the database comes first";
  }

  struct Case {
    const char* pattern;
    bool env_changed;
  };
  for (const Case& c : std::vector<Case>{{".envrc", true}, {"sub/.env.local", true}, {"config/env", false},
                                         {".env.d/settings", false}}) {
    call("write_env_file", {{"project_id", project_id_}, {"pattern", c.pattern}, {"entries", Json::array()}});
    auto events = drain();
    ASSERT_EQ(events.size(), c.env_changed ? 3u : 1u) << c.pattern;
    EXPECT_EQ(events[0].name, "project:files_synced");
    if (c.env_changed) {
      EXPECT_EQ(events[1].name, "project:env_changed");
    }
  }
}

}  // namespace
}  // namespace vornelith::commands
