#pragma once
// What the GitHub, GitLab, Linear and Trello forms share: their lookups run together with each
// failure dropped (only the fields of that lookup are left out), fields made alike, and an edited
// issue's values found among a field's options by their labels.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "issues/records.hpp"
#include "issues/transport.hpp"

namespace vornelith::issues {

// Runs the lookups together (`run_together`) and gives each one's result, or none where it threw;
// one failing cancels nothing and its error goes nowhere.
template <class... Lookups>
std::tuple<std::optional<std::invoke_result_t<Lookups&>>...> settle_together(Lookups... lookups) {
  std::tuple<std::optional<std::invoke_result_t<Lookups&>>...> results;
  std::tuple<Lookups...> calls(std::move(lookups)...);
  std::vector<std::function<void()>> tasks;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (tasks.emplace_back([&results, &calls] {
       try {
         std::get<I>(results).emplace(std::get<I>(calls)());
       } catch (...) {
         // the form goes on without this lookup's fields
       }
     }),
     ...);
  }(std::index_sequence_for<Lookups...>{});
  run_together(tasks);
  return results;
}

inline const std::vector<std::string> kCreateContext = {"create"};
inline const std::vector<std::string> kEditContext = {"edit"};
inline const std::vector<std::string> kCreateEditContexts = {"create", "edit"};

// A field that is not required, has no current value and is sent as it is (plain).
FormField form_field(std::string key, std::string label, FormFieldType type, const std::vector<std::string>& contexts);

// A field whose current value is the edited issue's `metadata` entry of its key, copied whatever
// its kind (creating, or without the entry: none); shown in both forms.
FormField copied_field(std::string key, std::string label, FormFieldType type, const std::optional<IssueDetail>& existing);
// A select of both forms whose current value is the option matched by label to the edited
// issue's `metadata` text under its key (e.g. a milestone's title); none otherwise.
FormField select_matching_metadata(std::string key, std::string label, std::vector<FormFieldOption> options,
                                   const std::optional<IssueDetail>& existing);

// The id of the first option whose label is `label` (as a JSON text), else none.
std::optional<codec::Json> option_id_by_label(const std::vector<FormFieldOption>& options, std::string_view label);
// The ids matched by label to each of `labels`, in their order; labels without a match dropped.
codec::Json option_ids_by_label(const std::vector<FormFieldOption>& options, const std::vector<std::string>& labels);

// The edited issue's label names, in its order.
std::vector<std::string> label_names(const IssueDetail& issue);
// The edited issue's `metadata` entry under `key`, whatever its kind; none when creating or absent.
std::optional<codec::Json> copied_value(const std::optional<IssueDetail>& existing, const std::string& key);

}  // namespace vornelith::issues
