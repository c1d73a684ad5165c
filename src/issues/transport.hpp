#pragma once
// How every tracker client talks to its tracker: each request sent once through the shared HTTP
// client, failures turned into the three "forge" texts, ids placed into paths as one encoded
// segment, and a group of requests sent together. The transport knows the client's credentials
// only to keep them out of every text it makes: a tracker that echoes a token in an error body,
// or an address carrying one in its query (Trello), shows "***" instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "http/client.hpp"

namespace vornelith::issues {

// `id` as one path segment (percent-encoded, so "/" and "?" cannot change the address). "." and
// ".." are refused with invalid_operation "Invalid issue id: {id}": a server resolves them as dot
// segments, which would aim the request, token included, at another resource.
std::string path_segment(std::string_view id);

// Puts `body` into the request as JSON text with "Content-Type: application/json" (kept when the
// request already names a type).
void set_json_body(http::Request& request, const codec::Json& body);

// A multipart/form-data body: text parts and file parts in the order added.
class MultipartForm {
 public:
  void add_text(std::string_view name, std::string_view value);
  void add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                std::string_view bytes);
  // Puts the body and its "Content-Type: multipart/form-data; boundary=..." into the request.
  void apply(http::Request& request) const;

 private:
  std::string boundary_ = new_boundary();
  static std::string new_boundary();
  std::string body_;
};

// A file part's content type: "type/subtype" of RFC 7230 token characters, parameters after ";"
// allowed. Anything else fails with forge "Invalid content type: {why}" before anything is sent.
void check_content_type(std::string_view content_type);

// Runs every task at once, the first on this thread and each other on a thread of its own (never
// on the caller's pool, which may be the one the command runs on), and returns once all have
// finished. The tasks must not throw.
void run_together(const std::vector<std::function<void()>>& tasks);

// One request's outcome within a group: its response, or the forge error its sending gave.
struct GroupOutcome {
  std::optional<http::Response> response;
  std::optional<Error> error;
};

class Transport {
 public:
  // `secrets`: the credentials this client sends (empty ones are ignored). `scope`: where they
  // may go; every request sent here that carries one of them (in its address, a header or its
  // body) and names no scope of its own is sent under this one, so the HTTP client refuses it
  // anywhere else (an address taken from an answer included). `client`: null takes
  // `http::api_client()` at each send, so a test's replacement is seen.
  explicit Transport(std::vector<std::string> secrets, std::optional<http::TokenScope> scope = std::nullopt,
                     std::shared_ptr<const http::Client> client = nullptr);

  // The request as it is sent: under the transport's scope when it carries a secret.
  http::Request scoped(const http::Request& request) const;
  // Whether the request carries one of the secrets.
  bool carries_secret(const http::Request& request) const;

  // Sends once. A request that cannot be sent fails with forge "{step} request failed: {cause
  // chain}" (e.g. step "GitHub add comment").
  http::Response send(const http::Request& request, std::string_view step) const;

  // Sends every request at once, each on a thread of its own (never on the caller's pool, which
  // may be the one the command runs on), and waits for all of them; one failing cancels nothing.
  // Outcomes in the order of `requests`; steps name each one's failure as `send` does.
  std::vector<GroupOutcome> send_group(const std::vector<http::Request>& requests,
                                       const std::vector<std::string>& steps) const;

  // The body of a 200..299 response; else forge "{api} API error ({status text}): {body}"
  // (e.g. api "GitHub Issues").
  const std::string& expect_ok(const http::Response& response, std::string_view api) const;

  // The body read as JSON (or as the record T); else forge "Failed to parse {api} response: {why}".
  codec::Json parse_json(std::string_view body, std::string_view api) const;
  template <class T>
  T decode(std::string_view body, std::string_view api) const {
    try {
      return codec::from_json_text<T>(body);
    } catch (const std::exception& e) {
      throw parse_error(api, e);
    }
  }
  template <class T>
  T decode_value(const codec::Json& value, std::string_view api) const {
    try {
      return codec::decode<T>(value);
    } catch (const std::exception& e) {
      throw parse_error(api, e);
    }
  }

  // The three steps at once: send, expect a 2xx, decode.
  template <class T>
  T request(const http::Request& request, std::string_view step, std::string_view api) const {
    http::Response response = send(request, step);
    return decode<T>(expect_ok(response, api), api);
  }

  // The text with every secret (as given and percent-encoded) replaced by "***".
  std::string scrub(std::string text) const;
  // A forge Error of the scrubbed text.
  Error forge_error(std::string text) const;

 private:
  Error parse_error(std::string_view api, const std::exception& e) const;
  Error send_error(std::string_view step) const;  // inside a catch block
  std::shared_ptr<const http::Client> client() const;

  std::vector<std::string> secrets_;
  std::optional<http::TokenScope> scope_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace vornelith::issues
