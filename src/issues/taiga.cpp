#include "issues/taiga.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "issues/endpoints.hpp"

namespace vornelith::issues {

using codec::Json;

namespace {


char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lowered(text.substr(0, prefix.size())) == prefix;
}

std::string user_name(const TaigaUserInfo& user) {
  if (user.full_name_display) return *user.full_name_display;
  return user.username.value_or("");
}

// The web site's address: the API base without its "/api/v1".
std::string web_address(std::string_view base) {
  std::string web(base);
  for (size_t at = web.find("/api/v1"); at != std::string::npos; at = web.find("/api/v1", at)) web.erase(at, 7);
  return web;
}

// A story's page on the web site.
std::string story_web_url(std::string_view base, std::string_view project_id, int64_t ref) {
  return fmt::format("{}/project/{}/us/{}", web_address(base), http::percent_encode(project_id), ref);
}

// Labels as Taiga's tags: [name, null] each (no colour).
Json tag_pairs(const std::vector<std::string>& labels) {
  Json tags = Json::array();
  for (const auto& label : labels) tags.push_back(Json::array({label, nullptr}));
  return tags;
}

// "points": every "points_{role}" key whose value is a whole number (a JSON integer or a signed
// decimal text), by role.
template <class Input>
Json story_points(const Input& input) {
  Json points = Json::object();
  for (const auto& entry : input.fields_) {
    const std::string& key = entry.first;
    if (key.rfind("points_", 0) != 0) continue;
    if (auto points_id = input.field_i64(key)) points[key.substr(7)] = *points_id;
  }
  return points;
}

// "assigned_to" (the form's "assignees"), "priority", "severity" and "swimlane", each when its
// text is a signed decimal.
template <class Input>
void add_story_numbers(Json& body, const Input& input) {
  for (auto [key, body_key] : {std::pair{"assignees", "assigned_to"}, std::pair{"priority", "priority"},
                               std::pair{"severity", "severity"}, std::pair{"swimlane", "swimlane"}}) {
    if (auto text = input.field_str(key))
      if (auto number = taiga_decimal(*text)) body[body_key] = *number;
  }
}

// The custom attribute values: every "ca_{attribute}" value as given, null included.
Json custom_attribute_values(const std::map<std::string, Json>& fields) {
  Json attributes = Json::object();
  for (const auto& [key, value] : fields)
    if (key.rfind("ca_", 0) == 0) attributes[key.substr(3)] = value;
  return attributes;
}

// The PATCH of a story's custom attribute values; best effort, nothing it meets is reported.
void write_custom_attributes(const TaigaIssues& client, const std::string& url, Json attributes, int64_t version) {
  try {
    http::Request write = client.taiga_patch(url);
    Json values = Json::object();
    values["attributes_values"] = std::move(attributes);
    values["version"] = version;
    set_json_body(write, values);
    client.transport().send(write, "Taiga custom attrs");
  } catch (const std::exception&) {
    // The story itself is written.
  }
}

struct TaigaCreatedStory {
  int64_t id = 0;
  int64_t ref = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &TaigaCreatedStory::id), field("ref", &TaigaCreatedStory::ref));
  }
};

// The fields both readings of a story share.
IssueInfo common_fields(TaigaUserStory& story, std::string_view base, std::string_view project_id) {
  IssueInfo info;
  info.url = story_web_url(base, project_id, story.ref);
  info.id = std::to_string(story.ref);
  info.title = std::move(story.subject);
  if (story.is_closed) info.state = "closed";
  else if (story.status_extra_info) info.state = story.status_extra_info->name;
  else info.state = "open";
  info.is_closed = story.is_closed;
  if (story.tags) {
    for (auto& tag : *story.tags) {
      if (tag.empty() || !tag[0].is_string()) continue;
      IssueLabel label{tag[0].get<std::string>(), std::nullopt};
      if (tag.size() > 1 && tag[1].is_string()) label.color = tag[1].get<std::string>();
      info.labels.push_back(std::move(label));
    }
  }
  if (story.assigned_to_extra_info) info.assignees.push_back(user_name(*story.assigned_to_extra_info));
  info.created_at = std::move(story.created_date);
  info.updated_at = std::move(story.modified_date);
  return info;
}

