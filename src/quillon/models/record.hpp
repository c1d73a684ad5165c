#pragma once
// The operations every record of the sign-in service has, over the codec's stricter record rules:
// read from JSON text or a value tree (one ReadError on failure, positions only from text),
// write to a value tree or compact text (never failing), and a one-line diagnostic text for logs.
// Copies are plain C++ copies; records that the client compares define == by their fields.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/codec.hpp"

namespace vornelith::quillon {

using Json = codec::Json;
using ReadError = codec::DecodeError;
template <class T>
using ThreeState = codec::ThreeState<T>;
// Metadata objects: written in the order read, compared whatever the order.
using Metadata = codec::OrderedMap<Json>;

// Compact JSON text of a written tree: the same bytes as the records' text writer.
std::string write_json_text(const Json& tree);

template <class T>
T read_text(std::string_view text) {
  return codec::from_record_text<T>(text);
}
template <class T>
T read_tree(const Json& tree) {
  return codec::from_record_tree<T>(tree);
}
template <class T>
Json write_tree(const T& v) {
  return codec::encode(v);
}
template <class T>
std::string write_text(const T& v) {
  return codec::to_record_text(v);
}
template <class T>
std::string diagnostic_text(const T& v) {
  return codec::debug_text(v);
}

}  // namespace vornelith::quillon

// Declares the JSON strings of a record enum and how it reads (codec::EnumForm):
//   QUILLON_ENUM(Token::Object, kClosed, {Token::Object::kToken, "token"});
#define QUILLON_ENUM(E, FORM, ...)                                                                                    \
  template <>                                                                                                         \
  inline constexpr auto vornelith::codec::kEnumNames<E> = std::to_array<std::pair<E, std::string_view>>({__VA_ARGS__}); \
  template <>                                                                                                         \
  inline constexpr vornelith::codec::EnumForm vornelith::codec::kEnumForm<E> = vornelith::codec::EnumForm::FORM
