#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "workspace/merge_records.hpp"
#include "semantic_merge/file_merge.hpp"

namespace vornelith::workspace {
namespace {

using codec::Json;
using Bytes = std::optional<std::string>;

FileMergeDto view(const std::string& path, const Bytes& base, const Bytes& ours, const Bytes& theirs) {
  auto merge = semantic_merge::merge_file_bytes(path, base, ours, theirs);
  return FileMergeDto::from_merge(path, base, ours, theirs, merge);
}

TEST(FileMergeDto, AFileLevelCaseWritesAllFourteenKeys) {
  FileMergeDto dto = view("src/a.txt", "a\n", std::nullopt, "b\n");
  EXPECT_EQ(codec::to_json_text(dto),
            R"({"path":"src/a.txt","clean":false,"description":"ours deleted the file; theirs modified it",)"
            R"("engine":"text-fallback","language":null,"hunks":[],"mergedText":null,"baseText":"a\n",)"
            R"("oursText":null,"theirsText":"b\n","binary":false,"baseOursDiff":null,"baseTheirsDiff":null,)"
            R"("structuralCase":"ours-deleted-theirs-modified"})");
  Json tree = codec::encode(dto);
  ASSERT_EQ(tree.size(), 14u);
  EXPECT_EQ(tree.begin().key(), "path");
  EXPECT_EQ(codec::dump(tree), codec::to_json_text(dto));
}

TEST(FileMergeDto, BinaryVersionsHaveNoTextAndInvalidUtf8IsReplaced) {
  const std::string binary("PNG\0\1", 5);
  FileMergeDto bin = view("img.png", "x", binary, "y");
  EXPECT_TRUE(bin.binary);
  EXPECT_EQ(bin.ours_text, std::nullopt);
  EXPECT_EQ(bin.base_text, "x");
  EXPECT_EQ(bin.merged_text, std::nullopt);  // diverged: nothing merged
  EXPECT_EQ(bin.engine, semantic_merge::MergeEngine::TextFallback);

  FileMergeDto taken = view("img.png", "x", "x", binary);  // theirs taken: its bytes are binary
  EXPECT_TRUE(taken.binary);
  EXPECT_EQ(taken.merged_text, std::nullopt);
  EXPECT_EQ(taken.theirs_text, std::nullopt);

  FileMergeDto latin = view("notes.txt", "caf\xe9\n", "caf\xe9\n", "tea\n");
  EXPECT_FALSE(latin.binary);
  EXPECT_EQ(latin.base_text, "caf\xef\xbf\xbd\n");
  EXPECT_EQ(latin.merged_text, "tea\n");
}

TEST(FileMergeDto, HunksOfAConflictedTextMerge) {
  FileMergeDto dto = view("notes.txt", "x\n", "x\nours\n", "x\ntheirs\n");
  EXPECT_FALSE(dto.clean);
  EXPECT_EQ(dto.structural_case, std::nullopt);
  EXPECT_EQ(dto.merged_text, "x\n<<<<<<< ours\nours\n||||||| original\n=======\ntheirs\n>>>>>>> theirs\n");
  ASSERT_EQ(dto.hunks.size(), 1u);
  EXPECT_EQ(codec::to_json_text(dto.hunks[0]),
            R"({"class":"overlap-additive","resolution":"suggested",)"
            R"("description":"both sides added different content at the same location","nodeKind":null,)"
            R"("baseText":"","oursText":"ours\n","theirsText":"theirs\n","mergedLineStart":2,"mergedLineEnd":7,)"
            R"("proposedText":"ours\ntheirs\n"})");

  FileMergeDto manual = view("notes.txt", "a\n", "b\n", "c\n");
  ASSERT_EQ(manual.hunks.size(), 1u);
  Json hunk = codec::encode(manual.hunks[0]);
  EXPECT_EQ(hunk["resolution"], "manual");
  EXPECT_TRUE(hunk["proposedText"].is_null());
  EXPECT_EQ(hunk["class"], "overlap-modified");
}

TEST(FileMergeDto, TheSameInputsGiveByteIdenticalRecords) {
  const std::string base = "fn a() {\n    1\n}\n\nfn b() {\n    2\n}\n";
  const std::string ours = "fn a() {\n    10\n}\n\nfn b() {\n    2\n}\n";
  const std::string theirs = "fn a() {\n    11\n}\n\nfn b() {\n    20\n}\n";
  std::string first = codec::to_json_text(view("src/lib.rs", base, ours, theirs));
  std::string second = codec::to_json_text(view("src/lib.rs", base, ours, theirs));
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find(R"("language":"rust")"), std::string::npos);
}

TEST(StructuralCaseDto, MirrorsTheMergeCaseWithHyphenatedNames) {
  EXPECT_EQ(codec::encode(to_dto(semantic_merge::StructuralCase::TheirsDeletedOursUnchanged)),
            "theirs-deleted-ours-unchanged");
  EXPECT_EQ(codec::encode(to_dto(semantic_merge::StructuralCase::TheirsAdded)), "theirs-added");
  EXPECT_EQ(display_name(StructuralCaseDto::OursDeletedTheirsModified), "OursDeletedTheirsModified");
}

struct ChoiceCase {
  std::string what;
  std::string json;
  std::optional<FileResolutionChoice> expected;
  std::string error;
};

TEST(FileResolutionChoice, ReadsObjectsAndArrays) {
  using K = FileResolutionKind;
  const std::vector<ChoiceCase> cases = {
      {"object", R"({"path":"a.rs","choice":"theirs"})", FileResolutionChoice{"a.rs", K::Theirs, std::nullopt}, ""},
      {"null custom text", R"({"path":"a.rs","choice":"theirs","customMergedText":null})",
       FileResolutionChoice{"a.rs", K::Theirs, std::nullopt}, ""},
      {"custom text", R"({"path":"a.rs","choice":"merged","customMergedText":"x\n"})",
       FileResolutionChoice{"a.rs", K::Merged, "x\n"}, ""},
      {"extra key", R"({"comment":"hi","path":"a.rs","choice":"skip"})", FileResolutionChoice{"a.rs", K::Skip, {}},
       ""},
      {"kind as an object", R"({"path":"a.rs","choice":{"ours":null}})", FileResolutionChoice{"a.rs", K::Ours, {}},
       ""},
      {"two elements", R"(["a.rs","ours"])", FileResolutionChoice{"a.rs", K::Ours, std::nullopt}, ""},
      {"three elements", R"(["a.rs","merged","m"])", FileResolutionChoice{"a.rs", K::Merged, "m"}, ""},
      {"one element", R"(["a.rs"])", std::nullopt,
       "invalid length 1, expected struct FileResolutionChoice with 3 elements at line 1 column 8"},
      {"four elements", R"(["a.rs","ours",null,1])", std::nullopt,
       "invalid length 4, expected fewer elements in array at line 1 column 22"},
      {"duplicate path", R"({"path":"a","path":"b","choice":"ours"})", std::nullopt,
       "duplicate field `path` at line 1 column 18"},
      {"missing choice", R"({"path":"a"})", std::nullopt, "missing field `choice` at line 1 column 12"},
      {"capitalised kind", R"({"path":"a","choice":"Merged"})", std::nullopt,
       "unknown variant `Merged`, expected one of `merged`, `ours`, `theirs`, `skip` at line 1 column 29"},
      {"not a record", R"("a.rs")", std::nullopt,
       "invalid type: string \"a.rs\", expected struct FileResolutionChoice at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected) {
      auto read = codec::from_json_text<FileResolutionChoice>(c.json);
      EXPECT_EQ(read.path, c.expected->path);
      EXPECT_EQ(read.choice, c.expected->choice);
      EXPECT_EQ(read.custom_merged_text, c.expected->custom_merged_text);
    } else {
      try {
        codec::from_json_text<FileResolutionChoice>(c.json);
        ADD_FAILURE() << "read";
      } catch (const codec::DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  EXPECT_EQ(codec::encode(FileResolutionKind::Merged), "merged");
}

}  // namespace
}  // namespace vornelith::workspace
