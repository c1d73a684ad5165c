#pragma once
// Values of the cloud backend's data model, the argument maps of its function calls and the
// three kinds of result a function call has.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornelith::convex_client {

struct ConvexBytes {
  std::string data;
  bool operator==(const ConvexBytes&) const = default;
};

class ConvexValue;
using ConvexArray = std::vector<ConvexValue>;
// Keyed; the order of entries carries no meaning.
using ConvexObject = std::map<std::string, ConvexValue, std::less<>>;
// The named arguments of one function call, ordered by name.
using ConvexArgs = ConvexObject;

// null, 64-bit integer, 64-bit float, boolean, string, bytes, array or object.
class ConvexValue {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, double, bool, std::string, ConvexBytes, ConvexArray,
                               ConvexObject>;

  ConvexValue() : v_(nullptr) {}
  ConvexValue(std::nullptr_t) : v_(nullptr) {}
  ConvexValue(std::string s) : v_(std::move(s)) {}
  ConvexValue(const char* s) : v_(std::string(s)) {}
  ConvexValue(ConvexBytes b) : v_(std::move(b)) {}
  ConvexValue(ConvexArray a) : v_(std::move(a)) {}
  ConvexValue(ConvexObject o) : v_(std::move(o)) {}
  // Numbers and booleans are named at the call, so that no literal picks the wrong kind.
  static ConvexValue integer(int64_t v) { return ConvexValue(Storage(v)); }
  static ConvexValue number(double v) { return ConvexValue(Storage(v)); }
  static ConvexValue boolean(bool v) { return ConvexValue(Storage(v)); }

  const Storage& storage() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }

  bool operator==(const ConvexValue&) const = default;

 private:
  explicit ConvexValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// The function failed with a message.
struct ConvexErrorMessage {
  std::string message;
  bool operator==(const ConvexErrorMessage&) const = default;
};
// The function raised an error with data of its own.
struct ConvexApplicationError {
  std::string message;
  ConvexValue data;
  bool operator==(const ConvexApplicationError&) const = default;
};
// What one function call gave: its value, or one of the function's two kinds of failure.
using FunctionResult = std::variant<ConvexValue, ConvexErrorMessage, ConvexApplicationError>;

// The client could not make a call (bad address or function path, the backend unreachable or
// silent, an answer it cannot read). Its text never holds argument values.
class ConvexClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vornelith::convex_client
