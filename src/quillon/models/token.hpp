#pragma once
// A session token (the session's `last_active_token`). Its text is a
// credential: the diagnostic text shows only its size.

#include <string>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct Token {
  enum class Object { kToken };

  Object object = Object::kToken;
  std::string jwt;

  static constexpr std::string_view kRecordName = "Token";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &Token::object), field("jwt", &Token::jwt, codec::kRedacted));
  }
  friend bool operator==(const Token &a, const Token &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::Token);

QUILLON_ENUM(vornelith::quillon::Token::Object, kClosed, {vornelith::quillon::Token::Object::kToken, "token"});
