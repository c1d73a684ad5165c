#pragma once
// Creating a session in the store: its first line ref at the commit its work starts from, the
// published ref when asked, and the first version of its record as a root commit. A session that
// already has a record in the store is refused and nothing is moved.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::session_create {

struct CreateInputs {
  std::string session_id;  // the session's UUID text
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> branch_strategy_name;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> model;
  std::optional<std::string> cli_session_id;
  std::optional<std::string> created_at;  // RFC 3339 text
  // The name the first record commit is made under; "Vornelith" when absent or empty.
  std::optional<std::string> author_name;
  bool seed_published = false;
};

struct CreateOutcome {
  std::string short_sid;
  std::string line_id;
  std::string meta_commit;  // 40 hex digits
  std::string base_oid;     // 40 hex digits
};

class Error : public std::runtime_error {
 public:
  enum class Kind { OpenBareRepo, NoBaseCommit, GitOp, Serialize, AlreadyInStore };

  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);
  static Error no_base_commit(std::string_view sid, std::string_view tried);
  static Error git_op(std::string_view step, std::string_view cause);
  static Error serialize(std::string_view cause);
  static Error already_in_store(std::string_view sid);

  Kind kind() const { return kind_; }
  // GitOp: the step name.
  const std::string& step() const { return step_; }

 private:
  Error(Kind kind, std::string text, std::string step = {})
      : std::runtime_error(std::move(text)), kind_(kind), step_(std::move(step)) {}
  Kind kind_;
  std::string step_;
};

// The launch source of the record: "pr:<n>", "issue:<id>", "branch:<name>" or "new".
std::string launch_source(const CreateInputs& inputs);

CreateOutcome mirror_session(const std::filesystem::path& bare_repo, const CreateInputs& inputs);

}  // namespace vornelith::ruzorivuv::session_create
