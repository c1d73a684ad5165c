#include "issues/transport.hpp"

#include "common/ids.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace vornelith::issues {

std::string path_segment(std::string_view id) {
  if (id == "." || id == "..") throw Error::invalid_operation(fmt::format("Invalid issue id: {}", id));
  return http::percent_encode(id);
}

void set_json_body(http::Request& request, const codec::Json& body) {
  request.body = codec::dump(body);
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 12 && std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return;
  }
  request.headers.emplace_back("Content-Type", "application/json");
}

namespace {

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A part's name or file name inside a quoted header value.
std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

}  // namespace

// Random, so no file's bytes can hold it by chance.
std::string MultipartForm::new_boundary() { return "vornelith-form-" + new_uuid_v4(); }

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + "\"\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartForm::add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                             std::string_view bytes) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + "\"; filename=\"" +
           quoted(filename) + "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  body_ += bytes;
  body_ += "\r\n";
}

void MultipartForm::apply(http::Request& request) const {
  request.body = body_ + "--" + boundary_ + "--\r\n";
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary_);
}

void check_content_type(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  size_t slash = essence.find('/');
  std::string why;
  if (slash == std::string_view::npos) {
    why = "no subtype in \"" + std::string(content_type) + "\"";
  } else if (slash == 0 || slash + 1 == essence.size() ||
             !std::all_of(essence.begin(), essence.begin() + slash, is_token_char) ||
             !std::all_of(essence.begin() + slash + 1, essence.end(), is_token_char)) {
    why = "invalid type or subtype in \"" + std::string(content_type) + "\"";
  }
  if (!why.empty()) throw Error::forge("Invalid content type: " + why);
}

Transport::Transport(std::vector<std::string> secrets, std::optional<http::TokenScope> scope,
                     std::shared_ptr<const http::Client> client)
    : scope_(std::move(scope)), client_(std::move(client)) {
  for (auto& s : secrets) {
    if (s.empty()) continue;
    std::string encoded = http::percent_encode(s);
    if (encoded != s) secrets_.push_back(encoded);
    secrets_.push_back(std::move(s));
  }
  // Longest first, so that a secret containing another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

bool Transport::carries_secret(const http::Request& request) const {
  for (const auto& secret : secrets_) {
    if (request.url.find(secret) != std::string::npos || request.body.find(secret) != std::string::npos) return true;
    for (const auto& [name, value] : request.headers)
      if (value.find(secret) != std::string::npos) return true;
  }
  return false;
}

http::Request Transport::scoped(const http::Request& request) const {
  http::Request out = request;
  if (scope_ && !out.token_scope && carries_secret(out)) out.token_scope = scope_;
  return out;
}

std::shared_ptr<const http::Client> Transport::client() const { return client_ ? client_ : http::api_client(); }

std::string Transport::scrub(std::string text) const {
  for (const auto& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

Error Transport::forge_error(std::string text) const { return Error::forge(scrub(std::move(text))); }

Error Transport::send_error(std::string_view step) const {
  return forge_error(fmt::format("{} request failed: {}", step, current_error_chain()));
}

http::Response Transport::send(const http::Request& request, std::string_view step) const {
  try {
    if (scope_ && !request.token_scope && carries_secret(request)) return client()->send(scoped(request));
    return client()->send(request);
  } catch (const std::exception&) {
    throw send_error(step);
  }
}

void run_together(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (size_t i = 1; i < tasks.size(); ++i) {
    try {
      threads.emplace_back(tasks[i]);
    } catch (const std::system_error&) {
      tasks[i]();  // no thread to be had: this one still runs, only later
    }
  }
  if (!tasks.empty()) tasks[0]();
  for (auto& t : threads) t.join();
}

std::vector<GroupOutcome> Transport::send_group(const std::vector<http::Request>& requests,
                                                const std::vector<std::string>& steps) const {
  std::vector<GroupOutcome> outcomes(requests.size());
  auto http_client = client();
  std::vector<std::function<void()>> tasks;
  tasks.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    tasks.emplace_back([&, i] {
      try {
        const http::Request& request = requests[i];
        outcomes[i].response = scope_ && !request.token_scope && carries_secret(request)
                                   ? http_client->send(scoped(request))
                                   : http_client->send(request);
      } catch (const std::exception&) {
        outcomes[i].error = send_error(i < steps.size() ? steps[i] : std::string_view("Tracker"));
      }
    });
  }
  run_together(tasks);
  return outcomes;
}

const std::string& Transport::expect_ok(const http::Response& response, std::string_view api) const {
  if (response.ok()) return response.body;
  throw forge_error(fmt::format("{} API error ({}): {}", api, http::status_text(response.status), response.body));
}

Error Transport::parse_error(std::string_view api, const std::exception& e) const {
  return forge_error(fmt::format("Failed to parse {} response: {}", api, e.what()));
}

codec::Json Transport::parse_json(std::string_view body, std::string_view api) const {
  return decode<codec::Json>(body, api);
}

}  // namespace vornelith::issues
