#pragma once
// What the review tools need of a project's forge (GitHub, GitLab or Bitbucket): a narrow stand-in,
// with the final names, until the forge clients land. Every operation blocks until the forge
// answered and throws Error whose text names the provider and the cause.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace vornelith::mcp {

enum class ForgeKind { Github, Gitlab, Bitbucket };

// A review thread's place in the review workflow, seen from one user.
enum class ThreadStatus { Open, ReadyForReview, Completed };

struct PullRequestDetail {
  std::string title;
  std::string author;  // the author's login
  std::string head_sha;
};

struct ReviewComment {
  std::string id;
  std::string author;
  std::string body;
  std::string created_at;
};

struct ReviewThread {
  std::string id;
  bool resolved = false;
  std::optional<std::string> path;
  std::optional<int64_t> line;
  std::optional<int64_t> original_line;
  std::optional<std::string> side;
  std::optional<std::string> diff_hunk;
  bool outdated = false;
  std::vector<ReviewComment> comments;
  ThreadStatus derived_status = ThreadStatus::Open;
};

struct CreateReviewComment {
  std::string path;
  int64_t line = 0;
  std::optional<std::string> side;  // "LEFT" or "RIGHT"; none: the client's default
  std::string body;
  bool is_issue = true;
  std::optional<std::string> old_path;
};

struct EditReviewComment {
  std::string thread_id;
  std::string comment_id;
  std::string body;
};

class ForgeClient {
 public:
  virtual ~ForgeClient() = default;
  virtual ForgeKind kind() const = 0;
  virtual PullRequestDetail get_pull_request_detail(int64_t number) = 0;
  // Every thread of the pull request in the forge's order, comments in order; status left open.
  virtual std::vector<ReviewThread> list_review_threads(int64_t number) = 0;
  // The thread the new inline comment opened.
  virtual ReviewThread create_review_comment(int64_t number, const std::string& commit_sha,
                                             const CreateReviewComment& comment) = 0;
  virtual void resolve_thread(int64_t number, const std::string& thread_id) = 0;
  virtual ReviewComment edit_comment(int64_t number, const EditReviewComment& edit) = 0;
};

// The forge client of a project; throws Error when none can be built.
using ForgeClientResolver = std::function<std::shared_ptr<ForgeClient>(state::AppState&, const std::string& project_id)>;

}  // namespace vornelith::mcp
