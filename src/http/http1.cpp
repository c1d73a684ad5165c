#include "http/http1.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace vornelith::http::http1_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

void read(ByteStream& stream, beast::flat_buffer& buffer, StringRequestParser& parser, const Executor& ex,
          Handler handler) {
  beast::http::async_read(stream, buffer, parser, asio::bind_executor(ex, std::move(handler)));
}

void read_header(ByteStream& stream, beast::flat_buffer& buffer, StringRequestParser& parser, const Executor& ex,
                 Handler handler) {
  beast::http::async_read_header(stream, buffer, parser, asio::bind_executor(ex, std::move(handler)));
}

void read_some(ByteStream& stream, beast::flat_buffer& buffer, StringRequestParser& parser, const Executor& ex,
               Handler handler) {
  beast::http::async_read_some(stream, buffer, parser, asio::bind_executor(ex, std::move(handler)));
}

void write(ByteStream& stream, StringResponse& response, const Executor& ex, Handler handler) {
  beast::http::async_write(stream, response, asio::bind_executor(ex, std::move(handler)));
}

}  // namespace vornelith::http::http1_detail
