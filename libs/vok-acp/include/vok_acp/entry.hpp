// One external agent program of the catalog (catalog.hpp): its fixed texts, how the chosen
// model reaches it, and the environment its programs start from. The catalog, the client
// and the start environment all read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value_fwd.hpp"

namespace vok_acp {

// How the chosen model reaches the agent.
enum class ModelRoute : std::uint8_t {
  meta,           // in the session's `_meta.claudeCode.options.model`
  command_line,   // on the connector's command line: -c model="{model}"
  config_option,  // "session/set_config_option" with the config id "model"
};

// One agent program; every text is the program's own, fixed, except `home`.
struct Entry {
  std::optional<std::filesystem::path> home;  // Grok's private folder
  std::string id;
  std::string label;
  std::string connector;     // file name of the connector program
  std::string override_var;  // names the connector's path when set
  std::vector<std::string> args;
  // The `_meta` object a new session is sent; none for an entry without one.
  std::optional<vok_core::json::Value> (*meta)() = nullptr;
  std::vector<std::string> versions;  // accepted connector version prefixes
  std::vector<std::string> pass_env;  // variables passed besides the allow-list
  std::vector<std::pair<std::string, std::string>> models;  // id, label
  std::string hint;
  std::optional<std::string> default_model;
  std::optional<std::string> ask_mode;    // the session mode that asks before changes
  std::optional<std::string> config_var;  // the program's configuration-folder variable
  ModelRoute model_route = ModelRoute::meta;
};

// The environment every check, set-up and connector start begins from, in this order.
inline constexpr std::string_view kAllowList[] = {"HOME",   "PATH", "USER",   "LOGNAME",  "SHELL",
                                                  "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TERM"};

}  // namespace vok_acp
