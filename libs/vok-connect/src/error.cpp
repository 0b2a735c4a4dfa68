// Display and diagnostic forms of ConnectError. The display texts are shown to people and
// models and are tested from a table of cases.
#include "vok_connect/error.hpp"

#include <ostream>

namespace vok_connect {

namespace {

// A text payload in the diagnostic form: double quotes, with quote and backslash escaped.
std::string debug_text(std::string_view s) {
  // Works byte by byte with the quotes included in the result: a payload of a"b comes out as
  // "a\"b", and an empty one as a bare pair of quotes. Bytes of multi-byte UTF-8 characters never
  // equal a quote or backslash, so they pass through whole.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Picks the text by the alternative held in kind_. Most kinds show their stored text as it is;
// Secrets and Unknown add words around theirs, and Http and Io ask the wrapped error. There is no
// catch-all lambda, so a new kind needs one here and in debug(), and std::visit requires all of
// them to return the same type.
std::string ConnectError::message() const {
  return std::visit(vok_core::Overloaded{
                        [](const NotSetUp& e) { return e.text; },
                        [](const Cancelled& e) { return e.text; },
                        [](const Provider& e) { return e.text; },
                        [](const Refused& e) { return e.text; },
                        [](const NotConnected& e) { return e.text; },
                        [](const Secrets& e) { return "secret store: " + e.text; },
                        [](const Unknown& e) { return "unknown capability `" + e.text + "`"; },
                        [](const Http& e) { return e.error.text(); },
                        [](const Io& e) { return e.error.message(); },
                    },
                    kind_);
}

// Names the kind as well as its text, so two kinds with the same words can be told apart:
// Cancelled and Refused holding "no" give Cancelled("no") and Refused("no").
std::string ConnectError::debug() const {
  return std::visit(
      vok_core::Overloaded{
          [](const NotSetUp& e) { return "NotSetUp(" + debug_text(e.text) + ")"; },
          [](const Cancelled& e) { return "Cancelled(" + debug_text(e.text) + ")"; },
          [](const Provider& e) { return "Provider(" + debug_text(e.text) + ")"; },
          [](const Refused& e) { return "Refused(" + debug_text(e.text) + ")"; },
          [](const NotConnected& e) { return "NotConnected(" + debug_text(e.text) + ")"; },
          [](const Secrets& e) { return "Secrets(" + debug_text(e.text) + ")"; },
          [](const Unknown& e) { return "Unknown(" + debug_text(e.text) + ")"; },
          [](const Http& e) { return "Http(" + debug_text(e.error.text()) + ")"; },
          [](const Io& e) {
            // Unlike the other kinds, Io puts the error's kind name before the message and leaves
            // the message unquoted.
            return "Io(" + std::string(vok_os::kind_name(e.error.kind())) + ": " +
                   e.error.message() + ")";
          },
      },
      kind_);
}

std::ostream& operator<<(std::ostream& out, const ConnectError& error) {
  return out << error.message();
}

}  // namespace vok_connect
