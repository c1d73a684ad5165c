#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"
#include "pty/agent_state.hpp"
#include "support/log_capture.hpp"

namespace vornelith::pty {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(StripAnsi, RemovesSequencesFromRealTerminalOutput) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[5Cb", "a b"},
      {"a \x1b[5Cb", "a b"},  // never two blanks
      {"line\n\x1b[3Gx", "line\nx"},  // nor a blank after a line feed
      {"\x1b[10;1Hhello", " hello"},  // an empty output gets the blank
      {"a\x1b[4;2fb\x1b[2dc", "a b c"},
      {"\x1b[2K\x1b[1Aline\r\n", "line\r\n"},  // erase and cursor-up are no blanks
      {"\x1b[?25l\x1b[?2004hready\x1b[?25h", "ready"},
      {"\x1b[38;2;255;128;0morange\x1b[39m", "orange"},
      {"\x1b]0;title\x07ok", "ok"},
      {"\x1b]8;;https://example.invalid\x1b\\link\x1b]8;;\x1b\\", "link"},  // OSC closed by ESC backslash
      {"x\x1b(By", "xy"},  // a character-set choice goes whole
      {"\x1b(B\x1b[mplain", "plain"},  // the usual attribute reset
      {"a\x1b$)Cb", "ab"},
      {"a\x1b(", "a"},
      {"a\x1b" "7b\x1b" "8c\x1b=d\x1bMe", "abcde"},  // save, restore, keypad, reverse index
      {"x\x1b" "\xc3\xa9" "y", "xy"},  // the whole character after ESC goes
      {"caf\xc3\xa9 \xe2\x9d\xaf ", "caf\xc3\xa9 \xe2\x9d\xaf "},
      {std::string("a\bb\rc\x07\0" "d", 8), std::string("a\bb\rc\x07\0" "d", 8)},  // other controls are kept
      {"abc\x1b", "abc"},
      {"ok\x1b[38;5;2", "ok"},  // unterminated control sequence
      {"ok\x1b]0;no end", "ok"},
      {"ok\x1b]0;title\x1b", "ok"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.input), c.expected) << codec::Json(c.input).dump();
}

TEST(AgentStateText, WordsInEveryForm) {
  const std::vector<std::pair<AgentState, std::string>> cases = {{AgentState::Idle, "idle"},
                                                                  {AgentState::Working, "working"},
                                                                  {AgentState::Permission, "permission"},
                                                                  {AgentState::Error, "error"}};
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(agent_state_to_string(state), text);
    EXPECT_EQ(codec::encode(state), codec::Json(text));
    EXPECT_EQ(codec::decode<AgentState>(codec::Json(text)), state);
  }
}

class Detector : public ::testing::Test {
 protected:
  StateDetector::TimePoint now{};
  StateDetector make(const std::string& agent_type) {
    return StateDetector(agent_type, [this] { return now; });
  }
  // A detector that has gone quiet after some plain output: Idle.
  StateDetector idle(const std::string& agent_type) {
    StateDetector d = make(agent_type);
    d.feed("Done. All tests pass.\r\n");
    now += 2001ms;
    EXPECT_EQ(d.check_timeout(), AgentState::Idle);
    return d;
  }
};

TEST_F(Detector, PermissionPhrasesPerAgentType) {
  struct Case {
    std::string agent_type;
    std::string output;
    bool permission;
  };
  const std::vector<Case> cases = {
      {"codex", "Overwrite config.toml? [Y/n] ", true},
      {"codex", "Delete 3 files? \x1b[1m[y/N]\x1b[0m", true},
      {"codex", "\x1b[32mAllow\x1b[0m   \x1b[31mDeny\x1b[0m", true},
      {"codex", "Allow network access for this run", false},  // Allow without Deny
      {"codex", "Do you want to run `npm test`?", false},
      {"codex", "[y/n]", false},  // case matters
      {"claude-code", "Do you want to make this edit to main.rs?", true},
      {"claude-code", "\x1b[1m Yes\x1b[0m / No, and tell me what to do differently. Shall I proceed", true},
      {"claude-code", "Yes, No", false},
      {"claude-code", "Allow once\r\nDeny\r\n", true},
      {"claude-code", "Continue? [Y/n]", true},
      {"claude-code", "Allowing edits", false},
      {"gemini-cli", "Apply patch? [y/N]", true},
  };
  for (const auto& c : cases) {
    StateDetector d = make(c.agent_type);
    auto changed = d.feed(c.output);
    EXPECT_EQ(d.state(), c.permission ? AgentState::Permission : AgentState::Working)
        << c.agent_type << " " << codec::Json(c.output).dump();
    EXPECT_EQ(changed.has_value(), c.permission);
  }
}

