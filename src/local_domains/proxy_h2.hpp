#pragma once
// The HTTP/2 sessions over the proxy's stream (browser side and development-server side), compiled
// once in proxy_h2.cpp: instantiated in proxy.cpp beside its HTTP/1.1 code they made it a unit of
// 1.8 GiB.

#include "http/byte_stream.hpp"
#include "http/h2_client.hpp"
#include "http/h2_server.hpp"

extern template class vornelith::http::h2::Session<vornelith::http::ByteStream>;
extern template class vornelith::http::h2::ClientConnection<vornelith::http::ByteStream>;
extern template class vornelith::http::h2::ServerConnection<vornelith::http::ByteStream>;
