// Which command lines the shim forwards and which it refuses, with which hint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_shim/decision.hpp"

namespace vornelith::git_shim {
namespace {

struct Case {
  std::vector<std::string> args;
  std::string_view hint;  // empty: forwarded
};

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    Decision d = decide(views);
    if (c.hint.empty()) {
      EXPECT_TRUE(d.forward) << show(c.args) << " refused: " << d.hint;
    } else {
      EXPECT_FALSE(d.forward) << show(c.args) << " forwarded";
      EXPECT_EQ(d.hint, c.hint) << show(c.args);
    }
  }
}

constexpr std::string_view kForwarded;

TEST(Decide, GlobalOptionsAreSkippedAndTheSubcommandAfterThemJudged) {
  expect_all({
      {{}, kForwarded},
      // Options and their values are skipped; what follows is judged like any command line.
      {{"-C", "/some/dir", "commit", "-m", "msg"}, hints::kCommit},
      {{"-C", ".", "push"}, hints::kPush},
      {{"-C", ".", "status"}, kForwarded},
      {{"-c", "user.name=x", "push"}, hints::kPush},
      {{"--git-dir=/x", "reset", "--hard"}, hints::kReset},
      {{"--git-dir", "/x", "update-ref", "refs/heads/main", "HEAD"}, hints::kUpdateRef},
      {{"--git-dir=x", "update-ref", "r"}, hints::kUpdateRef},
      {{"--work-tree", "w", "--bare", "--no-pager", "-P", "tag", "v1"}, hints::kTag},
      {{"--namespace=n", "-p", "log"}, kForwarded},
      {{"--exec-path=/x", "-C", "a", "-C", "b", "stash", "list"}, kForwarded},
      // A value that looks like a command is still the option's value.
      {{"-C", "push", "status"}, kForwarded},
      {{"-c", "commit", "diff"}, kForwarded},
      // Options alone, options that answer by themselves and unknown options go to git.
      {{"--version"}, kForwarded},
      {{"--help", "push"}, kForwarded},
      {{"--exec-path"}, kForwarded},
      {{"--list-cmds=main"}, kForwarded},
      {{"-C", "."}, kForwarded},
      {{"-C"}, kForwarded},
      {{"--frobnicate", "push"}, kForwarded},
      {{"-"}, kForwarded},
      // A subcommand that is not valid UTF-8 goes to git as it is.
      {{"\xff\xfe", "--hard"}, kForwarded},
      {{"comm\xc3"}, kForwarded},
      {{"-C", ".", "\xff"}, kForwarded},
      // The empty subcommand and valid non-ASCII names are unknown commands.
      {{""}, hints::kCommit},
      {{"st\xc3\xa4tus"}, hints::kCommit},
  });
  // The refusal names the subcommand, not the option before it.
  std::vector<std::string_view> line{"-C", ".", "push"};
  EXPECT_EQ(decide(line).subcommand, "push");
  EXPECT_EQ(subcommand_index(line), 2u);
}

TEST(Decide, ReadOnlyCommandsForwardAndTheRestAreRefusedWithTheirHint) {
  std::vector<Case> cases;
  for (const char* sub : {"add", "annotate", "blame", "cat-file", "check-ref-format", "count-objects", "describe",
                          "diff", "for-each-ref", "grep", "help", "log", "ls-files", "ls-tree", "merge-base",
                          "name-rev", "reflog", "restore", "rev-list", "rev-parse", "shortlog", "show", "show-ref",
                          "status", "var", "verify-commit", "verify-pack", "verify-tag", "version"}) {
    cases.push_back({{sub}, kForwarded});
    // Whatever follows does not matter for these.
    cases.push_back({{sub, "--hard", "--", "x"}, kForwarded});
  }
  std::vector<std::pair<const char*, std::string_view>> refused = {
      {"branch", hints::kBranch},          {"checkout", hints::kCheckout},   {"switch", hints::kCheckout},
      {"cherry-pick", hints::kCherryPick}, {"clean", hints::kClean},         {"clone", hints::kClone},
      {"fetch", hints::kFetch},            {"filter-branch", hints::kRewrite}, {"filter-repo", hints::kRewrite},
      {"replace", hints::kRewrite},        {"init", hints::kInit},           {"merge", hints::kMerge},
      {"pull", hints::kPull},              {"push", hints::kPush},           {"rebase", hints::kRebase},
      {"revert", hints::kRevert},          {"symbolic-ref", hints::kSymbolicRef}, {"tag", hints::kTag},
      {"update-ref", hints::kUpdateRef},   {"commit", hints::kCommit},
  };
  for (const auto& [sub, hint] : refused) {
    cases.push_back({{sub}, hint});
    // Even their read-only looking forms ("branch --list", "tag -l") are refused.
    cases.push_back({{sub, "--list", "--"}, hint});
  }
  // Exact, case-sensitive names; unknown commands (aliases too) get the checkpoint hint.
  cases.push_back({{"Status"}, hints::kCommit});
  cases.push_back({{"STATUS", "-s"}, hints::kCommit});
  cases.push_back({{"co", "main"}, hints::kCommit});
  cases.push_back({{"status "}, hints::kCommit});
  expect_all(cases);
}