TEST_F(Detector, PermissionHoldsUntilInputOrPushedOut) {
  StateDetector d = make("codex");
  EXPECT_EQ(d.feed("Run the migration now? [Y/n] "), AgentState::Permission);
  EXPECT_EQ(d.feed("\x1b[2K still waiting for an answer\r\n"), std::nullopt);
  EXPECT_EQ(d.state(), AgentState::Permission);

  // Newer output pushes the phrase out of the kept 4096 bytes: working again.
  EXPECT_EQ(d.feed(repeat("building crate ...\r\n", 250)), AgentState::Working);

  // Input forgets the prompt at once.
  StateDetector answered = make("codex");
  answered.feed("Apply? [y/N] ");
  EXPECT_EQ(answered.note_input(false), AgentState::Working);
  EXPECT_EQ(answered.feed("applying\r\n"), std::nullopt);
  EXPECT_EQ(answered.state(), AgentState::Working);
}

TEST_F(Detector, KeptOutputIsTheNewest4096BytesHoweverItArrives) {
  // "[Y/n]" and x's after it, arriving in chunks of the given sizes: the prompt is seen while its
  // "[" is within the newest 4096 bytes.
  struct Case {
    std::vector<size_t> chunks;  // the sizes the prompt and its filler arrive in, in order
    bool permission;
  };
  const std::vector<Case> cases = {
      {{4096}, true},              // prompt and 4091 bytes in one chunk: exactly full
      {{4097}, false},             // one byte more pushes the prompt's "[" out
      {{5, 4091}, true},           // a long chunk after the prompt
      {{5, 4092}, false},
      {{5, 4096}, false},          // a chunk of exactly the kept size replaces all of it
      {{2, 3, 4091}, true},        // the prompt split across chunks
      {{5, 100, 3991}, true},
      {{5, 100, 3992}, false},
      {{5, 4000, 91}, true},
      {{5, 4000, 92}, false},
      {{5, 3000, 5000}, false},
  };
  for (const auto& c : cases) {
    StateDetector d = make("codex");
    d.feed("Continue? ");
    const std::string output = "[Y/n]" + std::string(4200, 'x');
    size_t at = 0;
    for (size_t size : c.chunks) {
      d.feed(std::string_view(output).substr(at, size));
      at += size;
    }
    EXPECT_EQ(d.state(), c.permission ? AgentState::Permission : AgentState::Working)
        << ::testing::PrintToString(c.chunks);
  }
}

TEST_F(Detector, CodexQuestionIsPermissionOnlyAfterSilence) {
  StateDetector claude = make("claude-code");
  EXPECT_EQ(claude.feed("Do you want to create tests/foo.rs?\r\n"), AgentState::Permission);

  StateDetector codex = make("codex");
  EXPECT_EQ(codex.feed("Do you want to create tests/foo.rs?\r\n"), std::nullopt);
  now += 2000ms;
  EXPECT_EQ(codex.check_timeout(), std::nullopt);  // not yet more than 2000 ms
  now += 1ms;
  EXPECT_EQ(codex.check_timeout(), AgentState::Permission);
  EXPECT_EQ(codex.check_timeout(), std::nullopt);  // judged once
}

TEST_F(Detector, ClaudePromptLineMeansIdle) {
  struct Case {
    std::string agent_type;
    std::string output;
    bool idle;
  };
  const std::vector<Case> cases = {
      {"claude-code", "\x1b[2m\xe2\x94\x80\xe2\x94\x80\r\n\x1b[1m>\x1b[0m \x1b[7m \x1b[0m", true},
      {"claude-code", "Edited 2 files\r\n  >  \r\n", true},  // a closing line break is not a new line
      {"claude-code", "Edited 2 files\n>\n\n", false},        // the last line is empty
      {"claude-code", "> add tests", false},
      {"claude-code", "Edited 2 files", false},
      {"codex", "\r\n>\r\n", false},  // only claude-code has this prompt rule
  };
  for (const auto& c : cases) {
    StateDetector d = make(c.agent_type);
    d.feed(c.output);
    EXPECT_EQ(d.state(), c.idle ? AgentState::Idle : AgentState::Working) << codec::Json(c.output).dump();
  }
}

