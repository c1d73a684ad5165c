#include "migrate/convex_nodes.hpp"

#include <cmath>
#include <limits>

#include "common/time.hpp"
#include "http/client.hpp"

namespace vornelith::migrate {

namespace cc = convex_client;

namespace {

std::optional<std::string> text_of(const cc::ConvexObject& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* text = it->second.get_if<std::string>()) return *text;
  return std::nullopt;
}

ConvexNode node_from_row(const cc::ConvexObject& row) {
  ConvexNode node;
  std::optional<std::string> id = text_of(row, "_id");
  if (!id) throw MigrateError("node row missing _id");
  node.id = std::move(*id);
  if (auto it = row.find("parentNodeIds"); it != row.end()) {
    // Only the first parent counts: a legacy chain is a tree.
    if (const auto* parents = it->second.get_if<cc::ConvexArray>(); parents && !parents->empty())
      if (const auto* first = parents->front().get_if<std::string>()) node.parent_id = *first;
  }
  node.kind = text_of(row, "kind").value_or("manual_restore_point");
  node.summary = text_of(row, "summary");
  node.description = text_of(row, "description");
  node.artifact_manifest = text_of(row, "artifactManifest");
  node.base_commit_oid = text_of(row, "baseCommitOid");
  if (auto it = row.find("_creationTime"); it != row.end())
    if (const double* millis = it->second.get_if<double>()) node.created_at = node_created_at(*millis);
  node.created_by = text_of(row, "createdBy");
  node.created_by_display_name = text_of(row, "createdByDisplayName");
  return node;
}

cc::FunctionResult query_or_fail(HydrationContext& context, std::string_view path, cc::ConvexArgs args) {
  try {
    return context.connection.query(path, std::move(args));
  } catch (const std::exception& e) {
    throw MigrateError(std::string(path) + ": " + e.what());
  }
}

}  // namespace

std::string node_created_at(double millis) {
  int64_t whole = 0;
  if (std::isnan(millis)) whole = 0;
  else if (millis >= 9223372036854775807.0) whole = std::numeric_limits<int64_t>::max();
  else if (millis <= -9223372036854775808.0) whole = std::numeric_limits<int64_t>::min();
  else whole = static_cast<int64_t>(millis);  // toward zero
  // The system's time points count nanoseconds in 64 bits (about 1678 to 2262).
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (whole > kLimit || whole < -kLimit) return {};
  return format_rfc3339(SystemTime(std::chrono::milliseconds(whole)));
}

std::vector<ConvexNode> fetch_node_chain_from_convex(HydrationContext& context, const std::string& convex_session_id) {
  constexpr std::string_view kPath = "nodes:listBySession";
  cc::FunctionResult result = query_or_fail(context, kPath, {{"sessionId", convex_session_id}});
  if (const auto* message = std::get_if<cc::ConvexErrorMessage>(&result))
    throw MigrateError(std::string(kPath) + " error: " + message->message);
  std::vector<ConvexNode> nodes;
  const auto* value = std::get_if<cc::ConvexValue>(&result);
  const auto* rows = value ? value->get_if<cc::ConvexArray>() : nullptr;
  if (!rows) return nodes;
  for (const cc::ConvexValue& element : *rows)
    if (const auto* row = element.get_if<cc::ConvexObject>()) nodes.push_back(node_from_row(*row));
  return nodes;
}

std::optional<environment::workspace::WorkspaceDelta> fetch_workspace_delta_for_node(
    HydrationContext& context, const http::Client& http, const ContentKey& key, const ConvexNode& node,
    const std::string& convex_session_id) {
  if (!node.artifact_manifest) return std::nullopt;
  constexpr std::string_view kManifest = "artifacts:getManifest";
  cc::FunctionResult manifest =
      query_or_fail(context, kManifest, {{"sessionId", convex_session_id}, {"id", *node.artifact_manifest}});
  if (const auto* message = std::get_if<cc::ConvexErrorMessage>(&manifest))
    throw MigrateError(std::string(kManifest) + " error: " + message->message);
  const auto* value = std::get_if<cc::ConvexValue>(&manifest);
  const auto* object = value ? value->get_if<cc::ConvexObject>() : nullptr;
  if (!object) return std::nullopt;
  auto entries_it = object->find("entries");
  const auto* entries = entries_it == object->end() ? nullptr : entries_it->second.get_if<cc::ConvexArray>();
  if (!entries) return std::nullopt;
  std::optional<std::string> artifact_id;
  bool found = false;
  for (const cc::ConvexValue& element : *entries) {
    const auto* entry = element.get_if<cc::ConvexObject>();
    if (!entry) continue;
    std::optional<std::string> type = text_of(*entry, "artifactType");
    if (!type || *type != "workspace_delta") continue;
    // The first delta entry decides, even one without an id.
    artifact_id = text_of(*entry, "artifactId");
    found = true;
    break;
  }
  if (!found || !artifact_id) return std::nullopt;

  constexpr std::string_view kBlob = "artifacts:getBlobWithUrl";
  cc::FunctionResult blob_row =
      query_or_fail(context, kBlob, {{"sessionId", convex_session_id}, {"artifactId", *artifact_id}});
  const auto* blob_value = std::get_if<cc::ConvexValue>(&blob_row);
  const auto* blob_object = blob_value ? blob_value->get_if<cc::ConvexObject>() : nullptr;
  std::optional<std::string> url = blob_object ? text_of(*blob_object, "url") : std::nullopt;
  if (!url) throw MigrateError("no url on blob row");

  http::Request request;
  request.method = "GET";
  request.url = *url;
  // Download addresses may carry their signature in the query.
  request.hide_query_in_errors = true;
  http::Response response = http.send(request);
  if (!response.ok()) throw MigrateError("artifact download HTTP " + response.status_text());
  return decrypt_workspace_delta(key, response.body);
}

}  // namespace vornelith::migrate
