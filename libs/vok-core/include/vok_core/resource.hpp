// The reference to one resource (a terminal, a file, an artifact...) as the router, the
// clients and other runtimes exchange it: where it lives (runtime, project and the chat it is
// reached through, empty for none), what kind of thing it is, which one, and under whose
// authority an operation on it runs. The types are plain values that check nothing about
// each other; the router decides whether a reference may be used. Equality compares every
// member byte for byte, so two references that differ only in authority are different.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_core::resource {

struct ResourceLocation {
  std::string runtime;
  std::string project;
  std::string session;
  friend bool operator==(const ResourceLocation&, const ResourceLocation&) = default;
};

enum class ResourceKind : std::uint8_t {
  Terminal,
  File,
  Process,
  Artifact,
  Invocation,
  Browser,
  Picture,
  Extension,
  Project
};
std::string_view text(ResourceKind k);

// Under whose authority an operation runs: the chat, or a project route.
struct ResourceAuthority {
  enum class Scope : std::uint8_t { Chat, Project };
  Scope scope = Scope::Chat;
  std::string route;  // for Project
  friend bool operator==(const ResourceAuthority&, const ResourceAuthority&) = default;
};

struct ResourceRef {
  ResourceLocation location;
  ResourceKind kind = ResourceKind::File;
  std::string id;
  ResourceAuthority authority;
  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

// {"location": {runtime, project, session}, "kind", "id"} and, for a project authority,
// "authority": {"scope": "project", "route": ...}.
json::Status json_write(json::Writer& w, const ResourceRef& ref);
// Reads that form back, or the array [location, kind, id, authority] (id and authority may be
// left out): "location" and "kind" required, a missing "id" is empty, a missing "authority"
// the chat's; the authority is tagged by "scope" ("chat", whose other members are ignored, or
// "project" with its "route"); unknown members are skipped.
json::Status json_read(const json::In& in, ResourceRef& ref);

// The keys of a client's once-per-request agent creation and chat turn: "chat-create:" and
// "chat-turn:" followed by the SHA-256 (lower-case hex) of the compact JSON array of the
// location {"runtime", "project", "session"}, the request id and, for a turn, its thread (null
// for none). They are stored, so their bytes never change.
std::string chat_create_key(const ResourceLocation& location, std::string_view request_id);
std::string chat_turn_key(const ResourceLocation& location, std::string_view request_id,
                          const std::optional<std::string>& thread);

}  // namespace vok_core::resource
