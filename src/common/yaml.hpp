#pragma once
// YAML for the strict record codec: a libyaml reader that yields the same value tree as JSON text
// (so records decode through one codec), and a small block-style writer.
//
// Reading resolves plain scalars by the YAML 1.2 core schema: "~", "null", "Null", "NULL" and the
// empty scalar are null; only "true", "True", "TRUE", "false", "False", "FALSE" are booleans;
// decimal, 0o and 0x integers; decimal floats and .inf/.nan. Quoted scalars are always text, and
// a "!!str" tag makes any scalar text. Anchors and aliases are followed. A repeated key in a
// mapping fails "duplicate field `k`". Failures carry " at line L column C".
//
// Decoding a record from a YAML document (decode_document) adds YAML's own reading of scalars:
// where text is expected any plain scalar reads as its text as written (5 as "5", true as "true",
// ~ as "~", nothing as ""), and a key followed by nothing reads as an empty record, list or map.

#include <string>
#include <string_view>

#include "common/codec.hpp"

namespace vornelith::yaml {

struct YamlDocument : codec::Document {
  bool has_document = false;  // false for an empty stream (blank lines and comments only)
  bool root_empty = false;    // the root is an empty plain scalar (a lone "---")
  // Source text of each untagged plain scalar that resolved to null, a boolean or a number.
  codec::ScalarTexts plain_texts;
};

// Throws codec::DecodeError. More than one document fails.
YamlDocument parse(std::string_view text);

template <class T>
T decode_document(const YamlDocument& doc) {
  codec::ScalarTextScope scope(&doc.plain_texts);
  return codec::decode_document<T>(doc);
}

// Block-style YAML of a value tree, keys in their order. Text that would read back as anything but
// the same text (null, a boolean, a number, leading or trailing blanks, indicators) is
// double-quoted; floats always carry a fraction or exponent so they read back as floats.
std::string emit(const codec::Json& value);

// True when `text` as a plain scalar would read as something other than this text.
bool needs_quotes(std::string_view text);

}  // namespace vornelith::yaml
