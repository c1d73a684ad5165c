#pragma once
// The project's named commands and the copy patterns of files that sessions take over.

#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"

namespace vornelith::project_config {

struct ProjectConfigCommand {
  std::string name;     // the label shown to the user
  std::string command;  // the command line to run
  std::string type;     // "init", "startup", or any other text
  bool shared = false;  // one running instance serves every session of the project

  bool operator==(const ProjectConfigCommand&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "ProjectConfigCommand";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &ProjectConfigCommand::name),
                           field("command", &ProjectConfigCommand::command),
                           field("type", &ProjectConfigCommand::type),
                           field("shared", &ProjectConfigCommand::shared, codec::kSkipDefault));
  }
};

struct ProjectConfigCopyPattern {
  std::string pattern;     // relative to the top of the repository, e.g. ".env"
  bool directory = false;  // the pattern names a directory

  bool operator==(const ProjectConfigCopyPattern&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "ProjectConfigCopyPattern";
  static constexpr auto fields() {
    using codec::field;
    // The flag is written back when set, so saving a document keeps a directory pattern one.
    return codec::field_list(field("pattern", &ProjectConfigCopyPattern::pattern),
                           field("directory", &ProjectConfigCopyPattern::directory, codec::kSkipDefault));
  }
};

}  // namespace vornelith::project_config
