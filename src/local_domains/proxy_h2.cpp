#include "local_domains/proxy_h2.hpp"

template class vornelith::http::h2::Session<vornelith::http::ByteStream>;
template class vornelith::http::h2::ClientConnection<vornelith::http::ByteStream>;
template class vornelith::http::h2::ServerConnection<vornelith::http::ByteStream>;
