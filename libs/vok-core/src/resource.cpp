// Resource kinds and the JSON form of a resource reference.
#include "vok_core/resource.hpp"

#include <array>
#include <variant>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/writer.hpp"

namespace vok_core::resource {

namespace {

// Serves the reader of references and also the bytes that the request keys digest, so renaming or
// reordering a field here changes every chat key.
constexpr auto kLocationRecord = json::record<ResourceLocation>(
    "struct ResourceLocation", json::field("runtime", &ResourceLocation::runtime),
    json::field("project", &ResourceLocation::project),
    json::field("session", &ResourceLocation::session));
// `with_codec` takes a type with static `write` and `read`, so the record constant is wrapped in
// one.
struct LocationCodec {
  static json::Status write(json::Writer& w, const ResourceLocation& v) {
    return kLocationRecord.write(w, v);
  }
  static json::Status read(const json::In& in, ResourceLocation& out) {
    return kLocationRecord.read(in, out);
  }
};

// The reader of references uses this table while `json_write` takes its words from `text`, so the
// two lists must agree for a written reference to be read back.
constexpr auto kKindWords = json::vocabulary<ResourceKind>({
    {"terminal", ResourceKind::Terminal},
    {"file", ResourceKind::File},
    {"process", ResourceKind::Process},
    {"artifact", ResourceKind::Artifact},
    {"invocation", ResourceKind::Invocation},
    {"browser", ResourceKind::Browser},
    {"picture", ResourceKind::Picture},
    {"extension", ResourceKind::Extension},
    {"project", ResourceKind::Project},
});
struct KindCodec {
  static json::Status write(json::Writer& w, ResourceKind v) { return kKindWords.write(w, v); }
  static json::Status read(const json::In& in, ResourceKind& out) {
    return kKindWords.read(in, out);
  }
};

// The authority is an internally tagged choice ({"scope": "chat"} or {"scope": "project",
// "route": ...}); the struct keeps the scope and the route side by side.
struct ChatScope {};
struct ProjectScope {
  std::string route;
};
using AuthorityChoice = std::variant<ChatScope, ProjectScope>;

constexpr auto kAuthorityChoice = json::tagged<AuthorityChoice>(
    "internally tagged enum ResourceAuthority", "scope",
    json::variant<ChatScope>("chat",
                             json::record<ChatScope>("struct variant ResourceAuthority::Chat")),
    json::variant<ProjectScope>(
        "project", json::record<ProjectScope>("struct variant ResourceAuthority::Project",
                                              json::field("route", &ProjectScope::route))));

// Translates between the flat struct and the tagged choice, so the rest of the code can use
// `scope` and `route` without handling a variant.
struct AuthorityCodec {
  static json::Status write(json::Writer& w, const ResourceAuthority& v) {
    // A route held by a chat authority is not written, since the chat form has no field for it.
    if (v.scope == ResourceAuthority::Scope::Chat) return kAuthorityChoice.write(w, ChatScope{});
    return kAuthorityChoice.write(w, ProjectScope{v.route});
  }
  static json::Status read(const json::In& in, ResourceAuthority& out) {
    // Reading goes into a local first, so a failed read returns before `out` is touched.
    AuthorityChoice choice;
    VOK_TRY(kAuthorityChoice.read(in, choice));
    if (const auto* project = std::get_if<ProjectScope>(&choice)) {
      out = ResourceAuthority{ResourceAuthority::Scope::Project, project->route};
    } else {
      // Relies on a default-constructed authority being the chat one, the same value a reference
      // gets when the key is missing.
      out = ResourceAuthority{};
    }
    return {};
  }
};

// The reading side of a reference; the writer below leaves a chat authority out.
constexpr auto kRefReader = json::record<ResourceRef>(
    "struct ResourceRef",
    json::field("location", &ResourceRef::location).with_codec<LocationCodec>(),
    json::field("kind", &ResourceRef::kind).with_codec<KindCodec>(),
    json::field("id", &ResourceRef::id).or_default(),
    json::field("authority", &ResourceRef::authority).with_codec<AuthorityCodec>().or_default());

}  // namespace

// Indexed by the enumerator's value, so the words must stand in the order of `ResourceKind`. A new
// kind needs its word here, a larger array size and an entry in `kKindWords`; without the first
// two, the index would run past the end.
std::string_view text(ResourceKind k) {
  static constexpr std::array<std::string_view, 9> texts = {"terminal", "file",       "process",
                                                            "artifact", "invocation", "browser",
                                                            "picture",  "extension",  "project"};
  return texts[static_cast<std::size_t>(k)];
}

// Written by hand so that `authority` can be left out for chat: such a reference ends after `id`,
// and `or_default` on the reading side restores it. A project authority is written with its scope
// and route.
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

json::Status json_read(const json::In& in, ResourceRef& ref) {
  return kRefReader.read(in, ref);
}

namespace {

// The compact JSON array the request keys digest: the location, the request id, and for a
// turn the thread or null.
std::string request_bytes(const ResourceLocation& location, std::string_view request_id,
                          const std::optional<std::string>* thread) {
  // JSON quoting keeps the parts apart, so a request id containing quotes or commas cannot run
  // into the thread beside it.
  std::string out;
  json::StringSink sink(out);
  json::TextWriter w(sink, json::InvalidUtf8::replace);
  // The steps sit in a lambda called on the spot because `VOK_TRY` returns a status from its
  // enclosing function, and `request_bytes` returns a string.
  auto wrote = [&]() -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(kLocationRecord.write(w, location));
    VOK_TRY(w.string(request_id));
    // The pointer says whether there is a thread element at all, the optional whether it has a
    // value. For request `r1`, a null pointer gives [location,"r1"], an empty optional
    // [location,"r1",null], and thread `t1` [location,"r1","t1"].
    if (thread) VOK_TRY(*thread ? w.string(**thread) : w.null());
    return w.end_array();
  }();
  (void)wrote;  // a text writer into a string with bad UTF-8 replaced cannot fail
  return out;
}

}  // namespace

// Depends on nothing but its arguments, so repeating a request id at the same location yields the
// same key. The prefix keeps these keys apart from turn keys; with 64 hex digits after it, the key
// is 76 characters long.
std::string chat_create_key(const ResourceLocation& location, std::string_view request_id) {
  return "chat-create:" + hash::sha256_hex(request_bytes(location, request_id, nullptr));
}

// Passes the address of `thread`, which is never null, so a turn without a thread still digests
// three elements and differs from a turn whose thread is an empty string.
std::string chat_turn_key(const ResourceLocation& location, std::string_view request_id,
                          const std::optional<std::string>& thread) {
  return "chat-turn:" + hash::sha256_hex(request_bytes(location, request_id, &thread));
}

}  // namespace vok_core::resource
