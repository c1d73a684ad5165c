#pragma once
// The fixed system prompts that Claude Code gets (with "--append-system-prompt") when an agent
// terminal starts it for a session.

#include <string_view>

namespace vornelith::agents::system_prompts {

enum class Mode { Session, Review };

// The prompt text of an ordinary session or of a pull-request review session.
std::string_view render(Mode mode);

}  // namespace vornelith::agents::system_prompts
