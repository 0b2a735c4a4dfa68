// The JSON forms of PluginSpec (known members from a field table, the rest kept in order)
// and PluginStatus.
#include "vok_runtime/plugins/definition.hpp"

#include <array>
#include <string_view>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_runtime/plugins/plugin_records.hpp"

namespace vok_runtime::plugins {

namespace json = vok_core::json;

namespace {

// The array form is refused: a spec is an object whose unknown members are kept.
constexpr auto kPluginSpec = json::record<PluginSpec>(
    "struct PluginSpec", json::Policy{.accept_array_form = false},
    json::field("name", &PluginSpec::name), json::field("command", &PluginSpec::command),
    json::field("args", &PluginSpec::args).optional(),
    json::field("env", &PluginSpec::env).optional());

constexpr std::array<std::string_view, 4> kSpecKeys = {"name", "command", "args", "env"};

bool known_key(std::string_view key) {
  for (auto k : kSpecKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

json::BoxedValue empty_others() {
  return Value::object();
}

PluginSpec PluginSpec::create(std::string name, std::string command) {
  PluginSpec spec;
  spec.name = std::move(name);
  spec.command = std::move(command);
  return spec;
}

PluginSpec PluginSpec::with_args(std::vector<std::string> arguments) && {
  args = std::move(arguments);
  return std::move(*this);
}

json::Status json_write(json::Writer& w, const PluginSpec& v) {
  if (auto s = w.begin_object(); !s) return s;
  if (auto s = kPluginSpec.write_members(w, v); !s) return s;
  if (v.others->is_object()) {
    for (const auto& [key, value] : v.others->items()) {
      if (known_key(key)) continue;  // a known member is written from its field only
      if (auto s = w.key(key); !s) return s;
      if (auto s = w.value(value); !s) return s;
    }
  }
  return w.end_object();
}

json::Status json_read(const json::In& in, PluginSpec& out) {
  if (auto s = kPluginSpec.read(in, out); !s) return s;
  out.others = Value::object();
  return in.each([&](const json::In& member) -> json::Status {
    if (!known_key(member.key())) (*out.others)[std::string(member.key())] = member.value();
    return {};
  });
}

VOK_JSON_CODEC_FROM(PluginStatus, records::kPluginStatus)

}  // namespace vok_runtime::plugins
