#pragma once
// A record holding every kind of field the codec knows, for the codec's round-trip targets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::fuzz {

enum class Shade { kLight, kDark, kHighContrast };

}  // namespace vornelith::fuzz

namespace vornelith::codec {
template <>
inline constexpr std::array kEnumNames<fuzz::Shade> = {std::pair{fuzz::Shade::kLight, std::string_view("light")},
                                                       std::pair{fuzz::Shade::kDark, std::string_view("dark")},
                                                       std::pair{fuzz::Shade::kHighContrast, std::string_view("hc")}};
}  // namespace vornelith::codec

namespace vornelith::fuzz {

// Also readable as an array of its values.
struct Part {
  std::string name;
  std::optional<int32_t> weight;
  bool on = false;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "Part";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &Part::name), field("weight", &Part::weight),
                           field("on", &Part::on, codec::kDefault));
  }
  bool operator==(const Part&) const = default;
};

struct Closed {
  std::string id;
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields() { return codec::field_list(codec::field("id", &Closed::id)); }
  bool operator==(const Closed&) const = default;
};

inline void no_leading_dash(std::string_view name, const std::string& v) {
  if (!v.empty() && v.front() == '-') throw codec::DecodeError("`" + std::string(name) + "` may not start with a dash");
}

struct EveryKind {
  bool flag = false;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
  std::string text;
  std::optional<std::string> maybe;
  std::optional<int64_t> nullable;
  std::vector<std::string> list;
  std::map<std::string, int64_t> counts;
  codec::OrderedMap<Part> ordered;
  Shade shade = Shade::kLight;
  std::optional<Part> part;
  std::vector<Part> parts;
  std::optional<Closed> closed;
  codec::Json any;
  std::string branch;
  std::string legacy;
  uint32_t level = 7;

  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "EveryKind";
  static constexpr auto fields() {
    using codec::field;
    using E = EveryKind;
    return codec::field_list(
        field("flag", &E::flag), field("i8", &E::i8, codec::kDefault), field("u8", &E::u8, codec::kDefault),
        field("i16", &E::i16, codec::kDefault), field("u16", &E::u16, codec::kDefault),
        field("i32", &E::i32, codec::kDefault), field("u32", &E::u32, codec::kDefault),
        field("i64", &E::i64, codec::kDefault), field("u64", &E::u64, codec::kDefault),
        field("f64", &E::f64, codec::kDefault), field("f32", &E::f32, codec::kDefault), field("text", &E::text),
        field("maybe", &E::maybe, codec::kSkipNone), field("nullable", &E::nullable),
        field("list", &E::list, codec::kDefault | codec::kSkipEmpty), field("counts", &E::counts, codec::kDefault),
        field("ordered", &E::ordered, codec::kDefault), field("shade", &E::shade, codec::kDefault),
        field("part", &E::part, codec::kSkipNone), field("parts", &E::parts, codec::kDefault),
        field("closed", &E::closed, codec::kSkipNone), field("any", &E::any, codec::kDefault),
        field("branch", &E::branch, codec::kDefault).also_read_as("base").checked_by(&no_leading_dash),
        field("legacy", &E::legacy, codec::kDefault | codec::kReadOnly), field("level", &E::level, codec::kSkipDefault));
  }
};

}  // namespace vornelith::fuzz