FormField select_field(std::string key, std::string label, std::vector<FormFieldOption> options) {
  FormField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.field_type = FormFieldType::Select;
  f.options = std::move(options);
  f.contexts = {"create", "edit"};
  return f;
}

std::vector<FormFieldOption> named_options(const std::vector<TaigaNamed>& list) {
  std::vector<FormFieldOption> options;
  for (const auto& item : list) options.push_back({std::to_string(item.id), item.name, std::nullopt});
  return options;
}

std::vector<std::string> dropdown_choices(const std::optional<Json>& extra) {
  std::vector<std::string> choices;
  if (extra && extra->is_string()) {
    std::string_view text = extra->get_ref<const std::string&>();
    while (true) {
      size_t comma = text.find(',');
      std::string_view piece = text.substr(0, comma);
      size_t first = piece.find_first_not_of(" \t\r\n\f\v");
      size_t last = piece.find_last_not_of(" \t\r\n\f\v");
      if (first != std::string_view::npos) choices.emplace_back(piece.substr(first, last - first + 1));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  } else if (extra && extra->is_array()) {
    for (const auto& item : *extra)
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) choices.push_back(item.get<std::string>());
  }
  return choices;
}

// The custom attribute types a form field exists for.
std::optional<FormFieldType> attribute_field_type(const std::string& type) {
  if (type == "text" || type == "url") return FormFieldType::Text;
  if (type == "multiline" || type == "richtext") return FormFieldType::Textarea;
  if (type == "number") return FormFieldType::Number;
  if (type == "date") return FormFieldType::Date;
  if (type == "checkbox") return FormFieldType::Checkbox;
  if (type == "dropdown") return FormFieldType::Select;
  return std::nullopt;
}

}  // namespace

std::string taiga_base(std::string_view host) {
  bool full = istarts_with(host, "http://") || istarts_with(host, "https://");
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (full) return std::string(host) + "/api/v1";
  return https_base(host, "/api/v1");
}

std::optional<int64_t> taiga_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

IssueInfo TaigaUserStory::into_info(std::string_view base, std::string_view project_id) && {
  IssueInfo info = common_fields(*this, base, project_id);
  info.body_preview = body_to_preview(description);
  return info;
}

IssueDetail TaigaUserStory::into_detail(std::string_view base, std::string_view project_id,
                                        std::vector<IssueComment> comments,
                                        std::vector<IssueAttachment> attachments) && {
  IssueInfo info = common_fields(*this, base, project_id);
  IssueDetail d;
  d.id = std::move(info.id);
  d.url = std::move(info.url);
  d.title = std::move(info.title);
  d.description = std::move(description);
  d.state = std::move(info.state);
  d.is_closed = info.is_closed;
  d.labels = std::move(info.labels);
  d.assignees = std::move(info.assignees);
  d.author = owner_extra_info ? user_name(*owner_extra_info) : "";
  d.created_at = std::move(info.created_at);
  d.updated_at = std::move(info.updated_at);
  d.comments = std::move(comments);
  d.attachments = std::move(attachments);
  auto put = [&](const char* key, const std::optional<int64_t>& value) {
    if (value) d.metadata[key] = std::to_string(*value);
  };
  put("status", status);
  put("priority", priority);
  put("severity", severity);
  put("assignees", assigned_to);
  put("swimlane", swimlane);
  for (const auto& [role, value] : points)
    if (value) d.metadata["points_" + role] = std::to_string(*value);
  return d;
}

IssueAttachment TaigaAttachment::into_attachment() && {
  return {std::to_string(id), std::move(name), std::move(attached_file), std::nullopt,
          size,               std::move(created_date), std::move(thumbnail_card_url)};
}

