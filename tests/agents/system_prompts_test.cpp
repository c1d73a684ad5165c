#include "agents/system_prompts.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vornelith::agents::system_prompts {
namespace {

std::size_t paragraphs(std::string_view text) {
  std::size_t n = 1;
  for (std::size_t at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", at + 2)) ++n;
  return n;
}

TEST(SystemPrompts, SessionPrompt) {
  std::string_view text = render(Mode::Session);
  EXPECT_TRUE(text.starts_with("You are working inside a Vornelith session.\n\n"));
  EXPECT_EQ(paragraphs(text), 6u);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  for (const char* needle :
       {"`refs/vornelith/sessions/<sid>/lines/<line-id>`", "`git for-each-ref`", "`git cat-file`",
        "`git config --add/--set`", "`create_checkpoint`", "`save_wip_checkpoint`", "`restore_checkpoint`",
        "`create_merge_checkpoint`", "\"Update from base\"", "`repo_git`", "`VORNELITH_SESSION_ID`",
        "`VORNELITH_LINE_ID`", "`VORNELITH_AGENT_TYPE`", "`VORNELITH_BRANCH`", "`VORNELITH_BASE_BRANCH`",
        "`VORNELITH_PR_NUMBER`", "`VORNELITH_MODE`: 'session'", "reference-transaction hook"}) {
    EXPECT_NE(text.find(needle), std::string_view::npos) << needle;
  }
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(SystemPrompts, ReviewPrompt) {
  std::string_view text = render(Mode::Review);
  EXPECT_TRUE(text.starts_with("You are in a Vornelith pull request review.\n\n"));
  EXPECT_EQ(paragraphs(text), 5u);
  for (const char* needle :
       {"read-only inspection", "`get_review_threads`", "`create_pr_comment`", "`reply_to_pr_thread`",
        "`pr_diff`", "`get_issue_details`", "`list_checks`", "confirm before changing files",
        "`VORNELITH_PR_NUMBER`", "(always set in review mode)", "`VORNELITH_MODE`: 'review'"}) {
    EXPECT_NE(text.find(needle), std::string_view::npos) << needle;
  }
  EXPECT_EQ(text.find("'session'"), std::string_view::npos);
}

}  // namespace
}  // namespace vornelith::agents::system_prompts
