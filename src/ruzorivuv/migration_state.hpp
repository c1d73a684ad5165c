#pragma once
// The migration state file `.migration-state.json` in the session-store home: its record and its
// one written layout and its one reader, shared by the migration tool (which writes it after every
// run) and the program (which rewrites it when the user accepts or clears skips).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::migration_state {

inline constexpr std::string_view kStateFileName = ".migration-state.json";

// One entry of the file's "sessions".
struct SessionState {
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::string shape;
  std::set<std::string> flags;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> migrated_at;
  bool operator==(const SessionState&) const = default;
};

// The whole file.
struct StateFile {
  uint32_t version = 0;
  std::string started_at;
  std::optional<std::string> last_scan_at;
  std::map<std::string, SessionState> sessions;  // by session id, byte order
  bool operator==(const StateFile&) const = default;
};

// The normalised layout: two-space indentation, fixed key order, sorted flags, nulls written, no
// final newline.
std::string serialise_state(const StateFile& state);

// How the file's text is read. Both refuse a key repeated inside one record and take unknown keys
// as ignored. `Lenient` (the program, which only shows what a run left): "flags" and "sessions"
// may be missing, and a session id given twice keeps its last entry. `Strict` (the tool, which
// resumes from the file): both are required and any repeated key fails "duplicate field `x`".
enum class ReadRules { Lenient, Strict };

// Throws codec::DecodeError with the description of what is wrong. Does not check the version.
StateFile parse_state_text(std::string_view text, ReadRules rules);

}  // namespace vornelith::ruzorivuv::migration_state
