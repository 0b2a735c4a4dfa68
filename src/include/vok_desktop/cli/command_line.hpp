// The command line of vok-desktop: its options, the usage text, and the one parser.
//
// Options are whole arguments (--store=dir matches nothing; short options never combine); an
// option that takes a value takes the next argument whatever it is; a repeated option keeps
// its last value; arguments of at least five characters starting "-psn_" are ignored. The word
// "token" first starts the token subcommand: every later word goes to it unparsed (`--store`
// among them too; its store is VOK_REDUZUV_HOME's or the home folder's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_desktop/error.hpp"
#include "vok_desktop/version.hpp"

namespace vok_desktop::cli {

// The three lines of the usage text, each with its line feed.
extern const std::string_view kUsage;
// The version line (version.hpp).
using vok_desktop::kVersionLine;
// `--serve` without an address.
inline constexpr std::string_view kDefaultServeAddress = "127.0.0.1:0";

struct Options {
  std::optional<std::string> serve;  // `--serve [addr | unix:/path]`
  std::optional<std::string> connect;
  std::optional<std::string> token;
  std::optional<std::vector<std::string>> token_words;  // the `token` subcommand
  std::optional<std::string> store;
  std::optional<std::string> model;
  std::optional<std::string> project;
  bool resume = false;
  bool tokens = false;
  bool local = false;
  friend bool operator==(const Options&, const Options&) = default;
};

// What the arguments ask for: help or the version (printed, then exit 0) or a run.
struct Help {};
struct Version {};
using Parsed = std::variant<Options, Help, Version>;

// Parses the arguments after the program name. Failures: "unknown argument `{argument}`",
// "{option} needs a value".
DesktopResult<Parsed> parse(const std::vector<std::string>& args);

}  // namespace vok_desktop::cli
