#include "workspace/merge_records.hpp"

#include "common/utf8.hpp"

namespace vornelith::workspace {

namespace {

std::optional<std::string> text_of(std::optional<std::string_view> bytes) {
  if (!bytes || semantic_merge::is_binary(*bytes)) return std::nullopt;
  return utf8::to_valid(*bytes);
}

bool is_binary_version(std::optional<std::string_view> bytes) { return bytes && semantic_merge::is_binary(*bytes); }

}  // namespace

StructuralCaseDto to_dto(semantic_merge::StructuralCase c) { return static_cast<StructuralCaseDto>(c); }

std::string_view display_name(StructuralCaseDto c) {
  switch (c) {
    case StructuralCaseDto::Converged: return "Converged";
    case StructuralCaseDto::BothDeleted: return "BothDeleted";
    case StructuralCaseDto::TheirsOnly: return "TheirsOnly";
    case StructuralCaseDto::OursOnly: return "OursOnly";
    case StructuralCaseDto::OursDeletedTheirsUnchanged: return "OursDeletedTheirsUnchanged";
    case StructuralCaseDto::TheirsDeletedOursUnchanged: return "TheirsDeletedOursUnchanged";
    case StructuralCaseDto::OursDeletedTheirsModified: return "OursDeletedTheirsModified";
    case StructuralCaseDto::TheirsDeletedOursModified: return "TheirsDeletedOursModified";
    case StructuralCaseDto::OursAdded: return "OursAdded";
    case StructuralCaseDto::TheirsAdded: return "TheirsAdded";
  }
  return "";
}

MergeHunkDto MergeHunkDto::from_hunk(const semantic_merge::MergeHunk& hunk) {
  MergeHunkDto out;
  out.conflict_class = hunk.conflict_class;
  out.resolution = hunk.resolution.kind;
  out.description = hunk.description;
  out.node_kind = hunk.node_kind;
  out.base_text = hunk.base_text;
  out.ours_text = hunk.ours_text;
  out.theirs_text = hunk.theirs_text;
  out.merged_line_start = hunk.merged_line_start;
  out.merged_line_end = hunk.merged_line_end;
  out.proposed_text = hunk.resolution.text;
  return out;
}

FileMergeDto FileMergeDto::from_merge(std::string path, std::optional<std::string_view> base,
                                      std::optional<std::string_view> ours, std::optional<std::string_view> theirs,
                                      const semantic_merge::FileMerge& merge) {
  FileMergeDto out;
  out.path = std::move(path);
  out.clean = merge.clean;
  out.description = merge.description;
  if (merge.three_way) {
    out.engine = merge.three_way->engine;
    out.language = merge.three_way->language;
    for (const auto& hunk : merge.three_way->hunks) out.hunks.push_back(MergeHunkDto::from_hunk(hunk));
  }
  if (merge.merged) out.merged_text = text_of(std::string_view(*merge.merged));
  out.base_text = text_of(base);
  out.ours_text = text_of(ours);
  out.theirs_text = text_of(theirs);
  out.binary = is_binary_version(base) || is_binary_version(ours) || is_binary_version(theirs);
  if (merge.structural_case) out.structural_case = to_dto(*merge.structural_case);
  return out;
}

}  // namespace vornelith::workspace

namespace vornelith::codec {

namespace {

workspace::FileResolutionKind kind_named(const std::string& text, const Json& where) {
  if (auto kind = enum_from_name<workspace::FileResolutionKind>(text)) return *kind;
  std::vector<std::string_view> names;
  for (const auto& [value, name] : kEnumNames<workspace::FileResolutionKind>) names.push_back(name);
  throw DecodeError("unknown variant `" + text + "`, " + one_of(names), &where);
}

}  // namespace

workspace::FileResolutionKind Codec<workspace::FileResolutionKind>::decode(const Json& v) {
  if (v.is_object()) {
    if (v.size() != 1) invalid_type(v, expected());
    auto it = v.begin();
    if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
    return kind_named(it.key(), v);
  }
  const std::string* text = v.is_string() ? &v.get_ref<const std::string&>() : plain_scalar_text(v);
  if (!text) invalid_type(v, expected());
  return kind_named(*text, v);
}

}  // namespace vornelith::codec
