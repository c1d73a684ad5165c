#pragma once
// What the GitHub, GitLab and Jira answer targets share: an answer decoded, a refusal (a
// DecodeError) ending the input.

#include <optional>
#include <string_view>

#include "common/codec.hpp"

namespace vornelith::fuzz {

template <class T>
std::optional<T> decode_answer(std::string_view text) {
  try {
    return codec::from_json_text<T>(text);
  } catch (const codec::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace vornelith::fuzz
