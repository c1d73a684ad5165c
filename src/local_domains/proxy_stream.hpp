#pragma once
// The byte stream of both sides of the proxy (browser and development server) and both schemes,
// and the ALPN both sides speak.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "http/byte_stream.hpp"

namespace vornelith::local_domains::proxy_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "h2" then "http/1.1", in ALPN's wire form.
inline constexpr unsigned char kAlpnH2Http1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A server's ALPN choice: our preference decides among what the client offers.
inline int select_h2_first(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                           unsigned int in_len, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, kAlpnH2Http1, sizeof kAlpnH2Http1, in, in_len) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

using AnyStream = vornelith::http::ByteStream;

}  // namespace vornelith::local_domains::proxy_detail
