#pragma once
// The excavator's bug hunts: one in-memory table of hunts keyed by session id, shared by the
// interface's excavator commands and the agents' two excavator tools. Nothing is written to disk;
// the hunts end with the program. Every operation takes the lock once, works on copies and never
// fails; the lock is never held across anything else, so concurrent reports are counted in the
// order they took it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::mcp {

struct ExcavatorBug {
  std::string id;  // UUID v4, lower-case, hyphenated
  std::string title;
  std::string description;
  std::string file;
  uint32_t start_line = 0;
  std::optional<uint32_t> end_line;
  std::string severity;
  uint8_t confidence = 0;  // percent
  std::string agent_pty_key;  // empty for reports through the tool server
  int64_t timestamp = 0;      // ms since the Unix epoch

  static constexpr std::string_view kRecordName = "ExcavatorBug";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &ExcavatorBug::id), field("title", &ExcavatorBug::title),
                           field("description", &ExcavatorBug::description), field("file", &ExcavatorBug::file),
                           field("start_line", &ExcavatorBug::start_line), field("end_line", &ExcavatorBug::end_line),
                           field("severity", &ExcavatorBug::severity), field("confidence", &ExcavatorBug::confidence),
                           field("agent_pty_key", &ExcavatorBug::agent_pty_key),
                           field("timestamp", &ExcavatorBug::timestamp));
  }
};

// An issue the tracker already has, which the hunting agents must not report again.
struct KnownIssue {
  std::string title;
  std::optional<std::string> url;
  bool operator==(const KnownIssue&) const = default;
};

// A copy of one hunt.
struct ExcavatorSession {
  std::vector<ExcavatorBug> bugs;  // in the order the store accepted them
  bool active = false;
  std::vector<KnownIssue> known_issues;
  uint64_t agent_count = 0;  // the last agent total a prompt was written for; 0 before
};

class ExcavatorStore {
 public:
  // A fresh active hunt with these known issues; one already there is replaced, bugs and all.
  void start(const std::string& session_id, std::vector<KnownIssue> known_issues);
  // Clears the active flag; bugs and known issues stay. Nothing without a hunt.
  void stop(const std::string& session_id);
  // Removes the hunt. Nothing without one.
  void cleanup(const std::string& session_id);
  // Appends the bug when a hunt exists (stopped or not): (true, the bug count after it);
  // otherwise (false, 0) and the bug is dropped.
  std::pair<bool, size_t> add_bug(const std::string& session_id, ExcavatorBug bug);
  std::optional<ExcavatorSession> get_session(const std::string& session_id) const;
  std::vector<ExcavatorBug> get_bugs(const std::string& session_id) const;
  std::vector<KnownIssue> get_known_issues(const std::string& session_id) const;
  // Remembers the agent total of the hunt's last prompt (for its status event); false without a hunt.
  bool set_agent_count(const std::string& session_id, uint64_t agent_count);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ExcavatorSession> hunts_;
};

}  // namespace vornelith::mcp
