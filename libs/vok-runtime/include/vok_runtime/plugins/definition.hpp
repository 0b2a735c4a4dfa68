// The records of the MCP plug-in registry: PluginSpec, one plug-in as `plugins.json` stores
// it, and PluginStatus, what the registry reports about one plug-in.
//
// PluginSpec's JSON members, in this order: "name", "command" (both required), "args"
// (left out when empty), "env" (sorted by key; left out when empty), then every member of
// the stored object the registry does not know, with its value, in its stored order, so a
// file written by a newer program keeps what it added.
//
// PluginStatus's JSON members, in this order: "name", "command", "args" (always written),
// "env_keys" (the variable names, sorted; never the values, which often are tokens),
// "running", "tools" (action names), "error" (null while running).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_runtime::plugins {

using Value = vok_core::json::Value;

// An empty JSON object, what PluginSpec::others starts as.
vok_core::json::BoxedValue empty_others();

struct PluginSpec {
  std::string name;
  std::string command;  // a program name or a path
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the environment the server inherits
  // Members the registry does not know, in stored order: an object, empty at first.
  vok_core::json::BoxedValue others = empty_others();

  // A spec with this name and command and nothing else.
  static PluginSpec create(std::string name, std::string command);
  // The same spec with its arguments replaced.
  PluginSpec with_args(std::vector<std::string> arguments) &&;

  friend bool operator==(const PluginSpec&, const PluginSpec&) = default;
};
VOK_JSON_CODEC(PluginSpec);

struct PluginStatus {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env_keys;
  bool running = false;
  std::vector<std::string> tools;
  std::optional<std::string> error;

  friend bool operator==(const PluginStatus&, const PluginStatus&) = default;
};
VOK_JSON_CODEC(PluginStatus);

}  // namespace vok_runtime::plugins
