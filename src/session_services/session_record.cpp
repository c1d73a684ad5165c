#include "session_services/session_record.hpp"

namespace vornelith::session_services {

std::string_view status_text(SessionStatus status) {
  switch (status) {
    case SessionStatus::Pending: return "pending";
    case SessionStatus::Ready: return "ready";
    case SessionStatus::Closed: return "closed";
    case SessionStatus::Error: return "error";
  }
  return "ready";
}

SessionStatus status_from_text(std::string_view text) {
  if (text == "pending") return SessionStatus::Pending;
  if (text == "error") return SessionStatus::Error;
  return SessionStatus::Ready;
}

}  // namespace vornelith::session_services
