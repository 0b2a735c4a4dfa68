// Project memories: their JSON forms (the source and the state are objects tagged by
// "kind"), the words memory recall compares and the order it ranks memories in. The two optional
// ids may also be missing from the tail of the array form, so an array that ends early fails on the
// first required element it lacks.
#include "vok_core/memory.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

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

namespace {

constexpr std::array<std::string_view, 28> kStopWords = {
    "of",   "to",   "in",   "as",   "is",   "it",   "an",     "on",    "at",  "by",
    "be",   "or",   "we",   "the",  "and",  "for",  "use",    "how",   "our", "with",
    "this", "that", "from", "what", "when", "into", "please", "should"};

// How many of the sorted, distinct `asked` words are words of `text`. Asked words are never
// stop words or single ASCII characters, so every lower-cased piece of the text is simply
// looked up among them (each asked word counted once), without building the text's set.
std::size_t shared(const std::vector<std::string>& asked, std::string_view text,
                   std::vector<char>& seen) {
  seen.assign(asked.size(), 0);
  std::size_t n = 0;
  for (const std::string_view piece : text::split_alphanumeric(text)) {
    const std::string w = text::to_lower(piece);
    const auto at = std::lower_bound(asked.begin(), asked.end(), w);
    if (at == asked.end() || *at != w) continue;
    char& mark = seen[static_cast<std::size_t>(at - asked.begin())];
    if (mark == 0) ++n;
    mark = 1;
  }
  return n;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view piece : text::split_alphanumeric(text)) {
    std::string w = text::to_lower(piece);
    std::size_t i = 0;
    const char32_t first = text::next_scalar(w, i);
    if (i == w.size() && first < 0x80) continue;  // one ASCII character
    if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) continue;
    out.push_back(std::move(w));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<const ProjectMemory*> rank(std::span<const ProjectMemory> memories,
                                       std::string_view query) {
  const std::vector<std::string> asked = words(query);
  std::vector<std::pair<std::size_t, const ProjectMemory*>> kept;
  std::vector<char> seen;
  for (const ProjectMemory& m : memories) {
    if (!m.state.is_active()) continue;
    const std::size_t score = 3 * shared(asked, m.topic, seen) + shared(asked, m.body, seen);
    if (score >= 3) kept.emplace_back(score, &m);
  }
  // Best score first, then the newest instant, then the smallest id.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    const time::DateTime& ta = a.second->updated_at;
    const time::DateTime& tb = b.second->updated_at;
    return std::tie(b.first, tb.unix_seconds, tb.nanos, a.second->id) <
           std::tie(a.first, ta.unix_seconds, ta.nanos, b.second->id);
  });
  std::vector<const ProjectMemory*> out;
  out.reserve(kept.size());
  for (const auto& [score, m] : kept) out.push_back(m);
  return out;
}

}  // namespace vok_core::memory
