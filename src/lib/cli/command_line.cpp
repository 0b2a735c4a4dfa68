// The command-line parser (command_line.hpp).
#include "vok_desktop/cli/command_line.hpp"

#include <fmt/format.h>

namespace vok_desktop::cli {

// Turns the program's arguments into one result: a request for help or the version, a filled
// Options, or an error. The words are read once from left to right, so the first help, version or
// faulty word decides and the ones after it are not looked at. Whether the given options fit
// together is not checked here.
const std::string_view kUsage =
    "usage: vok-desktop [--serve [addr | unix:/path] [--tokens]] [--model spec] [--project name] "
    "[--store dir] [--resume]\n"
    "       vok-desktop --connect URL [--token T] | --local\n"
    "       vok-desktop token create NAME | token list | token revoke NAME | token link NAME "
    "[MINUTES] | token pair [NAME] | token pair-mobile [NAME]\n";

DesktopResult<Parsed> parse(const std::vector<std::string>& args) {
  // "token" first: every later word is the subcommand's, options included.
  if (!args.empty() && args.front() == "token") {
    Options token;
    // Set even when nothing follows "token", then as an empty list: main picks the subcommand by
    // this field having a value, not by its length.
    token.token_words.emplace(args.begin() + 1, args.end());
    return token;
  }
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option that takes one: the next argument, whatever it is.
    auto value = [&]() -> DesktopResult<std::string> {
      if (i + 1 >= args.size()) return std::unexpected(DesktopError(arg + " needs a value"));
      // Moves the loop's own index, so the value is not read again as an option.
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") return Help{};
    if (arg == "--version") return Version{};
    if (arg == "--serve") {
      // The address may be left out: in `--serve --tokens` the second word starts with "--", so it
      // stays for the next round and the default address is used.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        options.serve = args[++i];
      } else {
        options.serve = std::string(kDefaultServeAddress);
      }
    } else if (arg == "--tokens") {
      options.tokens = true;
    } else if (arg == "--model") {
      options.model = VOK_TRY(value());
    } else if (arg == "--project") {
      options.project = VOK_TRY(value());
    } else if (arg == "--store") {
      options.store = VOK_TRY(value());
    } else if (arg == "--resume") {
      options.resume = true;
    } else if (arg == "--connect") {
      options.connect = VOK_TRY(value());
    } else if (arg == "--token") {
      options.token = VOK_TRY(value());
    } else if (arg == "--local") {
      options.local = true;
    } else if (arg.size() >= 5 && arg.starts_with("-psn_")) {
      // The process serial number a desktop may pass: ignored.
    } else {
      return std::unexpected(DesktopError(fmt::format("unknown argument `{}`", arg)));
    }
  }
  return options;
}

}  // namespace vok_desktop::cli
