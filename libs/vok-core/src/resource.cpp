#include "vok_core/resource.hpp"

#include <array>

namespace vok_core::resource {

std::string_view text(ResourceKind k) {
  static constexpr std::array<std::string_view, 9> texts = {
      "terminal", "file", "process", "artifact", "invocation", "browser", "picture", "extension",
      "project"};
  return texts[static_cast<std::size_t>(k)];
}

json::Status json_write(json::Writer& w, const ResourceRef& ref) {
  const auto member = [&w](std::string_view key, std::string_view value) -> json::Status {
    if (auto s = w.key(key); !s) return s;
    return w.string(value);
  };
  if (auto s = w.begin_object(); !s) return s;
  if (auto s = w.key("location"); !s) return s;
  if (auto s = w.begin_object(); !s) return s;
  if (auto s = member("runtime", ref.location.runtime); !s) return s;
  if (auto s = member("project", ref.location.project); !s) return s;
  if (auto s = member("session", ref.location.session); !s) return s;
  if (auto s = w.end_object(); !s) return s;
  if (auto s = member("kind", text(ref.kind)); !s) return s;
  if (auto s = member("id", ref.id); !s) return s;
  if (ref.authority.scope == ResourceAuthority::Scope::Project) {
    if (auto s = w.key("authority"); !s) return s;
    if (auto s = w.begin_object(); !s) return s;
    if (auto s = member("scope", "project"); !s) return s;
    if (auto s = member("route", ref.authority.route); !s) return s;
    if (auto s = w.end_object(); !s) return s;
  }
  return w.end_object();
}

}  // namespace vok_core::resource
