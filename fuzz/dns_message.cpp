// The local DNS server's answer to any bytes: either a parse error, nothing for a message that is
// an answer itself, or an answer that decodes with the request's ID, whose questions are the
// request's own in order (those outside the suffix left out, all of them for BADVERS and NOTIMP),
// NOTIMP with no answers for an opcode other than QUERY, and that encodes back to the same bytes.

#include "common/error.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/dns_message.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace dns = vornelith::local_domains::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static local_domains::DnsRoutes* routes = [] {
    auto* r = new local_domains::DnsRoutes();
    r->routes = {{"x", "127.0.0.2"}, {"*.y", "::1"}, {"@", "127.0.0.3"}};
    return r;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer;
  try {
    answer = local_domains::DnsServer::handle_query(*routes, input);
  } catch (const Error&) {
    return 0;
  }
  dns::Message request = dns::decode(input);
  if (answer.empty()) {
    FUZZ_CHECK(request.header.qr, "a query left unanswered");
    return 0;
  }
  FUZZ_CHECK(!request.header.qr, "an answer was answered");
  dns::Message response;
  try {
    response = dns::decode(answer);
  } catch (const dns::DnsCodecError& e) {
    fuzz::fail(__FILE__, __LINE__, "an answer that does not decode", e.what());
  }
  FUZZ_CHECK(response.header.id == request.header.id, "the ID changed");
  FUZZ_CHECK(response.header.qr && response.header.aa, "not an authoritative response");
  if (request.header.opcode != dns::kOpcodeQuery)
    FUZZ_CHECK(response.header.rcode == dns::kRcodeNotImp && response.answers.empty() &&
                   response.header.opcode == request.header.opcode,
               "an opcode other than QUERY was served");
  size_t at = 0;
  for (const auto& q : response.questions) {
    while (at < request.questions.size() && !(request.questions[at] == q)) ++at;
    FUZZ_CHECK(at < request.questions.size(), "a question the request did not ask");
    ++at;
  }
  FUZZ_CHECK(dns::encode(response) == answer, "the answer does not encode back to itself");
  return 0;
}