FormSchema build_taiga_form(const TaigaFormLists& lists, const std::optional<IssueDetail>& current) {
  FormSchema schema;
  auto& fields = schema.fields_;
  if (lists.statuses) {
    fields.push_back(select_field("status", "Status", named_options(*lists.statuses)));
    fields.back().contexts = {"edit"};
  }
  if (lists.members) {
    std::vector<FormFieldOption> options;
    for (const auto& m : *lists.members)
      options.push_back({std::to_string(m.user), m.full_name.value_or(std::to_string(m.user)), std::nullopt});
    fields.push_back(select_field("assignees", "Assignee", std::move(options)));
  }
  if (lists.priorities) fields.push_back(select_field("priority", "Priority", named_options(*lists.priorities)));
  if (lists.severities) fields.push_back(select_field("severity", "Severity", named_options(*lists.severities)));
  if (lists.swimlanes && !lists.swimlanes->empty())
    fields.push_back(select_field("swimlane", "Swimlane", named_options(*lists.swimlanes)));
  if (lists.points && lists.roles) {
    std::vector<TaigaPointDefinition> points = *lists.points;
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    std::vector<FormFieldOption> options;
    for (const auto& p : points) options.push_back({std::to_string(p.id), p.name, std::nullopt});
    std::vector<const TaigaRole*> roles;
    for (const auto& r : *lists.roles)
      if (r.computable.value_or(true)) roles.push_back(&r);
    for (const auto* r : roles)
      fields.push_back(select_field("points_" + std::to_string(r->id),
                                    roles.size() == 1 ? "Points" : fmt::format("Points ({})", r->name), options));
  }
  FormField tags;
  tags.key = "labels";
  tags.label = "Tags";
  tags.field_type = FormFieldType::MultiSelect;
  tags.contexts = {"create", "edit"};
  fields.push_back(std::move(tags));
  if (lists.custom_attributes) {
    for (const auto& attribute : *lists.custom_attributes) {
      auto type = attribute_field_type(attribute.type);
      if (!type) continue;
      FormField f;
      f.key = "ca_" + std::to_string(attribute.id);
      f.label = attribute.name;
      f.field_type = *type;
      if (*type == FormFieldType::Select)
        for (auto& choice : dropdown_choices(attribute.extra)) f.options.push_back({choice, choice, std::nullopt});
      f.contexts = {"create", "edit"};
      fields.push_back(std::move(f));
    }
  }
  if (current) {
    for (auto& f : fields) {
      if (f.key == "labels") {
        Json names = Json::array();
        for (const auto& l : current->labels) names.push_back(l.name);
        f.current_value = std::move(names);
      } else if (auto it = current->metadata.find(f.key); it != current->metadata.end()) {
        f.current_value = it->second;
      }
    }
  }
  return schema;
}

TaigaIssues::TaigaIssues(const TaigaIssuesConfig& config) : TaigaIssues(config.host, config.token, config.project_id) {}

TaigaIssues::TaigaIssues(std::string_view host, std::string token, std::string project_id)
    : base_(taiga_base(host)), token_(std::move(token)), project_id_(std::move(project_id)),
      transport_({token_}, http::TokenScope{base_, {}}) {}

http::Request TaigaIssues::build(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  return r;
}
http::Request TaigaIssues::taiga_get(std::string url) const { return build("GET", std::move(url)); }
http::Request TaigaIssues::taiga_post(std::string url) const { return build("POST", std::move(url)); }
http::Request TaigaIssues::taiga_patch(std::string url) const { return build("PATCH", std::move(url)); }

std::string TaigaIssues::project_url(std::string_view path) const {
  return fmt::format("{}/{}?project={}", base_, path, http::percent_encode(project_id_));
}

std::string TaigaIssues::story_url(std::string_view reference) const {
  return fmt::format("{}/userstories/by_ref?ref={}&project={}", base_, http::percent_encode(reference),
                     http::percent_encode(project_id_));
}

TaigaIssues::StoryRef TaigaIssues::resolve_story(const std::string& reference) const {
  auto story = taiga_request<TaigaUserStory>(transport_.send(taiga_get(story_url(reference)), "Taiga"));
  return {story.id, story.version.value_or(1)};
}

