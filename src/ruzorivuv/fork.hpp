#pragma once
// Forking a session: the new session gets a first line at a commit of the source session, a copy
// of that commit's payload ref, and a record of its own. A recording time is turned into the
// commit that was current then (a checkpoint's place on the recording's time axis is its
// "Vornelith-Dvr-Time-Ms" trailer plus the start of its recording, else its author time).

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ruzorivuv/session_meta.hpp"

namespace vornelith::ruzorivuv::fork {

struct ForkInputs {
  SessionMeta meta;             // prepared by the caller; its ids are replaced by the new session's
  std::string new_session_id;   // UUID text
  std::string source_sid;
  git_oid commit;               // the commit to fork at
};

struct ForkOutcome {
  std::string short_sid;
  std::string line_id;
  std::string line_ref;
  std::string meta_commit;  // 40 lower-case hex digits
};

class Error : public std::runtime_error {
 public:
  enum class Kind { OpenBareRepo, TargetNotFound, GitOp, PayloadOp, Serialize };

  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);
  static Error target_not_found(std::string_view commit_hex);
  static Error git_op(std::string_view op, std::string_view cause);
  static Error payload_op(std::string_view op, std::string_view cause);
  static Error serialize(std::string_view cause);

  Kind kind() const { return kind_; }
  const std::string& op() const { return op_; }
  // TargetNotFound becomes invalid_operation, every other variant internal.
  vornelith::Error to_error() const;

 private:
  Error(Kind kind, std::string text, std::string op = {})
      : std::runtime_error(std::move(text)), kind_(kind), op_(std::move(op)) {}
  Kind kind_;
  std::string op_;
};

// The commit of the source line current at the time (milliseconds since the epoch): the one with
// the greatest time not after it, the first met on equal times; nullopt when the ref is not a
// line of the source session, does not exist, or every commit is later.
std::optional<git_oid> resolve_ruzorivuv_commit_at_time(const std::filesystem::path& bare_repo,
                                                        std::string_view source_sid, const std::string& line_ref,
                                                        int64_t time_ms);

ForkOutcome create_ruzorivuv_fork_at_oid(const std::filesystem::path& bare_repo, const ForkInputs& inputs);

// The "timestamp" of an asciicast header line in milliseconds.
std::optional<int64_t> asciicast_header_timestamp_ms(std::string_view asciicast);

// A commit's place on the recording's time axis (milliseconds).
int64_t commit_time_ms(git_repository* bare, std::string_view source_sid, const git_commit* commit);

}  // namespace vornelith::ruzorivuv::fork
