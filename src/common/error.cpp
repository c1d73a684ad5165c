#include "common/error.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/utf8.hpp"

namespace vornelith {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Fault: return "fault";
    case ErrorKind::Environmental: return "environmental";
    case ErrorKind::Expected: return "expected";
  }
  return "fault";
}

namespace {

std::string_view prefix_of(Error::Code code) {
  switch (code) {
    case Error::Code::Database: return "Database error: ";
    case Error::Code::Serialization: return "Serialization error: ";
    case Error::Code::Io: return "IO error: ";
    case Error::Code::Git: return "Git error: ";
    case Error::Code::Libgit2: return "Git2 error: ";
    case Error::Code::Config: return "Configuration error: ";
    case Error::Code::NotFound: return "Not found: ";
    case Error::Code::InvalidOperation: return "Invalid operation: ";
    case Error::Code::Internal: return "Internal error: ";
    default: return "";
  }
}

}  // namespace

Error::Error(Code code, std::string message, int git2_class)
    : code_(code), message_(std::move(message)), git2_class_(git2_class) {
  display_ = std::string(prefix_of(code_)) + message_;
}

std::string_view Error::code_name() const {
  switch (code_) {
    case Code::Database: return "database";
    case Code::Serialization: return "serialization";
    case Code::Io: return "io";
    case Code::Git: return "git";
    case Code::Libgit2: return "git2";
    case Code::Config: return "config";
    case Code::NotFound: return "not_found";
    case Code::InvalidOperation: return "invalid_operation";
    case Code::UserMessage: return "user_message";
    case Code::Environmental: return "environmental";
    case Code::Forge: return "forge";
    case Code::ProviderAuth: return "provider_auth";
    case Code::Internal: return "internal";
  }
  return "internal";
}

ErrorKind Error::kind() const {
  switch (code_) {
    case Code::UserMessage:
    case Code::ProviderAuth: return ErrorKind::Expected;
    case Code::Environmental:
    case Code::Forge: return ErrorKind::Environmental;
    case Code::Libgit2:
      // GIT_ERROR_OS = 2, GIT_ERROR_NET = 12
      return (git2_class_ == 2 || git2_class_ == 12) ? ErrorKind::Environmental : ErrorKind::Fault;
    default: return ErrorKind::Fault;
  }
}

nlohmann::ordered_json Error::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = std::string(error_kind_name(kind()));
  j["code"] = std::string(code_name());
  j["message"] = utf8::to_valid(display_);
  return j;
}

namespace {

void walk_causes(const std::exception& e, std::string& out) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    std::string text = cause.what();
    if (!text.empty() && out.find(text) == std::string::npos) {
      out += ": ";
      out += text;
    }
    walk_causes(cause, out);
  } catch (...) {
  }
}

}  // namespace

std::string error_chain(const std::exception& e) {
  std::string out = e.what();
  walk_causes(e, out);
  return out;
}

std::string current_error_chain() {
  try {
    throw;
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return "unknown error";
  }
}

Error to_error(std::exception_ptr ep, Error::Code fallback) {
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(fallback, error_chain(e));
  } catch (...) {
    return Error(fallback, "unknown error");
  }
}

namespace {

bool read_utf8_file(const std::string& path, std::string& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "read failed";
    return false;
  }
  out = ss.str();
  if (!utf8::is_valid(out)) {
    err = "stream did not contain valid UTF-8";
    return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string get_machine_id_from(const std::string& primary, const std::string& fallback) {
  std::string text, err;
  if (read_utf8_file(primary, text, err)) return trim(text);
  if (read_utf8_file(fallback, text, err)) return trim(text);
  throw std::runtime_error("Failed to read machine-id: " + err);
}

std::string get_machine_id() {
  return get_machine_id_from("/etc/machine-id", "/var/lib/dbus/machine-id");
}

}  // namespace vornelith
