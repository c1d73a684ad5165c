#pragma once
// What the three provider clients share of their frames: values placed into addresses as one
// encoded segment, requests sent once (or through the retries) with failures in the provider's
// three texts, answers checked and decoded, and the account's credentials kept out of every text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "http/client.hpp"
#include "issues/transport.hpp"

namespace vornelith::forge {

// `value` percent-encoded as one path segment or query value, so "/", "?", "#" cannot reshape the
// address. "." and ".." are refused with forge "Invalid {what}: {value}" before anything is sent: a
// server resolves them as dot segments, which would aim the token at another resource.
std::string segment(std::string_view value, std::string_view what);

// One request's outcome within a joined group.
struct Outcome {
  std::optional<http::Response> response;
  std::optional<Error> error;
};

class Frame {
 public:
  // `provider`: "GitHub", "GitLab" or "Bitbucket". `secrets`: what this client sends (the token,
  // an Authorization value); none of it reaches a text or a log line. A request carrying them is
  // sent only within `issues::provider_token_scope(provider, account_host)` (the HTTP client refuses any
  // other address, a link taken from an answer included); without a host, nowhere.
  Frame(std::string provider, std::vector<std::string> secrets, std::string_view account_host = {});

  const std::string& provider() const { return provider_; }

  // Sends once; forge "{provider} API request failed: {cause chain}" when no answer arrives.
  http::Response send(const http::Request& request) const;
  // The same with the failure named by its own step: "{step} request failed: {cause chain}".
  http::Response send(const http::Request& request, std::string_view step) const;
  // The same through http::send_with_retry (3 attempts on connection, sending and time-out failures).
  http::Response send_with_retry(const http::Request& request) const;
  // Sends once for a CI log: a body that cannot be read (over the size cap, cut off) fails with
  // forge "Failed to read log body: {cause}", any other failure as `send` does.
  http::Response send_for_log(const http::Request& request) const;
  // Sends every request at once, awaits all of them, cancels none; outcomes in request order.
  std::vector<Outcome> send_together(const std::vector<http::Request>& requests) const;
  // The same with each request's failure named by its step.
  std::vector<Outcome> send_together(const std::vector<http::Request>& requests,
                                     const std::vector<std::string>& steps) const;
  // A write whose answer is not read: nothing for a 2xx, else the provider_api_error.
  void send_expecting_ok(const http::Request& request) const { expect_ok(send(request)); }
  // A refusal answered with the provider's friendly text of its body (forge, also for 401 and
  // 403); an empty friendly text reads as the provider_api_error text of the status.
  Error refusal(const http::Response& response, std::string friendly) const;

  // The body of a 2xx answer; else the provider_api_error of the status and the (scrubbed) body.
  const std::string& expect_ok(const http::Response& response) const;
  // The same Error without throwing.
  Error api_error(const http::Response& response) const;

  // The body decoded as T; forge "Failed to parse {provider} response: error decoding response
  // body" otherwise (the decoder's detail is no part of the text).
  template <class T>
  T decode(std::string_view body) const {
    return decode_as<T>(body, provider_ + " response");
  }
  // The same with its own subject: "Failed to parse {what}: error decoding response body".
  template <class T>
  T decode_as(std::string_view body, std::string_view what) const {
    try {
      return codec::from_json_text<T>(body);
    } catch (const std::exception&) {
      throw parse_error(what);
    }
  }
  // Check and decode.
  template <class T>
  T read(const http::Response& response) const {
    return decode<T>(expect_ok(response));
  }
  // Send once, check and decode.
  template <class T>
  T fetch(const http::Request& request) const {
    return read<T>(send(request));
  }
  // An outcome of a group read as T; nothing for any failure (side requests that are absorbed).
  template <class T>
  std::optional<T> read_quietly(const Outcome& outcome) const {
    if (!outcome.response || !outcome.response->ok()) return std::nullopt;
    try {
      return codec::from_json_text<T>(outcome.response->body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // An outcome of a group that must have succeeded: its response, or its error thrown.
  const http::Response& response_of(const Outcome& outcome) const;

  Error parse_error() const { return parse_error(provider_ + " response"); }
  Error parse_error(std::string_view what) const;
  Error forge_error(std::string text) const { return transport_.forge_error(std::move(text)); }
  std::string scrub(std::string text) const { return transport_.scrub(std::move(text)); }

 private:
  std::string provider_;
  std::string step_;  // "{provider} API"
  issues::Transport transport_;
};

}  // namespace vornelith::forge
