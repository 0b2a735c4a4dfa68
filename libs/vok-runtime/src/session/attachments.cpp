// Artifact references in chat messages, and bringing the referenced artifact records into the
// project in which a conversation's work runs.
#include "vok_runtime/session/attachments.hpp"

#include <algorithm>

#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {

namespace {

constexpr std::string_view kMarker = "art:";
constexpr std::size_t kFewestDigits = 8;
constexpr std::size_t kMostDigits = 64;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::vector<std::string>> artifact_references(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = text.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kMarker.size();
    // A part ends where the next marker begins: its "a" is a hexadecimal digit and would
    // otherwise run into this reference.
    const std::size_t next = text.find(kMarker, start);
    const std::size_t stop = next == std::string_view::npos ? text.size() : next;
    std::size_t end = start;
    // One digit past the most a reference holds tells a reference from a longer run.
    while (end < stop && end - start <= kMostDigits && is_hex(text[end])) ++end;
    const std::string_view digits = text.substr(start, end - start);
    if (digits.size() >= kFewestDigits && digits.size() <= kMostDigits &&
        std::find(out.begin(), out.end(), digits) == out.end()) {
      out.emplace_back(digits);
      if (out.size() > kMaxReferences)
        return std::unexpected(AgentError::not_allowed("pass at most 32 files in one message"));
    }
    at = next;
  }
  return out;
}

Status Session::prepare_artifacts(const engine::Engine& engine, std::string_view message) const {
  const vok_core::ProjectId target = VOK_TRY(execution_project(engine));
  if (target == record.project) return {};
  const vok_store::Store& store = *engine.store();
  for (const auto& reference : VOK_TRY(artifact_references(message))) {
    if (VOK_TRY(store.projects().resolve_artifact(target.str(), reference))) continue;
    const auto own = VOK_TRY(store.projects().resolve_artifact(record.project.str(), reference));
    if (!own) return std::unexpected(AgentError(AgentError::ArtifactNotFound{reference}));
    VOK_TRY(store.projects().put_artifact(target.str(), *own));
  }
  return {};
}

}  // namespace vok_runtime::session
