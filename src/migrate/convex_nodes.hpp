#pragma once
// A legacy session known only in the cloud is a graph of nodes there, one per checkpoint: its
// parent, the commit its work started from and a manifest of sealed artifacts. This reads the
// graph and, per node, the one artifact the migration replays: its workspace delta, downloaded,
// decrypted with the session's content key and parsed. Nothing is written anywhere.

#include <optional>
#include <string>
#include <vector>

#include "environment/workspace.hpp"
#include "migrate/hydration.hpp"
#include "migrate/legacy_crypto.hpp"

namespace vornelith::http {
class Client;
}

namespace vornelith::migrate {

struct ConvexNode {
  std::string id;                         // `_id`
  std::optional<std::string> parent_id;   // first of `parentNodeIds`, when a string
  std::string kind;                       // "manual_restore_point" when absent
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> artifact_manifest;  // the manifest's id
  std::optional<std::string> base_commit_oid;
  std::string created_at;                 // RFC 3339 of `_creationTime`, empty when absent
  std::optional<std::string> created_by;
  std::optional<std::string> created_by_display_name;
  bool operator==(const ConvexNode&) const = default;
};

// `_creationTime` (milliseconds since the epoch, truncated toward zero, NaN as 0) as RFC 3339
// text with "+00:00" and three fraction digits only when there are milliseconds; empty beyond
// the system time's range.
std::string node_created_at(double millis);

// "nodes:listBySession": the session's nodes in the backend's order. Throws MigrateError
// "nodes:listBySession: <cause>", "nodes:listBySession error: <message>", "node row missing _id";
// an application error or a value that is no array gives no nodes.
std::vector<ConvexNode> fetch_node_chain_from_convex(HydrationContext& context, const std::string& convex_session_id);

// The node's workspace delta through "artifacts:getManifest" (the first "workspace_delta" entry)
// and "artifacts:getBlobWithUrl", the blob fetched with `http` (no added headers). Nothing when
// the node names no delta. Throws MigrateError with the step's text ("no url on blob row",
// "artifact download HTTP <status>", "decrypt artifact: ...", "deserialize WorkspaceDelta: ...")
// or the HTTP client's error.
std::optional<environment::workspace::WorkspaceDelta> fetch_workspace_delta_for_node(
    HydrationContext& context, const http::Client& http, const ContentKey& key, const ConvexNode& node,
    const std::string& convex_session_id);

}  // namespace vornelith::migrate
