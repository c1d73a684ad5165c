#include "session_services/session_events.hpp"

#include "local_domains/local_domain.hpp"

namespace vornelith::session_services {

void emit_session_branch_renamed(events::EventHub& hub, std::string_view session_id, std::string_view new_branch_name,
                                 const BranchRenameResult& result) {
  // Built as an object rather than a record: the domain keys are present only when the rename
  // touched the subdomain.
  codec::Json payload = codec::Json::object();
  payload["session_id"] = codec::encode_text(session_id);
  payload["branch_name"] = codec::encode_text(new_branch_name);
  if (result.subdomain_updated) {
    if (result.new_subdomain) {
      payload["subdomain"] = codec::encode_text(*result.new_subdomain);
      payload["domain_url"] = codec::encode_text(local_domains::local_domain_url(*result.new_subdomain));
    } else {
      payload["subdomain"] = nullptr;
      payload["domain_url"] = nullptr;
    }
  }
  events::emit_event(hub, kSessionsUpdated, payload);
}

}  // namespace vornelith::session_services

namespace vornelith::codec {

Json Codec<session_services::SessionDomainInactivePayload>::encode(const session_services::SessionDomainInactivePayload& v) {
  Json out = Json::object();
  out["session_id"] = encode_text(v.session_id);
  out["domain_active"] = false;
  return out;
}

}  // namespace vornelith::codec
