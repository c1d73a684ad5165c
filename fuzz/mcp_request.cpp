// The tool server's request handling over whole connections: the input is the bytes a client
// sends (HTTP/1.1, HTTP/2 with prior knowledge, or anything else), or a JSON-RPC body put into a
// well-formed HTTP/1.1 or HTTP/2 request with the token. The connection code of the program runs
// over an in-memory stream; every HTTP/1.1 answer must parse, every JSON answer must be JSON, and
// every body that decodes as a request gets a response that is written and read back the same.

#include <nghttp2/nghttp2.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "mcp/connection.hpp"
#include "mcp/handler.hpp"
#include "mcp/tools.hpp"

using namespace vornelith;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;  // not "http": that is also one of ours

namespace {

const std::string kToken(64, 'a');

// One application handle for the whole run: making one starts the state's services.
const state::AppState& app_handle() {
  static const state::AppState* app = new state::AppState();
  return *app;
}

std::shared_ptr<const mcp::HandlerContext> context() {
  static const std::shared_ptr<const mcp::HandlerContext> ctx = [] {
    auto made = std::make_shared<mcp::HandlerContext>();
    made->app = app_handle();
    made->token = kToken;
    made->port = 45007;
    made->call_tool = &mcp::dispatch_tool_call;
    return made;
  }();
  return ctx;
}

// What the server wrote back for these client bytes.
std::string serve(std::string_view input) {
  asio::io_context io;
  beast::test::stream server(io), client(io);
  server.connect(client);
  // The server reads the input, then end of stream; what it writes lands in the client's buffer.
  server.append(input);
  server.close_remote();
  asio::co_spawn(io, mcp::connection::serve(std::move(server), context()), asio::detached);
  io.run();
  return std::string(client.str());
}

void check_json_body(const std::string& body) {
  try {
    codec::Document doc = codec::parse_json(body);
    (void)doc;
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "a JSON answer that is not JSON", body + "\n" + e.what());
  }
}

// Every answer on an HTTP/1.1 connection parses; JSON bodies are JSON. (An answer to HEAD has a
// length and no body: with such requests in the input only the first answer is read.)
void check_http1_output(std::string_view out, bool head_requests) {
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_requests);
    beast::error_code ec;
    size_t used = 0;
    while (!parser.is_done()) {
      size_t n = parser.put(asio::buffer(out.data() + used, out.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more && n > 0) continue;
      FUZZ_CHECK(!ec, "an answer that does not parse: " + ec.message() + "\n" + std::string(out));
    }
    const auto& res = parser.get();
    if (!head_requests && res.result_int() != 100 && !res.body().empty()) check_json_body(res.body());
    if (head_requests) return;
    out.remove_prefix(used);
  }
}

void check_response_round_trip(const std::string& body) {
  auto decoded = mcp::decode_request(body);
  auto* request = std::get_if<mcp::JsonRpcRequest>(&decoded);
  if (!request) return;
  asio::io_context io;
  std::optional<mcp::JsonRpcResponse> response;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        response = co_await mcp::dispatch_method(*request, app_handle(), &mcp::dispatch_tool_call);
      },
      asio::detached);
  io.run();
  FUZZ_CHECK(response.has_value(), body);
  FUZZ_CHECK(response->result.has_value() != response->error.has_value(), body);
  FUZZ_CHECK(response->id == request->id, body);
  codec::Json tree = mcp::to_json(*response);
  std::string text = mcp::to_json_text(*response);
  codec::Document back;
  try {
    back = codec::parse_json(text);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "a response that does not read back", text + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(tree, *back.root), text);
}

std::string http1_request(std::string_view body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:45007\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A client's whole HTTP/2 connection carrying one request with this body.
std::string http2_request(std::string_view body) {
  struct Source {
    std::string_view body;
    size_t sent = 0;
  } source{body};
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cb, nullptr);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::string auth = "Bearer " + kToken;
  auto nv = [](const char* n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv headers[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":path", "/mcp"),
                          nv(":authority", "localhost"), nv("authorization", auth)};
  nghttp2_data_provider provider{};
  provider.source.ptr = &source;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* src, void*) -> ssize_t {
    auto* s = static_cast<Source*>(src->ptr);
    size_t n = std::min(length, s->body.size() - s->sent);
    std::copy_n(s->body.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  nghttp2_submit_request(session, nullptr, headers, 5, &provider, nullptr);
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  nghttp2_session_del(session);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0: {  // the client's bytes as they come
      std::string out = serve(rest);
      if (!rest.starts_with(mcp::connection::kH2Preface)) check_http1_output(out, rest.find("HEAD") != std::string_view::npos);
      break;
    }
    case 1:  // HTTP/2 frames after the preface
      serve(std::string(mcp::connection::kH2Preface) + std::string(rest));
      break;
    case 2:  // a body in an HTTP/1.1 request
      check_http1_output(serve(http1_request(rest)), false);
      check_response_round_trip(std::string(rest));
      break;
    case 3:  // a body in an HTTP/2 request
      FUZZ_CHECK(!serve(http2_request(rest)).empty(), std::string(rest));
      check_response_round_trip(std::string(rest));
      break;
  }
  return 0;
}
