#pragma once
// The names of the refs that carry sessions between devices (pure functions). A session's own
// refs lie below refs/vornelith/sessions/<sid>/; lifecycle records and the outbox lie outside.

#include <optional>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::sync_refs {

inline constexpr std::string_view kSessionsRoot = "refs/vornelith/sessions/";
inline constexpr std::string_view kUsersRoot = "refs/vornelith/users/";
inline constexpr std::string_view kDeletedRoot = "refs/vornelith/deleted/";
inline constexpr std::string_view kOutboxSetRoot = "refs/vornelith/outbox/lifecycle/set/";
inline constexpr std::string_view kOutboxDeleteRoot = "refs/vornelith/outbox/lifecycle/delete/";
inline constexpr std::string_view kSessionDeleteRoot = "refs/vornelith/outbox/session-delete/";

// A short session id taken from a caller or a ref name may name refs and globs only when it is
// not empty and holds no "/" and no glob character: "*" would name every session's refs.
inline bool is_safe_sid(std::string_view sid) {
  return !sid.empty() && sid.find_first_of("/*?[\\") == std::string_view::npos;
}

inline std::string session_prefix(std::string_view sid) { return std::string(kSessionsRoot) + std::string(sid) + "/"; }
inline std::string session_glob(std::string_view sid) { return session_prefix(sid) + "*"; }
inline std::string publish_log_ref(std::string_view sid) { return session_prefix(sid) + "publish-log"; }
inline std::string payload_glob(std::string_view sid) { return session_prefix(sid) + "payloads/*"; }
inline std::string claim_ref(std::string_view sid) { return session_prefix(sid) + "base-update-claim"; }
inline std::string archive_prefix(std::string_view sid, std::string_view line_id) {
  return session_prefix(sid) + "base-update-archive/" + std::string(line_id) + "/";
}
inline std::string tombstone_ref(std::string_view sid) { return std::string(kDeletedRoot) + std::string(sid); }
inline std::string known_marker_ref(std::string_view device, std::string_view sid) {
  return std::string(kUsersRoot) + std::string(device) + "/known/" + std::string(sid);
}
inline std::string deleted_marker_ref(std::string_view device, std::string_view sid) {
  return std::string(kUsersRoot) + std::string(device) + "/deleted/" + std::string(sid);
}
inline std::string session_delete_entry(std::string_view sid) {
  return std::string(kSessionDeleteRoot) + std::string(sid);
}

// A record ref without its leading "refs/" (kept whole when it is no longer than that prefix or
// does not begin with it).
inline std::string_view without_refs_prefix(std::string_view target) {
  if (target.size() > 5 && target.starts_with("refs/")) return target.substr(5);
  return target;
}
inline std::string outbox_set_entry(std::string_view target) {
  return std::string(kOutboxSetRoot) + std::string(without_refs_prefix(target));
}
inline std::string outbox_delete_entry(std::string_view target) {
  return std::string(kOutboxDeleteRoot) + std::string(without_refs_prefix(target));
}
// The record ref an outbox entry below `root` stands for: "refs/" and the entry's tail; none for
// a name outside `root` or `root` itself.
inline std::optional<std::string> outbox_entry_target(std::string_view entry, std::string_view root) {
  if (entry.size() <= root.size() || !entry.starts_with(root)) return std::nullopt;
  return "refs/" + std::string(entry.substr(root.size()));
}

}  // namespace vornelith::ruzorivuv::sync_refs
