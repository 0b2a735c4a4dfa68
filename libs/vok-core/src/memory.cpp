// JSON forms of project memories (see memory.hpp): the source and the state are objects
// tagged by "kind". The two optional ids may also be missing from the tail of the array
// form, so an array that ends early fails on the first required element it lacks.
#include "vok_core/memory.hpp"

#include "vok_core/json/record.hpp"

namespace vok_core::memory {

namespace {

constexpr auto kPerson = json::record<PersonSource>("struct variant MemorySource::Person",
                                                    json::field("session", &PersonSource::session));
constexpr auto kAgent = json::record<AgentSource>(
    "struct variant MemorySource::Agent", json::field("invocation", &AgentSource::invocation));
constexpr auto kSource = json::tagged<std::variant<PersonSource, AgentSource>>(
    "internally tagged enum MemorySource", "kind", json::variant<PersonSource>("person", kPerson),
    json::variant<AgentSource>("agent", kAgent));

constexpr auto kPending = json::record<Pending>("struct variant MemoryState::Pending");
constexpr auto kActive = json::record<Active>("struct variant MemoryState::Active");
constexpr auto kRejected = json::record<Rejected>("struct variant MemoryState::Rejected");
constexpr auto kSuperseded = json::record<Superseded>("struct variant MemoryState::Superseded",
                                                      json::field("by", &Superseded::by));
constexpr auto kForgotten = json::record<Forgotten>("struct variant MemoryState::Forgotten");
constexpr auto kState =
    json::tagged<std::variant<Pending, Active, Rejected, Superseded, Forgotten>>(
        "internally tagged enum MemoryState", "kind", json::variant<Pending>("pending", kPending),
        json::variant<Active>("active", kActive), json::variant<Rejected>("rejected", kRejected),
        json::variant<Superseded>("superseded", kSuperseded),
        json::variant<Forgotten>("forgotten", kForgotten));

constexpr auto kMemory = json::record<ProjectMemory>(
    "struct ProjectMemory", json::field("id", &ProjectMemory::id),
    json::field("project", &ProjectMemory::project), json::field("topic", &ProjectMemory::topic),
    json::field("body", &ProjectMemory::body), json::field("source", &ProjectMemory::source),
    json::field("state", &ProjectMemory::state),
    json::field("replaces", &ProjectMemory::replaces).or_default(),
    json::field("reviewed_by", &ProjectMemory::reviewed_by).or_default(),
    json::field("created_at", &ProjectMemory::created_at),
    json::field("updated_at", &ProjectMemory::updated_at));

}  // namespace

json::Status json_write(json::Writer& w, const MemorySource& v) {
  return kSource.write(w, v);
}
json::Status json_read(const json::In& in, MemorySource& out) {
  return kSource.read(in, out);
}
json::Status json_write(json::Writer& w, const MemoryState& v) {
  return kState.write(w, v);
}
json::Status json_read(const json::In& in, MemoryState& out) {
  return kState.read(in, out);
}

VOK_JSON_CODEC_FROM(ProjectMemory, kMemory)

}  // namespace vok_core::memory