TEST(Decide, ResetStashAndWorktreeForwardOnlyTheirSafeForms) {
  expect_all({
      {{"reset", "--hard"}, hints::kReset},
      {{"reset"}, hints::kReset},
      {{"reset", "HEAD~1"}, hints::kReset},
      {{"reset", "--hard", "--x"}, hints::kReset},
      {{"reset", "HEAD", "--", "file.txt"}, kForwarded},
      {{"reset", "--", "file.txt"}, kForwarded},
      {{"reset", "--hard", "HEAD", "--"}, kForwarded},  // any later "--" makes it the path form

      {{"stash"}, hints::kStash},
      {{"stash", "push"}, hints::kStash},
      {{"stash", "pop"}, hints::kStash},
      {{"stash", "-p", "list"}, hints::kStash},  // only the first argument counts
      {{"stash", "list"}, kForwarded},
      {{"stash", "show", "-p", "stash@{0}"}, kForwarded},

      {{"worktree"}, hints::kWorktree},
      {{"worktree", "add", "../x"}, hints::kWorktree},
      {{"worktree", "remove", "list"}, hints::kWorktree},
      {{"worktree", "prune"}, hints::kWorktree},
      {{"worktree", "list"}, kForwarded},
      {{"worktree", "list", "--porcelain"}, kForwarded},
      {{"worktree", "-h"}, kForwarded},
      {{"worktree", "--help"}, kForwarded},
      {{"worktree", "--version"}, kForwarded},
  });
}

TEST(Decide, ConfigForwardsReadsAndRefusesWrites) {
  expect_all({
      {{"config"}, kForwarded},
      {{"config", "user.name"}, kForwarded},                    // one positional: a read
      {{"config", "user.name", "Someone"}, hints::kConfig},     // key and value: a write
      {{"config", "--global", "user.name", "x"}, hints::kConfig},
      {{"config", "--get", "user.name", "value-regex"}, kForwarded},  // a read option is present
      {{"config", "user.name", "x", "--get"}, kForwarded},
      {{"config", "-l"}, kForwarded},
      {{"config", "--list", "--show-origin"}, kForwarded},
      {{"config", "--get-regexp", "remote\\..*", "x"}, kForwarded},
      {{"config", "--get-all", "a.b", "c"}, kForwarded},
      {{"config", "--get-color", "color.diff.new", "green"}, kForwarded},
      {{"config", "--get-colorbool", "color.diff", "true"}, kForwarded},
      // A write option refuses as soon as it is met, a read option elsewhere notwithstanding.
      {{"config", "--list", "--add", "a.b", "c"}, hints::kConfig},
      {{"config", "--unset", "a.b"}, hints::kConfig},
      {{"config", "--unset-all", "a.b"}, hints::kConfig},
      {{"config", "--replace-all", "a.b", "c"}, hints::kConfig},
      {{"config", "--remove-section", "a"}, hints::kConfig},
      {{"config", "--rename-section", "a", "b"}, hints::kConfig},
      {{"config", "-e"}, hints::kConfig},
      {{"config", "--edit"}, hints::kConfig},
      {{"config", "--get", "a.b", "--add"}, hints::kConfig},
      // Options are compared whole: with "=value" they are neither reads, writes nor positionals.
      {{"config", "--get=a.b", "c", "d"}, hints::kConfig},
      {{"config", "--add=x", "a.b"}, kForwarded},
      {{"config", "--file=/x", "a.b"}, kForwarded},
      // Empty arguments count as positional.
      {{"config", "", ""}, hints::kConfig},
      {{"config", ""}, kForwarded},
      // Arguments that are not valid UTF-8 are compared as their lossy text: still positional.
      {{"config", "a.\xff", "\xfe"}, hints::kConfig},
  });
}

TEST(RefusalMessage, NamesTheCommandAsTypedAndEndsWithTheHint) {
  EXPECT_EQ(refusal_message("push", hints::kPush),
            "Vornelith: 'git push' is not allowed in a Vornelith workspace.\n\n"
            "Use the 'Publish' UI or the `push` MCP tool - they push the substrate `published` ref to the user's "
            "feature branch with the correct force-with-lease semantics.\n");
  EXPECT_EQ(refusal_message("", hints::kCommit),
            "Vornelith: 'git ' is not allowed in a Vornelith workspace.\n\n"
            "Use the `create_checkpoint` MCP tool, or 'Save checkpoint' in the Vornelith UI.\n");
}

}  // namespace
}  // namespace vornelith::git_shim
