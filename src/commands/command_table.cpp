#include "commands/command_table.hpp"

#include "commands/register.hpp"

namespace vornelith::commands {

void CommandTable::add(std::string name, CommandFn fn, bool desktop_only) {
  if (entries_.count(name)) throw std::logic_error("command registered twice: " + name);
  entries_.emplace(std::move(name), CommandEntry{std::move(fn), desktop_only});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

Json CommandTable::call(state::AppState& app, std::string_view name, const Json& args) const {
  const CommandEntry* entry = find(name);
  if (!entry) throw Error::not_found("Unknown command: " + std::string(name));
  return entry->fn(app, args);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace vornelith::commands
