// Resource kinds and the JSON form of a resource reference.
#include "vok_core/resource.hpp"

#include <array>

namespace vok_core::resource {

std::string_view text(ResourceKind k) {
  static constexpr std::array<std::string_view, 9> texts = {"terminal", "file",       "process",
                                                            "artifact", "invocation", "browser",
                                                            "picture",  "extension",  "project"};
  return texts[static_cast<std::size_t>(k)];
}

json::Status json_write(json::Writer& w, const ResourceRef& ref) {
  const auto member = [&w](std::string_view key, std::string_view value) -> json::Status {
    VOK_TRY(w.key(key));
    return w.string(value);
  };
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("location"));
  VOK_TRY(w.begin_object());
  VOK_TRY(member("runtime", ref.location.runtime));
  VOK_TRY(member("project", ref.location.project));
  VOK_TRY(member("session", ref.location.session));
  VOK_TRY(w.end_object());
  VOK_TRY(member("kind", text(ref.kind)));
  VOK_TRY(member("id", ref.id));
  if (ref.authority.scope == ResourceAuthority::Scope::Project) {
    VOK_TRY(w.key("authority"));
    VOK_TRY(w.begin_object());
    VOK_TRY(member("scope", "project"));
    VOK_TRY(member("route", ref.authority.route));
    VOK_TRY(w.end_object());
  }
  return w.end_object();
}

}  // namespace vok_core::resource
