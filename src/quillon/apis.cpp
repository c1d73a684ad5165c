#include "quillon/apis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "common/codec.hpp"

namespace vornelith::quillon::apis {
namespace {

const char* kind_word(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::kTransport: return "http";
    case Error::Kind::kJson: return "json";
    case Error::Kind::kResponse: return "response";
  }
  return "";
}

// The HTTP error's text with its nested causes.
std::string transport_text(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += ": " + transport_text(inner);
  } catch (...) {
  }
  return text;
}

std::string content_type_of(const http::Response& response) {
  auto value = response.header("content-type");
  if (!value) return "application/octet-stream";
  const bool clean = std::ranges::all_of(*value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  return clean ? *value : "application/octet-stream";
}

template <class T>
T decode_body(const std::string& body) {
  try {
    return read_text<T>(body);
  } catch (const ReadError& e) {
    throw Error(Error::Kind::kJson, e.what());
  }
}

// An error status: the body kept whole, read as the service's error list where it has that form.
[[noreturn]] void throw_error_response(const http::Response& response, bool error_list) {
  ResponseContent content{response.status, response.body, std::nullopt, std::nullopt};
  try {
    content.entity = std::move(*codec::parse_json(response.body).root);
    if (error_list) {
      try {
        content.errors = read_tree<ClerkErrors>(*content.entity);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  throw Error(Error::Kind::kResponse, "status code " + response.status_text(), std::move(content));
}

template <class T>
T record_from_response(const http::Response& response, std::string_view model) {
  if (response.status >= 400 && response.status <= 599) throw_error_response(response, true);
  ContentType type = ContentType::from(content_type_of(response));
  switch (type.kind) {
    case ContentType::Kind::kJson: return decode_body<T>(response.body);
    case ContentType::Kind::kText:
      throw Error(Error::Kind::kJson,
                  fmt::format("Received `text/plain` content type response that cannot be converted to `models::{}`", model));
    case ContentType::Kind::kUnsupported:
      throw Error(Error::Kind::kJson,
                  fmt::format("Received `{}` content type response that cannot be converted to `models::{}`", type.text, model));
  }
  throw Error(Error::Kind::kJson, "unreachable");
}

http::Response send(const Configuration& config, std::string method, std::string_view path) {
  http::Request request;
  request.method = std::move(method);
  request.url = config.base_path + std::string(path);
  if (config.user_agent) request.headers.emplace_back("User-Agent", *config.user_agent);
  try {
    return config.client->execute(std::move(request));
  } catch (const http::HttpError& e) {
    throw Error(Error::Kind::kTransport, transport_text(e));
  }
}

}  // namespace

ContentType ContentType::from(std::string_view text) {
  if (text.find("application/json") != std::string_view::npos) return {Kind::kJson, {}};
  if (text.find("text/plain") != std::string_view::npos) return {Kind::kText, {}};
  return {Kind::kUnsupported, std::string(text)};
}

Error::Error(Kind kind, const std::string& cause, std::optional<ResponseContent> response)
    : std::runtime_error(fmt::format("error in {}: {}", kind_word(kind), cause)), kind_(kind), response_(std::move(response)) {}

ClientEnvironment environment_from_response(const http::Response& response) {
  return record_from_response<ClientEnvironment>(response, "ClientEnvironment");
}

ClientClientWrappedClient client_from_response(const http::Response& response) {
  return record_from_response<ClientClientWrappedClient>(response, "ClientClientWrappedClient");
}

DevBrowser dev_browser_from_response(const http::Response& response) {
  // The development browser's answer decodes whatever its content type says.
  if (response.status >= 400 && response.status <= 599) throw_error_response(response, false);
  return decode_body<DevBrowser>(response.body);
}

DevBrowser create_dev_browser(const Configuration& config) {
  return dev_browser_from_response(send(config, "POST", "/v1/dev_browser"));
}

ClientEnvironment get_environment(const Configuration& config) {
  return environment_from_response(send(config, "GET", "/v1/environment"));
}

ClientClientWrappedClient get_client(const Configuration& config) {
  return client_from_response(send(config, "GET", "/v1/client"));
}

}  // namespace vornelith::quillon::apis
