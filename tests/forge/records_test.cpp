// The neutral records' one JSON form, the provider-kind parser and the one record read from JSON.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "forge/types.hpp"

namespace vornelith::forge {
namespace {

// Fixes the exact JSON text of the neutral records, the decoding of a review comment request and
// the parsing of provider names. The record test builds each value, writes it through json_of and
// compares whole strings, so a renamed key, a new order or a dropped null fails it. The other two
// tests mix accepted input with input that must throw, and check the message as well. Nothing is
// shared between the tests and no server is involved.
template <class T>
std::string json_of(const T& value) {
  return codec::to_json_text(value);
}

TEST(ForgeRecords, EveryRecordWritesItsKeysInOrderWithNullForAbsentValues) {
  // Just three fields are set, so the expected text also fixes the defaults: empty strings, zero
  // counts, false for draft, and null for what is optional.
  PullRequestDetail detail;
  detail.number = 7;
  detail.labels = {"bug"};
  detail.reviewers = {{"ana", "approved", std::nullopt}};
  ReviewThread thread;
  thread.id = "t1";
  thread.comments = {{"c1", "bo", std::nullopt, "hi", std::nullopt, "2026-01-01", std::nullopt}};
  // Copied from the filled thread and then emptied, so the second case shows an empty comment list
  // and a derived status that is set.
  ReviewThread derived = thread;
  derived.comments.clear();
  derived.derived_status = ThreadStatus::ReadyForReview;

  struct Case {
    std::string written;
    const char* expected;
  };
  // The records are filled by position, so moving a member in its struct shifts the values here:
  // in the file record 1 is additions and 2 is deletions. The host keeps its capital and port, and
  // the member private_ is written as "private".
  const std::vector<Case> cases = {
      {json_of(ForgeInfo{ForgeType::GitLab, "H:8443", "group", "sub/proj"}),
       R"({"forge_type":"gitlab","hostname":"H:8443","owner":"group","repo":"sub/proj"})"},
      {json_of(PullRequestInfo{3, "u", "t", "open", false, "feat", "main"}),
       R"({"number":3,"url":"u","title":"t","state":"open","draft":false,"head_branch":"feat","base_branch":"main"})"},
      {json_of(detail),
       R"({"number":7,"url":"","title":"","description":null,"state":"","draft":false,"head_branch":"",)"
       R"("base_branch":"","head_sha":"","author":"","author_avatar_url":null,"additions":0,"deletions":0,)"
       R"("changed_files":0,"mergeable":null,"labels":["bug"],)"
       R"("reviewers":[{"username":"ana","state":"approved","avatar_url":null}]})"},
      {json_of(PullRequestFile{"a.c", "renamed", 1, 2, std::nullopt, "b.c"}),
       R"({"path":"a.c","status":"renamed","additions":1,"deletions":2,"patch":null,"previous_path":"b.c"})"},
      {json_of(CheckStatus{std::nullopt, "ci", "success", std::nullopt, std::nullopt}),
       R"({"id":null,"name":"ci","status":"success","url":null,"description":null})"},
      // body_html is left out when absent, updated_at is written as null.
      {json_of(thread),
       R"({"id":"t1","resolved":false,"path":null,"line":null,"original_line":null,"side":null,"diff_hunk":null,)"
       R"("outdated":false,"comments":[{"id":"c1","author":"bo","author_avatar_url":null,"body":"hi",)"
       R"("created_at":"2026-01-01","updated_at":null}],"derived_status":null})"},
      {json_of(derived),
       R"({"id":"t1","resolved":false,"path":null,"line":null,"original_line":null,"side":null,"diff_hunk":null,)"
       R"("outdated":false,"comments":[],"derived_status":"ready_for_review"})"},
      {json_of(ReviewComment{"c2", "bo", "av", "b", "<p>b</p>", "c", "u"}),
       R"({"id":"c2","author":"bo","author_avatar_url":"av","body":"b","body_html":"<p>b</p>","created_at":"c","updated_at":"u"})"},
      {json_of(ForgeRepo{"o/r", "o", "r", "https://h/o/r.git", std::nullopt, "main", true, "2026"}),
       R"({"full_name":"o/r","owner":"o","name":"r","clone_url":"https://h/o/r.git","description":null,)"
       R"("default_branch":"main","private":true,"updated_at":"2026"})"},
      {json_of(ForgeWorkspace{"team", "Team", false}), R"({"slug":"team","name":"Team","is_personal":false})"},
      {json_of(ForgeProject{"PRJ", "Project"}), R"({"key":"PRJ","name":"Project"})"},
      {json_of(ForgeTokenCapabilities{std::nullopt, {}}), R"({"can_create_repos":null,"scopes":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(ForgeRecords, CreateReviewCommentDefaultsIsIssueAndRefusesWhatIsMissingOrNull) {
  // The unknown key "extra" is ignored, and the missing is_issue becomes true instead of being
  // refused.
  auto minimal = codec::from_json_text<CreateReviewComment>(R"({"path":"a.c","line":4,"body":"x","extra":1})");
  EXPECT_EQ(minimal.path, "a.c");
  EXPECT_EQ(minimal.line, 4);
  EXPECT_TRUE(minimal.is_issue);
  EXPECT_FALSE(minimal.side);
  EXPECT_FALSE(minimal.old_path);
  EXPECT_FALSE(codec::from_json_text<CreateReviewComment>(R"({"path":"a","line":1,"body":"x","is_issue":false})").is_issue);

  struct Refused {
    const char* json;
    const char* message;
  };
  // Leaving is_issue out is fine, but an explicit null is not taken for its default. The text "1"
  // is not converted to a line number either.
  for (const Refused& c : {Refused{R"({"path":"a","body":"x"})", "missing field `line`"},
                           Refused{R"({"path":"a","line":1,"body":"x","is_issue":null})", "invalid type: null"},
                           Refused{R"({"path":"a","line":"1","body":"x"})", "invalid type: string"}}) {
    // Decoding has to throw; reaching the next statement fails the test and prints the input. The
    // message is searched for the expected part, so it may say more, such as a position.
    try {
      codec::from_json_text<CreateReviewComment>(c.json);
      ADD_FAILURE() << c.json;
    } catch (const codec::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ForgeRecords, ProviderNamesParseInAnyCaseButNothingElse) {
  for (const char* text : {"bitbucket", "BITBUCKET", "Bitbucket", "GitHub", "gitlab"}) EXPECT_NO_THROW(parse_forge_type(text)) << text;
  EXPECT_EQ(parse_forge_type("BitBucket"), ForgeType::Bitbucket);
  EXPECT_EQ(parse_forge_type("GITLAB"), ForgeType::GitLab);
  // Names are matched whole apart from case: a space inside or in front is not removed, and an
  // empty name is refused like an unknown one.
  for (const char* text : {"bit bucket", " github", "gitea", ""}) {
    try {
      parse_forge_type(text);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      // The input is repeated as it was given, so for the empty name the message ends right after
      // the colon and space.
      EXPECT_EQ(std::string(e.what()), std::string("Unknown Git provider: ") + text);
    }
  }
  EXPECT_EQ(forge_type_label(ForgeType::Bitbucket), "Bitbucket");
  EXPECT_EQ(pull_request_state_name(PullRequestState::All), "all");
}

}  // namespace
}  // namespace vornelith::forge
