#pragma once
// Case tables over the records' readers: each input read from text and from its tree, which must
// agree, then written back; or the failure's message (without the text's position).

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "quillon/models/record.hpp"

namespace vornelith::quillon::testing {

// The written text, or "error: " and the message.
template <class T>
std::string round_trip(std::string_view text) {
  std::string from_text;
  try {
    from_text = write_text(read_text<T>(text));
  } catch (const ReadError& e) {
    from_text = e.what();
    from_text = "error: " + from_text.substr(0, from_text.rfind(" at line "));
  }
  std::string from_tree;
  try {
    auto doc = codec::parse_json(text);
    from_tree = write_text(read_tree<T>(*doc.root));
  } catch (const ReadError& e) {
    from_tree = std::string("error: ") + e.what();
  }
  EXPECT_EQ(from_text, from_tree) << text;
  return from_text;
}

// The whole message of a read from text, position included; empty when it reads.
template <class T>
std::string text_failure(std::string_view text) {
  try {
    read_text<T>(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "";
}

struct Case {
  const char* input;
  const char* result;  // the written text, or "error: " and the message
};

template <class T>
void check_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.input), c.result) << T::kRecordName << " " << c.input;
}

}  // namespace vornelith::quillon::testing
