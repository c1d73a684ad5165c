#include "mcp/connection.hpp"

namespace vornelith::mcp::connection {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("vornelith::mcp::server");
  return l;
}

http2::SharedHolds& client_holds() {
  static http2::SharedHolds holds(kH2ClientHold);
  return holds;
}

namespace {

std::optional<std::string> first(const H1Request& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

RequestHead head_of(const H1Request& request) {
  return RequestHead{std::string(request.method_string()), std::string(request.target()),
                     first(request, http::field::origin), first(request, http::field::host),
                     first(request, http::field::authorization)};
}

H1Response http1_response(const HttpReply& reply, const H1Request& request, bool keep_alive) {
  H1Response response{static_cast<http::status>(reply.status), request.version() == 10 ? 10u : 11u};
  if (reply.json) response.set(http::field::content_type, "application/json");
  if (reply.bearer_challenge) response.set(http::field::www_authenticate, "Bearer");
  response.keep_alive(keep_alive);
  response.body() = reply.body;
  if (request.method() == http::verb::head) {
    response.content_length(response.body().size());
    response.body().clear();
  } else {
    response.prepare_payload();
  }
  return response;
}

std::string body_error_text(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return std::string(kLengthLimitExceeded);
  return ec.message();
}

asio::awaitable<void> serve_socket(asio::ip::tcp::socket socket, std::shared_ptr<const HandlerContext> ctx,
                                   std::shared_ptr<ConnectionEnd> end,
                                   std::shared_ptr<net::ConnectionGate::Ticket> ticket) {
  return serve(std::move(socket), std::move(ctx), std::move(end), std::move(ticket));
}

}  // namespace vornelith::mcp::connection