TEST_F(Detector, IdleWakesAfterEightyVisibleCharacters) {
  const std::string nul(1, '\0');
  const std::string blanks = " \t\r\n\v\f" + nul;  // every ASCII character that does not show
  // Each holds 79 visible characters, in long runs of white space as well as short ones.
  const std::vector<std::string> outputs = {
      // between escape sequences, blanks, tabs, NUL, no-break and ideographic spaces
      "\x1b[32m" + repeat("a", 40) + "\x1b[0m \t" + nul + "\xc2\xa0" + repeat("b", 39) + "\xe3\x80\x80\r\n",
      repeat(blanks, 40) + repeat("v" + blanks, 79) + repeat(blanks, 40),
      repeat("w" + repeat(" ", 60), 79),
      // ideographic spaces across the points where long ASCII text is counted a stretch at a time
      repeat(repeat(" ", 62) + "\xe3\x80\x80" + "x", 79),
      repeat("\xc3\xa9" + repeat(" ", 70), 79),
  };
  for (const auto& output : outputs) {
    StateDetector d = idle("codex");
    EXPECT_EQ(d.feed(output), std::nullopt) << codec::Json(output).dump();
    EXPECT_EQ(d.state(), AgentState::Idle);
    now += 3000ms;  // still inside the counting window
    EXPECT_EQ(d.feed("c"), AgentState::Working) << codec::Json(output).dump();
  }
}

TEST_F(Detector, IdleCountStartsAgainAfterThreeSeconds) {
  StateDetector d = idle("codex");
  EXPECT_EQ(d.feed(repeat("x", 79)), std::nullopt);
  now += 3001ms;
  EXPECT_EQ(d.feed("y"), std::nullopt);  // counted afresh: 1
  EXPECT_EQ(d.feed(repeat("z", 78)), std::nullopt);
  EXPECT_EQ(d.state(), AgentState::Idle);
  EXPECT_EQ(d.feed("!"), AgentState::Working);
}

TEST_F(Detector, OutputRightAfterResizeIsRedraw) {
  StateDetector d = idle("codex");
  d.note_resize();
  now += 1499ms;
  EXPECT_EQ(d.feed(repeat("redrawn screen line ", 20)), std::nullopt);
  EXPECT_EQ(d.state(), AgentState::Idle);

  // A working agent redrawn after a resize: the redraw does not count as output, so the silence
  // that began before the resize ends the turn.
  StateDetector w = make("codex");
  w.feed("thinking\r\n");
  now += 1000ms;
  w.note_resize();
  now += 1001ms;
  w.feed("thinking\r\n");
  EXPECT_EQ(w.check_timeout(), AgentState::Idle);

  // At 1500 ms the output counts again.
  StateDetector late = idle("codex");
  late.note_resize();
  now += 1500ms;
  EXPECT_EQ(late.feed(repeat("x", 80)), AgentState::Working);
}

TEST_F(Detector, SilenceJudgesTheLastLines) {
  struct Case {
    std::string output;
    AgentState expected;
  };
  const std::vector<Case> cases = {
      {"Which approach should I take?\r\n\r\n", AgentState::Permission},
      {"Pick one:\r\n1. Keep both\r\n2) Take theirs\r\n3. Take ours\r\n", AgentState::Permission},
      {"\x1b[1m 9. first\x1b[0m\n\x1b[1m10) second\x1b[0m\n", AgentState::Permission},
      {"1. Only one option\r\nthen more text\r\n", AgentState::Idle},
      {"100. not an option\n123) nor this\n", AgentState::Idle},
      {"1 . spaced\n2 ) spaced\n", AgentState::Idle},
      {"Is this a question? No.\r\n", AgentState::Idle},
      {"\x1b[2K\x1b[1G   \r\n\t\r\n", AgentState::Idle},  // nothing visible left
      {"?\n" + repeat("line\n", 10), AgentState::Idle},
      // Options beyond the newest ten non-empty lines are not seen.
      {"1. a\n2. b\n" + repeat("line\n", 9), AgentState::Idle},
      {"1. a\n2. b\n" + repeat("line\n\n", 8), AgentState::Permission},
  };
  for (const auto& c : cases) {
    StateDetector d = make("codex");
    d.feed(c.output);
    now += 2001ms;
    EXPECT_EQ(d.check_timeout(), c.expected) << codec::Json(c.output).dump();
  }
}

