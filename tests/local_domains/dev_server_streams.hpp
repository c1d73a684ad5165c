#pragma once
// What the tests' development server serves from a unit of its own (dev_server_streams.cpp): the
// HTTP/2 side, the /ws tunnel and the /stream event stream.

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "local_domains/proxy_stream.hpp"

namespace vornelith::testing {

// Serves a connection whose TLS handshake selected "h2" to its end; /stream waits for `released`.
boost::asio::awaitable<void> serve_h2(local_domains::proxy_detail::AnyStream stream, boost::asio::any_io_executor executor,
                                      const std::atomic<bool>& released);
// After the 101: every byte echoed (`buffer`'s first) until the connection ends.
boost::asio::awaitable<void> serve_tunnel(local_domains::proxy_detail::AnyStream& stream,
                                          boost::beast::flat_buffer& buffer);
// "data: first", then "data: last" once `released`, chunked; false when the connection failed.
boost::asio::awaitable<bool> serve_event_stream(local_domains::proxy_detail::AnyStream& stream,
                                                const std::atomic<bool>& released);

}  // namespace vornelith::testing
