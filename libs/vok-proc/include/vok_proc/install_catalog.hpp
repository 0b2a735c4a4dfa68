// The install catalog: the small set of developer tools the system knows how to install when a
// project command needs one that the computer lacks. For each tool: its short key, its name in
// messages, one line on what it is for, the programs it provides and the ways to install it in
// order of preference, each tied to a program that must already be there.
//
// On this platform a way is a package manager's command (Debian's apt-get through pkexec,
// which asks the person for the password in a window of its own; npm into the person's own
// prefix ~/.local; pipx): never a script fetched from the network and piped into a shell. The
// person sees the whole command before it runs.
//
// The catalog is read once (the built-in one, or one a caller gives, for tests) and shared
// read-only; every lookup answers the first match in catalog order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_proc/error.hpp"

namespace vok_proc::install {

struct Way {
  std::optional<std::string> needs;  // a program that must be found; none: nothing
  std::string run;                   // the command line for the person's shell
  friend bool operator==(const Way&, const Way&) = default;
};
VOK_JSON_CODEC(Way);

struct Tool {
  std::string id;                     // "node": the key of failures and of needs
  std::string label;                  // "Node.js"
  std::string says;                   // what it is for
  std::vector<std::string> programs;  // it counts as installed when any is found
  std::vector<Way> install;           // in order of preference
  friend bool operator==(const Tool&, const Tool&) = default;
};
VOK_JSON_CODEC(Tool);

class Catalog {
 public:
  std::vector<Tool> tools;

  // The built-in catalog (the document `tools.json` built into the program). It always reads;
  // a failure stops the program with "tools.json parses".
  static const Catalog& builtin();
  // A catalog from a JSON array of Tool objects (an injected catalog); ProcError::Catalog
  // with the reader's text when it does not read.
  static Result<Catalog> parse(std::string_view text);

  // The first tool that provides the program (compared after its last "/", exactly).
  const Tool* for_program(std::string_view program) const;
  // The first tool that matches a need written in words (see catalog.cpp).
  const Tool* for_need(std::string_view need) const;
};

// HOME (vok_os::dirs::home_variable), or "/" when it is unset or empty.
std::filesystem::path home();

}  // namespace vok_proc::install
