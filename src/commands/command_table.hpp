#pragma once
// The one command table: every interface command is registered once, by name, and reached from
// the desktop IPC, the web remote and tests alike. A command is a plain synchronous function of
// the application state and one JSON object of arguments (snake_case keys), returning JSON or
// throwing Error.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands {

using Json = codec::Json;
using CommandFn = std::function<Json(state::AppState&, const Json& args)>;

// Thrown when an argument cannot be decoded; the web remote answers "param '<name>': <message>".
class ParamError : public std::runtime_error {
 public:
  ParamError(std::string name, const std::string& message)
      : std::runtime_error("invalid args `" + name + "`: " + message), param(std::move(name)), detail(message) {}
  std::string param;
  std::string detail;
};

// Decodes argument `name` of `args` as T; a missing key reads as null (so optional arguments work).
template <class T>
T arg(const Json& args, std::string_view name) {
  static const Json kNull = nullptr;
  const Json* v = &kNull;
  if (args.is_object()) {
    auto it = args.find(std::string(name));
    if (it != args.end()) v = &*it;
  }
  try {
    return codec::decode<T>(*v);
  } catch (const codec::DecodeError& e) {
    throw ParamError(std::string(name), e.what());
  }
}

struct CommandEntry {
  CommandFn fn;
  bool desktop_only = false;  // the web remote answers "Not available in web remote mode"
};

class CommandTable {
 public:
  void add(std::string name, CommandFn fn, bool desktop_only = false);
  const CommandEntry* find(std::string_view name) const;
  // Runs a command; an unknown name throws Error::not_found("Unknown command: <name>").
  Json call(state::AppState& app, std::string_view name, const Json& args) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// The table of every command of the program; each area adds its own through its register
// function, called from here.
const CommandTable& command_table();

}  // namespace vornelith::commands
