#pragma once
// HTTP/1.1 messages of string bodies over a `ByteStream`, Beast's read and write operations
// compiled once (http1.cpp). Like the stream's own, they take any token and reach Beast through
// one type-erased handler each: a server that ran Beast's reads and writes in its own unit
// compiled the parser's and serializer's composed operations again for its handler types.

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/byte_stream.hpp"

namespace vornelith::http {

using StringRequest = boost::beast::http::request<boost::beast::http::string_body>;
using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;
using StringRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

namespace http1_detail {
using Executor = boost::asio::any_io_executor;
using Handler = ByteStream::Handler;
// Beast posts to a handler's executor, which an erased handler cannot name: it goes alongside.
void read(ByteStream& stream, boost::beast::flat_buffer& buffer, StringRequestParser& parser, const Executor& ex,
          Handler handler);
void read_header(ByteStream& stream, boost::beast::flat_buffer& buffer, StringRequestParser& parser,
                 const Executor& ex, Handler handler);
void read_some(ByteStream& stream, boost::beast::flat_buffer& buffer, StringRequestParser& parser, const Executor& ex,
               Handler handler);
void write(ByteStream& stream, StringResponse& response, const Executor& ex, Handler handler);

// Starts `operation(executor, erased handler)` for `token`.
template <class Token, class Operation>
auto initiate(ByteStream& stream, Token&& token, Operation operation) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [&stream](auto handler, Operation operation) {
        Executor ex = boost::asio::get_associated_executor(handler, stream.get_executor());
        operation(ex, Handler(std::move(handler)));
      },
      token, std::move(operation));
}
}  // namespace http1_detail

// The rest of the request `parser` is reading (its head too when it has none yet), as
// boost::beast::http::async_read; `buffer` and `parser` must live until completion.
template <class Token>
auto async_read_request(ByteStream& stream, boost::beast::flat_buffer& buffer, StringRequestParser& parser,
                        Token&& token) {
  return http1_detail::initiate(stream, std::forward<Token>(token),
                                [&stream, &buffer, &parser](const auto& ex, http1_detail::Handler handler) {
                                  http1_detail::read(stream, buffer, parser, ex, std::move(handler));
                                });
}

// The request's head alone, as boost::beast::http::async_read_header.
template <class Token>
auto async_read_request_header(ByteStream& stream, boost::beast::flat_buffer& buffer, StringRequestParser& parser,
                               Token&& token) {
  return http1_detail::initiate(stream, std::forward<Token>(token),
                                [&stream, &buffer, &parser](const auto& ex, http1_detail::Handler handler) {
                                  http1_detail::read_header(stream, buffer, parser, ex, std::move(handler));
                                });
}

// Some more of the request, as boost::beast::http::async_read_some: a body read piece by piece.
template <class Token>
auto async_read_request_some(ByteStream& stream, boost::beast::flat_buffer& buffer, StringRequestParser& parser,
                             Token&& token) {
  return http1_detail::initiate(stream, std::forward<Token>(token),
                                [&stream, &buffer, &parser](const auto& ex, http1_detail::Handler handler) {
                                  http1_detail::read_some(stream, buffer, parser, ex, std::move(handler));
                                });
}

// The whole response, as boost::beast::http::async_write; `response` must live until completion.
template <class Token>
auto async_write_response(ByteStream& stream, StringResponse& response, Token&& token) {
  return http1_detail::initiate(stream, std::forward<Token>(token),
                                [&stream, &response](const auto& ex, http1_detail::Handler handler) {
                                  http1_detail::write(stream, response, ex, std::move(handler));
                                });
}

}  // namespace vornelith::http
