// Target: a computer as the person names it, "host" or "user@host", checked before any ssh
// command sees it: both parts are ASCII letters, digits, "-", "." and "_", neither is empty
// nor begins with "-", so a target can never be read by ssh as an option.
//
// Every word sent to a remote login shell is quoted for a POSIX shell (`quote`): a home
// folder, a store name or a token name holding spaces, quotes or "$" reaches the remote
// command as the same bytes and runs nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"

namespace vok_reach::target {

struct Target {
  std::string host;
  std::optional<std::string> user;

  // Parses the typed text; the error is the message for the person.
  static vok_core::Expected<Target, std::string> parse(std::string_view text);
  // "user@host", or the host alone.
  std::string text() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// The text between single quotes, each single quote written as '\''.
std::string quote(std::string_view word);
// Each word quoted, joined by one space.
std::string command_line(std::span<const std::string> words);

}  // namespace vok_reach::target