std::vector<TaigaProjectStatus> TaigaIssues::fetch_statuses() const {
  return taiga_request<std::vector<TaigaProjectStatus>>(
      transport_.send(taiga_get(project_url("userstory-statuses")), "Taiga statuses"));
}

TaigaIssues::StoryPage TaigaIssues::fetch_story_page(const std::string& url) const {
  http::Response response = transport_.send(taiga_get(url), "Taiga");
  bool next = response.header("x-pagination-next").has_value();
  StoryPage page;
  page.stories = taiga_request<std::vector<TaigaUserStory>>(response);
  page.more = page.stories.size() == 100 || next;
  return page;
}

TaigaFormLists TaigaIssues::fetch_form_lists() const {
  static constexpr std::pair<std::string_view, std::string_view> kLists[] = {
      {"userstory-statuses", "Taiga statuses"},  {"memberships", "Taiga members"},
      {"priorities", "Taiga priorities"},        {"severities", "Taiga severities"},
      {"swimlanes", "Taiga swimlanes"},          {"points", "Taiga points"},
      {"roles", "Taiga roles"},                  {"userstory-custom-attributes", "Taiga custom attrs"},
  };
  std::vector<http::Request> requests;
  std::vector<std::string> steps;
  for (const auto& [path, step] : kLists) {
    requests.push_back(taiga_get(project_url(path)));
    steps.emplace_back(step);
  }
  auto outcomes = transport_.send_group(requests, steps);
  // A list that cannot be had only leaves its fields out.
  auto read = [&]<class T>(size_t i, std::optional<std::vector<T>>& into) {
    if (!outcomes[i].response) return;
    try {
      into = taiga_request<std::vector<T>>(*outcomes[i].response);
    } catch (const Error&) {
    }
  };
  TaigaFormLists lists;
  read(0, lists.statuses);
  read(1, lists.members);
  read(2, lists.priorities);
  read(3, lists.severities);
  read(4, lists.swimlanes);
  read(5, lists.points);
  read(6, lists.roles);
  read(7, lists.custom_attributes);
  return lists;
}

FormSchema TaigaIssues::form_schema(const std::optional<IssueDetail>& current) const {
  return build_taiga_form(fetch_form_lists(), current);
}

FormSchema TaigaIssues::get_form_schema(const std::optional<std::string>&,
                                        const std::optional<IssueDetail>& existing) {
  return form_schema(existing);
}

IssueDetail TaigaIssues::get_issue(const std::string& id) {
  auto story = taiga_request<TaigaUserStory>(transport_.send(taiga_get(story_url(id)), "Taiga"));
  std::string story_id = std::to_string(story.id);
  auto outcomes = transport_.send_group(
      {taiga_get(fmt::format("{}/history/userstory/{}", base_, story_id)),
       taiga_get(fmt::format("{}/userstories/custom-attributes-values/{}", base_, story_id)),
       taiga_get(fmt::format("{}/userstories/attachments?object_id={}&project={}", base_, story_id,
                             http::percent_encode(project_id_)))},
      {"Taiga history", "Taiga custom attrs", "Taiga attachments"});

  if (outcomes[0].error) throw *outcomes[0].error;
  std::vector<IssueComment> comments;
  for (auto& entry : taiga_request<std::vector<TaigaHistoryEntry>>(*outcomes[0].response)) {
    if (entry.comment.empty()) continue;
    std::string author;
    if (entry.user) author = entry.user->name ? *entry.user->name : entry.user->username.value_or("");
    comments.push_back({std::move(entry.id), std::move(author), std::move(entry.comment), std::move(entry.created_at)});
  }

  std::vector<IssueAttachment> attachments;
  if (outcomes[2].response) {
    try {
      for (auto& a : taiga_request<std::vector<TaigaAttachment>>(*outcomes[2].response))
        attachments.push_back(std::move(a).into_attachment());
    } catch (const Error&) {
      attachments.clear();
    }
  }

  IssueDetail detail = std::move(story).into_detail(base_, project_id_, std::move(comments), std::move(attachments));
  if (outcomes[1].response) {
    try {
      for (auto& [attribute, value] : taiga_request<TaigaCustomAttrValues>(*outcomes[1].response).attributes_values)
        detail.metadata["ca_" + attribute] = std::move(value);
    } catch (const Error&) {
    }
  }
  return detail;
}

