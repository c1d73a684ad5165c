#include "migrate/probe_keys.hpp"

#include <optional>
#include <string>
#include <vector>

#include "migrate/hydration.hpp"
#include "migrate/tool.hpp"

namespace vornelith::migrate {

namespace cc = convex_client;

namespace {

std::string has_any_text(cc::ConvexConnection& connection, const std::string& convex_session_id) {
  cc::FunctionResult result;
  try {
    result = connection.query("sessionKeys:hasAnyWrappedKey", {{"sessionId", convex_session_id}});
  } catch (const std::exception& e) {
    return "UNEXPECTED:ClientError(" + debug_quoted(e.what()) + ")";
  }
  if (const auto* value = std::get_if<cc::ConvexValue>(&result)) {
    if (const bool* b = value->get_if<bool>()) return *b ? "true" : "false";
  } else if (const auto* message = std::get_if<cc::ConvexErrorMessage>(&result)) {
    // The backend no longer takes the id: a session it has dropped or never had.
    if (message->message.find("Value does not match validator") != std::string::npos) return "STALE-SESSION";
    return "ERR:" + message->message;
  }
  return "UNEXPECTED:" + describe_function_result(result);
}

std::string devices_text(cc::ConvexConnection& connection, const std::string& convex_session_id) {
  cc::FunctionResult result;
  try {
    result = connection.query("sessionKeys:listWrappedKeysForEpoch",
                              {{"sessionId", convex_session_id}, {"keyEpoch", cc::ConvexValue::number(0)}});
  } catch (const std::exception& e) {
    return std::string("ERR:") + e.what();
  }
  const auto* value = std::get_if<cc::ConvexValue>(&result);
  const auto* array = value ? value->get_if<cc::ConvexArray>() : nullptr;
  if (!array) return "(no array)";
  std::vector<std::string> ids;
  for (const cc::ConvexValue& element : *array) {
    const auto* object = element.get_if<cc::ConvexObject>();
    if (!object) continue;
    auto it = object->find("deviceId");
    if (it == object->end()) continue;
    if (const auto* id = it->second.get_if<std::string>()) ids.push_back(*id);
  }
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + debug_quoted(ids[i]);
  return text + "]";
}

}  // namespace

void run_probe_keys(const db::Database& db, const Args& args, std::ostream& out) {
  HydrationContext context = HydrationContext::init(args.convex_url, db);
  out << "this device_id: " << context.device_id << "\n\n";

  std::string sql =
      "SELECT s.id, s.title, s.convex_session_id, s.convex_keys_published, s.deleted_at\n"
      "         FROM sessions s\n"
      "         WHERE s.convex_session_id IS NOT NULL";
  std::vector<db::Row> rows;
  if (args.session) rows = db.query(sql + " AND s.id = ? LIMIT " + std::to_string(kProbeKeysLimit), *args.session);
  else rows = db.query(sql + " LIMIT " + std::to_string(kProbeKeysLimit));
  out << "inspecting " << rows.size() << " session(s)\n";

  for (const db::Row& row : rows) {
    const auto id = row.get<std::string>("id");
    const auto title = row.get<std::optional<std::string>>("title");
    const auto convex_session_id = row.get<std::optional<std::string>>("convex_session_id");
    const auto published = row.get<int64_t>("convex_keys_published");
    const auto deleted_at = row.get<std::optional<std::string>>("deleted_at");
    if (!convex_session_id) continue;
    const std::string has_any = has_any_text(context.connection, *convex_session_id);
    const std::string devices = devices_text(context.connection, *convex_session_id);
    out << id << " pub_flag=" << published << " deleted=" << (deleted_at ? "true" : "false")
        << " convex=" << *convex_session_id << " title=" << debug_quoted(title.value_or("")) << "\n"
        << "  hasAnyWrap=" << has_any << "\n"
        << "  devicesWithWrap=" << devices << "\n\n"
        << std::flush;
  }
}

}  // namespace vornelith::migrate
