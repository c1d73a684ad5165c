/*
 * Checks how a stored Claude Code conversation is put where a resumed session looks for it under
 * the home directory. The first tests take the steps singly: encoding the working directory as a
 * folder name, building the history path, comparing directories and rewriting JSON values. The
 * fixture tests then run the whole restore against a temporary home and read back the file it
 * leaves. In each restore case the spawn arguments come back unchanged, even when the history
 * cannot be written.
 */
#include "pty/claude_conversations.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::LogCapture;

const std::vector<std::string> kArgs = {"claude", "--resume", "conv-1"};

// ASCII letters, digits, dashes and underscores stay, and runs are not merged: in "/w/\xff\xfe"
// the second slash and two invalid bytes give three dashes after the w.
TEST(ClaudeConversationPath, EncodesEveryOtherCharacterAsOneDash) {
  struct Case {
    std::string cwd;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"/srv/app/my.repo", "-srv-app-my-repo"},
      {"/home/u/my repo", "-home-u-my-repo"},
      {"/w/caf\xc3\xa9_x-1", "-w-caf-_x-1"},        // a two-byte letter is one character
      {"/w/\xf0\x9f\x98\x80z", "-w--z"},             // so is a four-byte one
      {"/w/\xff\xfe", "-w---"},                      // each invalid byte becomes one U+FFFD
      {"/a__b--c", "-a__b--c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(encode_claude_project_dir(c.cwd), c.encoded);
  }
}

