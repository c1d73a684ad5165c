#pragma once
// The payloads of the events the application shell itself publishes. Each serialises as a JSON
// object with exactly these keys in this order (some snake_case, some camelCase: the interface
// reads them so); an absent optional is written as null, never left out.

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.hpp"

namespace vornelith::events {

// "app:error"
struct AppErrorPayload {
  std::string error_type;
  std::string error_message;
  std::string machine_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("error_type", &AppErrorPayload::error_type),
                           field("error_message", &AppErrorPayload::error_message),
                           field("machine_id", &AppErrorPayload::machine_id));
  }
};

// "app:network_status"
struct NetworkStatusPayload {
  bool online = true;
  static constexpr auto fields() { return codec::field_list(codec::field("online", &NetworkStatusPayload::online)); }
};

// "share:link-opened" (desktop windows only)
struct ShareLinkOpenedPayload {
  std::optional<std::string> code;
  std::optional<std::string> token;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("code", &ShareLinkOpenedPayload::code),
                           field("token", &ShareLinkOpenedPayload::token));
  }
};

// "connect:completed" (desktop windows only)
struct ConnectCompletedPayload {
  std::string provider;
  std::string hostname;
  std::optional<std::string> label;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("provider", &ConnectCompletedPayload::provider),
                           field("hostname", &ConnectCompletedPayload::hostname),
                           field("label", &ConnectCompletedPayload::label));
  }
  // The object, or null (logged) when it cannot be written.
  codec::Json to_json_value() const;
};

// "auth:ticket-received" (desktop windows only)
struct AuthTicketReceivedPayload {
  std::optional<std::string> token;
  static constexpr auto fields() {
    return codec::field_list(codec::field("token", &AuthTicketReceivedPayload::token));
  }
};

// "perf:operation_timing"; `phases` is an object of whole milliseconds by phase name, in name order.
struct OperationTimingPayload {
  std::string operation;
  std::optional<std::string> kind;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_type;
  uint64_t total_ms = 0;
  codec::Json phases = codec::Json::object();
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("operation", &OperationTimingPayload::operation),
                           field("kind", &OperationTimingPayload::kind),
                           field("sessionId", &OperationTimingPayload::session_id),
                           field("agentType", &OperationTimingPayload::agent_type),
                           field("totalMs", &OperationTimingPayload::total_ms),
                           field("phases", &OperationTimingPayload::phases));
  }
};

// "runtime:terminal_history_changed"
struct TerminalHistoryChangedPayload {
  std::string session_id;
  static constexpr auto fields() {
    return codec::field_list(codec::field("sessionId", &TerminalHistoryChangedPayload::session_id));
  }
};

}  // namespace vornelith::events
