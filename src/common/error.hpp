#pragma once
// The one error of commands and domain services: a stable code, a kind and a display text.
// Areas throw their own exceptions and convert at their boundary; std::throw_with_nested keeps
// the cause, and error_chain renders it.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornelith {

enum class ErrorKind { Fault, Environmental, Expected };

std::string_view error_kind_name(ErrorKind kind);

class Error : public std::exception {
 public:
  enum class Code {
    Database,
    Serialization,
    Io,
    Git,
    Libgit2,
    Config,
    NotFound,
    InvalidOperation,
    UserMessage,
    Environmental,
    Forge,
    ProviderAuth,
    Internal,
  };

  Error(Code code, std::string message, int git2_class = 0);

  static Error database(std::string m) { return {Code::Database, std::move(m)}; }
  static Error serialization(std::string m) { return {Code::Serialization, std::move(m)}; }
  static Error io(std::string m) { return {Code::Io, std::move(m)}; }
  static Error git(std::string m) { return {Code::Git, std::move(m)}; }
  // libgit2's error class decides the kind: OS (2) and network (12) are environmental.
  static Error libgit2(std::string m, int klass) { return {Code::Libgit2, std::move(m), klass}; }
  static Error config(std::string m) { return {Code::Config, std::move(m)}; }
  static Error not_found(std::string m) { return {Code::NotFound, std::move(m)}; }
  static Error invalid_operation(std::string m) { return {Code::InvalidOperation, std::move(m)}; }
  static Error user_message(std::string m) { return {Code::UserMessage, std::move(m)}; }
  static Error environmental(std::string m) { return {Code::Environmental, std::move(m)}; }
  static Error forge(std::string m) { return {Code::Forge, std::move(m)}; }
  static Error provider_auth(std::string m) { return {Code::ProviderAuth, std::move(m)}; }
  static Error internal(std::string m) { return {Code::Internal, std::move(m)}; }

  Code code() const { return code_; }
  // "database", "not_found", ...
  std::string_view code_name() const;
  ErrorKind kind() const;
  // The carried text without the display prefix.
  const std::string& message() const { return message_; }
  int git2_class() const { return git2_class_; }
  // The display text, prefix included.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const { return display_; }
  // {"kind", "code", "message"} in this order.
  nlohmann::ordered_json to_json() const;

 private:
  Code code_;
  std::string message_;
  int git2_class_;
  std::string display_;
};

// The display text of an error followed by each cause (std::nested_exception) not already quoted.
std::string error_chain(const std::exception& e);
// The same for whatever is being handled in the current catch block.
std::string current_error_chain();

// Turns the exception being handled into an Error: an Error passes through; any other exception
// becomes `fallback` code with its chain as message.
Error to_error(std::exception_ptr ep, Error::Code fallback = Error::Code::Internal);

// The machine identifier from /etc/machine-id, else /var/lib/dbus/machine-id, trimmed.
// Throws std::runtime_error "Failed to read machine-id: ..." when neither can be read.
std::string get_machine_id();
// Same, reading from the given files (for tests).
std::string get_machine_id_from(const std::string& primary, const std::string& fallback);

}  // namespace vornelith