IssueDetail TaigaIssues::update_issue(const std::string& id, const UpdateIssueInput& input) {
  StoryRef story = resolve_story(id);
  Json body = Json::object();
  body["version"] = story.version;
  if (input.title) body["subject"] = *input.title;
  if (input.description) body["description"] = *input.description;

  if (auto status = input.field_str("status")) {
    if (auto status_id = taiga_decimal(*status)) body["status"] = *status_id;
  } else if (input.state) {
    const std::string& word = *input.state;
    auto statuses = fetch_statuses();
    const TaigaProjectStatus* chosen = nullptr;
    // A status named by the word wins (a session start asks for e.g. "In progress"); only then
    // does the word mean close or reopen.
    std::string lowered = ascii_lowered(word);
    for (const auto& s : statuses) {
      if (ascii_lowered(s.name) == lowered) {
        chosen = &s;
        break;
      }
    }
    if (!chosen && !statuses.empty()) {
      if (word == "close" || word == "closed") {
        chosen = &statuses.back();
        for (const auto& s : statuses) {
          std::string name = ascii_lowered(s.name);
          if (name == "done" || name == "closed") {
            chosen = &s;
            break;
          }
        }
      } else {
        chosen = &statuses.front();
      }
    }
    if (chosen) body["status"] = chosen->id;
  }

  if (Json points = story_points(input); !points.empty()) body["points"] = std::move(points);
  if (auto labels = input.labels()) body["tags"] = tag_pairs(*labels);
  add_story_numbers(body, input);

  std::string story_id = std::to_string(story.id);
  http::Request patch = taiga_patch(fmt::format("{}/userstories/{}", base_, story_id));
  patch.body = body.dump();
  http::Response response = transport_.send(patch, "Taiga update story");
  // A stale version comes back as 409 and is reported as it is: nothing is retried or forced.
  if (!response.ok())
    throw transport_.forge_error(
        fmt::format("Taiga update story failed ({}): {}", http::status_text(response.status), response.body));

  if (Json attributes = custom_attribute_values(input.fields_); !attributes.empty()) {
    std::string url = fmt::format("{}/userstories/custom-attributes-values/{}", base_, story_id);
    int64_t version = 1;
    try {
      Json current = Json::parse(transport_.send(taiga_get(url), "Taiga custom attrs").body);
      if (auto it = current.find("version");
          it != current.end() && it->is_number_integer() &&
          !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        version = it->get<int64_t>();
    } catch (const std::exception&) {
    }
    write_custom_attributes(*this, url, std::move(attributes), version);
  }
  return get_issue(id);
}

CreatedIssue TaigaIssues::create_issue(const CreateIssueInput& input) {
  Json body = Json::object();
  body["project"] = taiga_decimal(project_id_).value_or(0);
  body["subject"] = input.title;
  if (input.description) body["description"] = *input.description;
  if (auto labels = input.labels(); !labels.empty()) body["tags"] = tag_pairs(labels);
  add_story_numbers(body, input);
  if (Json points = story_points(input); !points.empty()) body["points"] = std::move(points);

  http::Request post = taiga_post(base_ + "/userstories");
  set_json_body(post, body);
  auto story = taiga_request<TaigaCreatedStory>(transport_.send(post, "Taiga create story"));

  // From here on the story exists: its custom attribute values are written best effort, on the
  // fresh record's first version.
  if (Json attributes = custom_attribute_values(input.fields_); !attributes.empty())
    write_custom_attributes(*this, fmt::format("{}/userstories/custom-attributes-values/{}", base_, story.id),
                            std::move(attributes), 1);
  return {std::to_string(story.ref), story_web_url(base_, project_id_, story.ref)};
}

}  // namespace vornelith::issues
