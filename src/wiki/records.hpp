#pragma once
// What every wiki client answers: one page read, and search hits (at most 20).

#include <string>
#include <tuple>

#include "common/codec.hpp"

namespace vornelith::wiki {

inline constexpr size_t kMaxHits = 20;

struct WikiPage {
  std::string title;
  std::string content;
  std::string url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("title", &WikiPage::title), field("content", &WikiPage::content),
                           field("url", &WikiPage::url));
  }
  bool operator==(const WikiPage&) const = default;
};

struct WikiSearchResult {
  std::string title;
  std::string slug;
  std::string snippet;
  std::string url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("title", &WikiSearchResult::title), field("slug", &WikiSearchResult::slug),
                           field("snippet", &WikiSearchResult::snippet), field("url", &WikiSearchResult::url));
  }
  bool operator==(const WikiSearchResult&) const = default;
};

// The first `n` characters (Unicode scalar values) of `text`, untrimmed.
std::string first_chars(std::string_view text, size_t n);
// The slug with every "-" replaced by a space.
std::string title_from_slug(std::string_view slug);

}  // namespace vornelith::wiki
