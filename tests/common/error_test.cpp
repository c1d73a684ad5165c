#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace vornelith {
namespace {

TEST(ErrorTest, EveryVariantHasItsCodeKindDisplayAndJson) {
  struct Case {
    Error error;
    const char* code;
    const char* kind;
    const char* display;
  };
  const Case cases[] = {
      {Error::database("disk I/O"), "database", "fault", "Database error: disk I/O"},
      {Error::serialization("eof"), "serialization", "fault", "Serialization error: eof"},
      {Error::io("denied"), "io", "fault", "IO error: denied"},
      {Error::git("bad"), "git", "fault", "Git error: bad"},
      {Error::libgit2("net down", 12), "git2", "environmental", "Git2 error: net down"},
      {Error::libgit2("os", 2), "git2", "environmental", "Git2 error: os"},
      {Error::libgit2("ref", 4), "git2", "fault", "Git2 error: ref"},
      {Error::config("x"), "config", "fault", "Configuration error: x"},
      {Error::not_found("abc"), "not_found", "fault", "Not found: abc"},
      {Error::invalid_operation("no"), "invalid_operation", "fault", "Invalid operation: no"},
      {Error::user_message("Pick a branch"), "user_message", "expected", "Pick a branch"},
      {Error::environmental("offline"), "environmental", "environmental", "offline"},
      {Error::forge("rate limited"), "forge", "environmental", "rate limited"},
      {Error::provider_auth("sign in again"), "provider_auth", "expected", "sign in again"},
      {Error::internal("boom"), "internal", "fault", "Internal error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.code_name(), c.code);
    EXPECT_EQ(error_kind_name(c.error.kind()), c.kind);
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.to_json().dump(),
              std::string("{\"kind\":\"") + c.kind + "\",\"code\":\"" + c.code + "\",\"message\":\"" + c.display +
                  "\"}");
  }
}

std::exception_ptr chain(std::vector<std::string> texts) {
  // texts[0] is the innermost cause.
  std::exception_ptr ep;
  for (const auto& t : texts) {
    try {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (...) {
          std::throw_with_nested(std::runtime_error(t));
        }
      }
      throw std::runtime_error(t);
    } catch (...) {
      ep = std::current_exception();
    }
  }
  return ep;
}

TEST(ErrorTest, ErrorChainSkipsCausesAlreadyQuoted) {
  struct Case {
    std::vector<std::string> inner_to_outer;
    std::string expected;
  };
  const Case cases[] = {
      {{"alone"}, "alone"},
      {{"root", "open failed: root"}, "open failed: root"},
      {{"c", "b", "a"}, "a: b: c"},
      {{"c", "", "a"}, "a: c"},
      {{"c", "b: c", "a"}, "a: b: c"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(chain(c.inner_to_outer));
    } catch (const std::exception& e) {
      EXPECT_EQ(error_chain(e), c.expected);
    }
  }
}

TEST(ErrorTest, MachineIdIsTrimmedAndFallsBack) {
  testing::TempDir dir;
  auto primary = dir.write("machine-id", "abc123\n");
  auto dbus = dir.write("dbus-id", "  dbus42 \n");
  EXPECT_EQ(get_machine_id_from(primary, dbus), "abc123");
  EXPECT_EQ(get_machine_id_from(dir / "missing", dbus), "dbus42");
  try {
    get_machine_id_from(dir / "missing", dir / "missing2");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read machine-id: ", 0), 0u);
  }
}

}  // namespace
}  // namespace vornelith