TEST_F(Detector, NoTimeoutBeforeOutputOrOutsideWorking) {
  StateDetector fresh = make("codex");
  now += 10s;
  EXPECT_EQ(fresh.check_timeout(), std::nullopt);

  StateDetector asking = make("codex");
  asking.feed("Proceed? [Y/n]");
  now += 10s;
  EXPECT_EQ(asking.check_timeout(), std::nullopt);
  EXPECT_EQ(asking.state(), AgentState::Permission);
}

TEST_F(Detector, LongTailsAreLoggedAndJudgedOnTheirEnd) {
  const std::string menu = "1. one\n2. two\n";
  struct Case {
    std::string output;
    bool logged;
    AgentState expected;
  };
  const std::vector<Case> cases = {
      {menu + repeat("z", 100 - menu.size()), false, AgentState::Permission},  // 100 bytes
      {menu + repeat("z", 101 - menu.size()), true, AgentState::Permission},
      {menu + repeat("z", 500 - menu.size()), true, AgentState::Permission},  // judged whole
      {menu + repeat("z", 501 - menu.size()), true, AgentState::Idle},        // the menu is cut off
      {menu + repeat("z", 4000 - menu.size()), true, AgentState::Idle},
  };
  for (const auto& c : cases) {
    LogCapture log;
    StateDetector d = make("codex");
    d.feed(c.output);
    now += 2001ms;
    EXPECT_EQ(d.check_timeout(), c.expected) << c.output.size();
    EXPECT_EQ(log.contains("[StateDetector] idle timeout (codex), stripped tail: \""), c.logged) << c.output.size();
  }

  LogCapture log;
  StateDetector d = make("codex");
  d.feed(menu + repeat("z", 4000 - menu.size()));
  now += 2001ms;
  d.check_timeout();
  EXPECT_TRUE(log.contains("stripped tail: \"" + repeat("z", 600) + "\""));
  EXPECT_FALSE(log.contains(repeat("z", 601)));
}

TEST_F(Detector, TailsAreCutAtCharacterBoundaries) {
  LogCapture log;
  StateDetector d = make("codex");
  // 801 bytes of two-byte characters: the last 600 bytes start inside one.
  d.feed("\x1b[1m" + repeat("\xc3\xa9", 400) + "?\x1b[0m\r\n");
  now += 2001ms;
  EXPECT_EQ(d.check_timeout(), AgentState::Permission);
  EXPECT_TRUE(log.contains("stripped tail: \"" + repeat("\xc3\xa9", 298) + "?\\r\\n\""));
  EXPECT_FALSE(log.contains(repeat("\xc3\xa9", 299)));
}

TEST_F(Detector, InputAndTypingRules) {
  // Unsubmitted input leaves an idle agent idle; submitted input wakes it.
  StateDetector d = idle("codex");
  EXPECT_EQ(d.note_input(false), std::nullopt);
  EXPECT_EQ(d.state(), AgentState::Idle);
  EXPECT_EQ(d.note_input(true), AgentState::Working);
  EXPECT_EQ(d.note_input(true), std::nullopt);

  // Typing wakes an idle agent and leaves the rest alone, the prompt text included.
  StateDetector t = idle("codex");
  EXPECT_EQ(t.note_typing(), AgentState::Working);
  StateDetector asking = make("codex");
  asking.feed("Continue? [Y/n]");
  EXPECT_EQ(asking.note_typing(), std::nullopt);
  EXPECT_EQ(asking.feed("y"), std::nullopt);
  EXPECT_EQ(asking.state(), AgentState::Permission);
}

}  // namespace
}  // namespace vornelith::pty
