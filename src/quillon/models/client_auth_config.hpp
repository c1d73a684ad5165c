#pragma once
// The instance's authentication configuration: attribute settings, strategies and
// factors, and its switches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientAuthConfig {
  enum class Object { kAuthConfig };
  enum class FirstName { kOn, kOff, kRequired };
  enum class LastName { kOn, kOff, kRequired };
  enum class EmailAddress { kOn, kOff, kRequired };
  enum class PhoneNumber { kOn, kOff, kRequired };
  enum class Username { kOn, kOff, kRequired };
  enum class Password { kOn, kOff, kRequired };

  Object object{};
  std::string id;
  FirstName first_name{};
  LastName last_name{};
  EmailAddress email_address{};
  PhoneNumber phone_number{};
  Username username{};
  Password password{};
  std::vector<std::vector<std::string>> identification_requirements;
  std::vector<std::string> identification_strategies;
  std::vector<std::string> first_factors;
  std::vector<std::string> second_factors;
  std::vector<std::string> email_address_verification_strategies;
  bool single_session_mode = false;
  bool enhanced_email_deliverability = false;
  bool test_mode = false;
  std::optional<bool> cookieless_dev;
  bool url_based_session_syncing = false;
  std::optional<int64_t> claimed_at;
  bool reverification = false;

  static constexpr std::string_view kRecordName = "ClientAuthConfig";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &ClientAuthConfig::object), field("id", &ClientAuthConfig::id),
        field("first_name", &ClientAuthConfig::first_name), field("last_name", &ClientAuthConfig::last_name),
        field("email_address", &ClientAuthConfig::email_address),
        field("phone_number", &ClientAuthConfig::phone_number), field("username", &ClientAuthConfig::username),
        field("password", &ClientAuthConfig::password),
        field("identification_requirements", &ClientAuthConfig::identification_requirements),
        field("identification_strategies", &ClientAuthConfig::identification_strategies),
        field("first_factors", &ClientAuthConfig::first_factors),
        field("second_factors", &ClientAuthConfig::second_factors),
        field("email_address_verification_strategies", &ClientAuthConfig::email_address_verification_strategies),
        field("single_session_mode", &ClientAuthConfig::single_session_mode),
        field("enhanced_email_deliverability", &ClientAuthConfig::enhanced_email_deliverability),
        field("test_mode", &ClientAuthConfig::test_mode),
        field("cookieless_dev", &ClientAuthConfig::cookieless_dev, codec::kSkipNone),
        field("url_based_session_syncing", &ClientAuthConfig::url_based_session_syncing),
        field("claimed_at", &ClientAuthConfig::claimed_at, codec::kMayBeNull),
        field("reverification", &ClientAuthConfig::reverification));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientAuthConfig);

QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::Object, kClosed,
             {vornelith::quillon::ClientAuthConfig::Object::kAuthConfig, "auth_config"});
QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::FirstName, kClosed,
             {vornelith::quillon::ClientAuthConfig::FirstName::kOn, "on"},
             {vornelith::quillon::ClientAuthConfig::FirstName::kOff, "off"},
             {vornelith::quillon::ClientAuthConfig::FirstName::kRequired, "required"});
QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::LastName, kClosed,
             {vornelith::quillon::ClientAuthConfig::LastName::kOn, "on"},
             {vornelith::quillon::ClientAuthConfig::LastName::kOff, "off"},
             {vornelith::quillon::ClientAuthConfig::LastName::kRequired, "required"});
QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::EmailAddress, kClosed,
             {vornelith::quillon::ClientAuthConfig::EmailAddress::kOn, "on"},
             {vornelith::quillon::ClientAuthConfig::EmailAddress::kOff, "off"},
             {vornelith::quillon::ClientAuthConfig::EmailAddress::kRequired, "required"});
QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::PhoneNumber, kClosed,
             {vornelith::quillon::ClientAuthConfig::PhoneNumber::kOn, "on"},
             {vornelith::quillon::ClientAuthConfig::PhoneNumber::kOff, "off"},
             {vornelith::quillon::ClientAuthConfig::PhoneNumber::kRequired, "required"});
QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::Username, kClosed,
             {vornelith::quillon::ClientAuthConfig::Username::kOn, "on"},
             {vornelith::quillon::ClientAuthConfig::Username::kOff, "off"},
             {vornelith::quillon::ClientAuthConfig::Username::kRequired, "required"});
QUILLON_ENUM(vornelith::quillon::ClientAuthConfig::Password, kClosed,
             {vornelith::quillon::ClientAuthConfig::Password::kOn, "on"},
             {vornelith::quillon::ClientAuthConfig::Password::kOff, "off"},
             {vornelith::quillon::ClientAuthConfig::Password::kRequired, "required"});
