#include "agents/checkpoint_titles.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::agents::title_gen {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string parse_error(std::string_view reply) {
  try {
    parse_response(reply);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::UnreadableReply);
    return e.what();
  }
  return "(parsed)";
}

TEST(BuildPrompt, FillsTheTemplateWithConversationAndDiff) {
  EXPECT_EQ(build_prompt("diff --git a/x b/x\n+1", {"first", "second"}),
            "You are summarizing a code change for a checkpoint title. Output ONLY two lines, no preamble:\n"
            "TITLE: <short title, max 60 characters, imperative mood>\n"
            "DESCRIPTION: <one-sentence description of what changed and why>\n\n"
            "Recent conversation context (for tone / what the user was working on):\n"
            "first\n---\nsecond\n\n"
            "Diff to summarize:\n"
            "diff --git a/x b/x\n+1\n");
}

TEST(BuildPrompt, EmptyConversationAndUncutDiff) {
  std::string big_diff(200000, 'd');
  auto prompt = build_prompt(big_diff, {});
  EXPECT_NE(prompt.find("what the user was working on):\n(no recent conversation)\n\nDiff to summarize:\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n" + big_diff + "\n"));
  // A single entry is used as it is, without a separator.
  auto one = build_prompt("", {"  only entry  "});
  EXPECT_NE(one.find("):\n  only entry  \n\nDiff"), std::string::npos);
  EXPECT_EQ(one.find("---"), std::string::npos);
}

TEST(OneShotArgsFor, OnlyClaudeCodeHasAOneShotCommand) {
  EXPECT_EQ(one_shot_args_for("claude-code", "the prompt"),
            (OneShotCommand{"claude", {"-p", "--model", "claude-haiku-4-5"}, "the prompt"}));
  for (const char* type : {"codex", "opencode", "gemini-cli", "", "Claude-Code", "claude"}) {
    EXPECT_EQ(one_shot_args_for(type, "the prompt"), std::nullopt) << type;
  }
}

TEST(StripLabel, FindsTheLabelAnywhereWithoutRegardToCase) {
  struct Case {
    std::string line;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"TITLE: Add parser", " Add parser"},
      {"title:Add parser", "Add parser"},
      {"1. Title: Add parser", " Add parser"},
      {"**TITLE:** Add parser", "** Add parser"},
      {"TITLE:", ""},
      {"TITLE: a TITLE: b", " a TITLE: b"},
      {"TITLE Add parser", std::nullopt},
      {"TITL", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_label(c.line, "TITLE:"), c.rest) << c.line;
}