TEST(ClaudeConversationPath, UnderHomeAndNeverOutsideTheProjectsDirectory) {
  EXPECT_EQ(claude_history_path("/srv/app/my.repo", "abc-123", stdfs::path("/h")),
            stdfs::path("/h/.claude/projects/-srv-app-my-repo/abc-123.jsonl"));
  EXPECT_EQ(claude_history_path("/srv/a", "abc", std::nullopt), std::nullopt);
  // The explicit length 3 keeps the NUL inside the last id; built from the bare literal it would
  // end at "a", which is an acceptable id.
  for (const std::string& bad : std::vector<std::string>{"", "../../x", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(claude_history_path("/srv/a", bad, stdfs::path("/h")), std::nullopt) << bad;
  }
  // With the home argument left out, the path falls under this temporary home, so it must exist
  // before the call.
  HermeticHome home;
  EXPECT_EQ(claude_history_path("/x", "id"), home.home() / ".claude/projects/-x/id.jsonl");
}

// Repeated and trailing separators and "." components make no difference, but ".." is not
// resolved, case counts, and a relative path never equals an absolute one.
TEST(ClaudeConversationPath, MatchesSpawnDirectoryByComponents) {
  struct Case {
    std::string stored;
    std::string cwd;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"/srv/app", "/srv/app", true},       {"/srv/app/", "/srv/app", true},
      {"/srv//app", "/srv/app", true},      {"/srv/./app", "/srv/app/", true},
      {"/srv/App", "/srv/app", false},      {"/srv/x/../app", "/srv/app", false},
      {"/srv/app/sub", "/srv/app", false},  {"srv/app", "/srv/app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " vs " + c.cwd);
    EXPECT_EQ(claude_history_matches_spawn(c.stored, c.cwd), c.matches);
  }
}

// Only string values change, so the null cwd and the numeric sessionId survive. The ordered JSON
// type keeps "z" first, which the exact text comparison relies on.
TEST(ClaudeConversationRewrite, ReplacesStringsAtEveryDepthOnly) {
  auto v = nlohmann::ordered_json::parse(
      R"({"z":1,"sessionId":"old","cwd":"/old","nested":[{"cwd":null,"sessionId":7},{"deep":{"cwd":"/o","sessionId":"s"}}]})");
  rewrite_claude_history_value(v, "new", "/new");
  EXPECT_EQ(v.dump(),
            R"({"z":1,"sessionId":"new","cwd":"/new","nested":[{"cwd":null,"sessionId":7},{"deep":{"cwd":"/new","sessionId":"new"}}]})");
}

class ClaudeRestore : public ::testing::Test {
 protected:
  stdfs::path cwd = "/srv/work/my.repo";
  // The folder name is the encoded form of cwd, written out by hand; change both together.
  stdfs::path path() const { return home.home() / ".claude/projects/-srv-work-my-repo/conv-1.jsonl"; }
  std::vector<std::string> restore(std::string_view stored) {
    return restore_claude_history_for_spawn(kArgs, "conv-1", cwd, stored);
  }
  HermeticHome home;
};

// The whitespace-only line is dropped, and the last record gains the line feed it lacked.
TEST_F(ClaudeRestore, RewritesTheStoredConversationForTheNewPlace) {
  const std::string stored =
      "{\"type\":\"user\",\"sessionId\":\"old\",\"cwd\":\"/old/wt\",\"message\":{\"cwd\":\"/old/wt\"}}\n"
      " \t\r\n"
      "{\"sessionId\":\"old\",\"cwd\":3,\"toolUseResult\":[{\"sessionId\":\"old\",\"cwd\":null}]}";
  EXPECT_EQ(restore(stored), kArgs);
  EXPECT_EQ(fs::read_file(path()),
            "{\"type\":\"user\",\"sessionId\":\"conv-1\",\"cwd\":\"/srv/work/my.repo\",\"message\":{\"cwd\":\"/srv/work/"
            "my.repo\"}}\n"
            "{\"sessionId\":\"conv-1\",\"cwd\":3,\"toolUseResult\":[{\"sessionId\":\"conv-1\",\"cwd\":null}]}\n");
}

// One unreadable line stops the rewrite for the whole text: even the valid first record keeps
// "old", and the blank line stays.
TEST_F(ClaudeRestore, MalformedConversationIsWrittenAsStored) {
  LogCapture logs;
  const std::string stored = "{\"sessionId\":\"old\",\"cwd\":\"/old\"}\n{not json\n\n";
  EXPECT_EQ(restore(stored), kArgs);
  EXPECT_EQ(fs::read_file(path()), stored);
  EXPECT_TRUE(logs.contains("failed to normalize Claude Code history for conv-1"));
}

// An existing file is kept when a top-level record has both this id and an equivalent directory;
// the unparsable line before it does not spoil the match.
TEST_F(ClaudeRestore, KeepsAFileOfThisConversationAndReplacesAnother) {
  struct Case {
    std::string name;
    std::string existing;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same directory with a trailing separator", "garbage\n{\"sessionId\":\"conv-1\",\"cwd\":\"/srv/work/my.repo/\"}\n",
       true},
      {"another directory", "{\"sessionId\":\"conv-1\",\"cwd\":\"/srv/other\"}\n", false},
      {"another conversation", "{\"sessionId\":\"conv-2\",\"cwd\":\"/srv/work/my.repo\"}\n", false},
      {"id only below the top level", "{\"m\":{\"sessionId\":\"conv-1\",\"cwd\":\"/srv/work/my.repo\"}}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(path().parent_path());
    fs::atomic_write(path(), c.existing);
    // The stored id and directory differ from every existing file, so a replaced file shows the
    // rewritten record.
    restore("{\"sessionId\":\"x\",\"cwd\":\"/y\"}\n");
    EXPECT_EQ(fs::read_file(path()),
              c.kept ? c.existing : std::string("{\"sessionId\":\"conv-1\",\"cwd\":\"/srv/work/my.repo\"}\n"));
  }
}

// An explicit nullopt must not fall back to the fixture's home, hence the check that nothing
// appeared there.
TEST_F(ClaudeRestore, NoHomeDirectoryWritesNothing) {
  EXPECT_EQ(restore_claude_history_for_spawn(kArgs, "conv-1", cwd, "{\"a\":1}\n", std::nullopt), kArgs);
  EXPECT_FALSE(stdfs::exists(home.home() / ".claude"));
}

TEST_F(ClaudeRestore, DirectoryFailureIsLoggedAndTheSpawnGoesOn) {
  LogCapture logs;
  // A regular file named .claude makes creating the directories below it fail. The temporary
  // stream closes at the end of this statement, before the restore runs.
  std::ofstream(home.home() / ".claude") << "a file where the directory belongs";
  EXPECT_EQ(restore("{\"a\":1}\n"), kArgs);
  EXPECT_TRUE(logs.contains("failed to create Claude Code history directory"));
  EXPECT_TRUE(logs.contains("failed to prepare Claude Code history for conv-1 at " + path().string()));
}

}  // namespace
}  // namespace vornelith::pty