TEST(ParseResponse, ReadsTitleAndDescription) {
  struct Case {
    std::string reply;
    GeneratedTitle expected;
  };
  const Case cases[] = {
      {"TITLE: Add config loader\nDESCRIPTION: Reads the project file at start.\n",
       {"Add config loader", "Reads the project file at start."}},
      {"  TITLE:   Add config loader  \r\n\r\n\tDESCRIPTION:\tReads it.\r\n", {"Add config loader", "Reads it."}},
      {"TITLE: Only a title", {"Only a title", ""}},
      {"title: lower case\ndescription: also lower", {"lower case", "also lower"}},
      // Chatter around the two lines, list numbers and emphasis marks.
      {"Sure! Here is the summary:\n\n1. **Title:** Fix crash\n2. Description: Guards the null case.\nHope this helps",
       {"** Fix crash", "Guards the null case."}},
      // A later line wins, also with an empty text; a line with both labels is a title line.
      {"TITLE: first\nTITLE: second\nDESCRIPTION: one\nDESCRIPTION:", {"second", ""}},
      {"TITLE: t DESCRIPTION: d", {"t DESCRIPTION: d", ""}},
      {"DESCRIPTION: before\nTITLE: after", {"after", "before"}},
      // The length the prompt asks for is not enforced.
      {"TITLE: " + std::string(300, 'x'), {std::string(300, 'x'), ""}},
      {"TITLE: Ändere Übersetzung ✓", {"Ändere Übersetzung ✓", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_response(c.reply), c.expected) << c.reply;
  }
}

TEST(ParseResponse, FailsWithoutANonEmptyTitle) {
  struct Case {
    std::string reply;
    std::string message;
  };
  const Case cases[] = {
      {"TITLE:", "could not parse agent output: no TITLE line in response (got 6 chars)"},
      {"", "could not parse agent output: no TITLE line in response (got 0 chars)"},
      {"\n \r\n", "could not parse agent output: no TITLE line in response (got 4 chars)"},
      {"DESCRIPTION: no title", "could not parse agent output: no TITLE line in response (got 21 chars)"},
      {"TITLE: first\nTITLE:   ", "could not parse agent output: no TITLE line in response (got 22 chars)"},
      {"{\"title\": \"x\"}", "could not parse agent output: no TITLE line in response (got 14 chars)"},
      // Characters, not bytes.
      {"Überblick", "could not parse agent output: no TITLE line in response (got 9 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.reply), c.message) << c.reply;
}

TEST(GeneratedTitleJson, KeysInOrder) {
  EXPECT_EQ(codec::to_json_text(GeneratedTitle{"Add x", ""}), R"({"title":"Add x","description":""})");
}

TEST(TitleError, DisplayTexts) {
  struct Case {
    Error error;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {Error::unsupported_agent("codex"), Error::Kind::UnsupportedAgent,
       "agent type \"codex\" not supported for title generation"},
      {Error::unsupported_agent("a\"b\\c\nd\x01"), Error::Kind::UnsupportedAgent,
       "agent type \"a\\\"b\\\\c\\nd\\u{1}\" not supported for title generation"},
      {Error::cannot_start("No such file or directory"), Error::Kind::CannotStart,
       "could not spawn agent: No such file or directory"},
      {Error::failed_run(-1, "killed"), Error::Kind::FailedRun, "agent process exited non-zero (-1): killed"},
      {Error::timed_out(std::chrono::seconds(15)), Error::Kind::TimedOut, "agent process timed out after 15s"},
      {Error::unreadable_reply("why"), Error::Kind::UnreadableReply, "could not parse agent output: why"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

// A fake `claude` on the test's PATH that records how it was started and answers with `body`.
class GenerateTitle : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir / "bin");
    stdfs::create_directories(dir / "wt");
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    env.set("VORNELITH_GIT_SHIM_INVOKED", std::nullopt);
  }
  void fake_claude(const std::string& body) {
    std::string rec = (dir / "rec").string();
    auto p = dir.write("bin/claude", "#!/bin/sh\nmkdir -p '" + rec + "'\n" +
                                         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + rec + "/args'\n" +
                                         "pwd -P > '" + rec + "/cwd'\n" +
                                         "printf '%s' \"${VORNELITH_GIT_SHIM_INVOKED-unset}\" > '" + rec +
                                         "/env'\n" + "cat > '" + rec + "/stdin'\n" + body);
    stdfs::permissions(p, stdfs::perms(0755));
  }
  GeneratedTitle generate(const std::string& agent_type = "claude-code", TitleRunOptions options = {}) {
    return generate_checkpoint_title(agent_type, dir / "wt", "+added line", {"user: add it"}, options);
  }
  std::string failure(const std::string& agent_type = "claude-code", TitleRunOptions options = {},
                      std::optional<Error::Kind> kind = std::nullopt) {
    try {
      generate(agent_type, options);
    } catch (const Error& e) {
      if (kind) {
        EXPECT_EQ(e.kind(), *kind);
      }
      return e.what();
    }
    return "(generated)";
  }
  TempDir dir;
  ScopedEnv env;
};

TEST_F(GenerateTitle, RunsClaudeOnceInTheWorktreeAndParsesItsOutput) {
  fake_claude("printf 'Here you go:\\r\\nTITLE: Add the loader\\r\\nDESCRIPTION: Loads files.\\r\\n'\n");
  EXPECT_EQ(generate(), (GeneratedTitle{"Add the loader", "Loads files."}));

  std::string prompt = build_prompt("+added line", {"user: add it"});
  // The prompt comes only on standard input, never in the argument vector.
  EXPECT_EQ(read_file(dir / "rec/args"), std::string("-p\0--model\0claude-haiku-4-5\0", 28));
  EXPECT_EQ(read_file(dir / "rec/cwd"), stdfs::canonical(dir / "wt").string() + "\n");
  EXPECT_EQ(read_file(dir / "rec/env"), "1");
  EXPECT_EQ(read_file(dir / "rec/stdin"), prompt);
}

TEST_F(GenerateTitle, FailedRunsBecomeTitleErrors) {
  struct Case {
    std::string body;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"echo 'TITLE: ignored'; echo 'quota exceeded' >&2; exit 3\n", Error::Kind::FailedRun,
       "agent process exited non-zero (3): quota exceeded\n"},
      {"kill -9 $$\n", Error::Kind::FailedRun, "agent process exited non-zero (-1): "},
      {"printf 'I cannot help with that.'\n", Error::Kind::UnreadableReply,
       "could not parse agent output: no TITLE line in response (got 24 chars)"},
      {"exit 0\n", Error::Kind::UnreadableReply,
       "could not parse agent output: no TITLE line in response (got 0 chars)"},
  };
  for (const auto& c : cases) {
    fake_claude(c.body);
    EXPECT_EQ(failure("claude-code", {}, c.kind), c.text) << c.body;
  }
}

TEST_F(GenerateTitle, UnsupportedAgentRunsNothing) {
  fake_claude("echo 'TITLE: x'\n");
  for (const char* type : {"codex", "opencode", "gemini-cli"}) {
    EXPECT_EQ(failure(type, {}, Error::Kind::UnsupportedAgent),
              "agent type \"" + std::string(type) + "\" not supported for title generation");
  }
  EXPECT_FALSE(stdfs::exists(dir / "rec"));
}

TEST_F(GenerateTitle, MissingProgramCannotStart) {
  auto text = failure("claude-code", {}, Error::Kind::CannotStart);
  EXPECT_TRUE(text.starts_with("could not spawn agent: ")) << text;
  EXPECT_NE(text.find("claude"), std::string::npos) << text;
}

TEST_F(GenerateTitle, OverstayingTheTimeLimitIsATimeOut) {
  // The program would sleep far beyond the limit; the injected clock runs out at once.
  fake_claude("exec sleep 60\n");
  auto real_start = std::chrono::steady_clock::now();
  int calls = 0;
  TitleRunOptions options;
  options.clock = [&] { return real_start + (calls++ == 0 ? std::chrono::seconds(0) : std::chrono::seconds(16)); };
  EXPECT_EQ(failure("claude-code", options, Error::Kind::TimedOut), "agent process timed out after 15s");
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vornelith::agents::title_gen
