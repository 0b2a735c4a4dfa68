// The workspace context and the prompt text that describes it to a model.
#include "vok_core/context.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"

namespace vok_core::context {

namespace {

// Builds the text that tells a model what the user is looking at. The digest puts this header
// first and adds a line for each thing known: focus, artifact, session and gathered evidence.
constexpr std::string_view kHeader =
    "The user is working in a live workspace. Resolve on-screen references (\"this\", "
    "\"here\", \"it\") against what they are looking at:\n";

}  // namespace

WorkspaceContext WorkspaceContext::with_focus(std::optional<surface::Focus> next) && {
  // An empty focus is stored as none.
  if (next && next->is_empty()) next.reset();
  focus = std::move(next);
  return std::move(*this);
}

const ArtifactId* WorkspaceContext::active_artifact() const {
  // An id set directly wins over the one on the focused surface. The pointer refers into this
  // context and is null when neither exists.
  if (artifact_id) return &*artifact_id;
  if (focus && focus->surface && focus->surface->artifact) return &*focus->surface->artifact;
  return nullptr;
}

std::optional<std::string> WorkspaceContext::digest(std::size_t limit) const {
  const bool has_focus = focus && !focus->is_empty();
  // With nothing to tell there is no digest, rather than a header with no lines under it.
  if (!has_focus && !artifact_id && !session && evidence_lines.empty()) return std::nullopt;

  std::string out(kHeader);
  auto line = std::back_inserter(out);
  if (focus) {
    if (auto sentence = focus->digest()) fmt::format_to(line, "- {}\n", *sentence);
  }
  if (const ArtifactId* id = active_artifact()) {
    fmt::format_to(line,
                   "- The focused artifact id is {} \u2014 pass it as the `artifact` argument "
                   "for a tool call.\n",
                   id->str());
  }
  if (session) fmt::format_to(line, "- Active session: {}.\n", *session);
  if (!evidence_lines.empty()) {
    out += "- Evidence already gathered near this focus (retrieve rows with get_evidence):\n";
    // The limit bounds only the evidence rows: with 5 rows and a limit of 3, three are shown and
    // the next line says +2 more.
    const std::size_t shown = std::min(limit, evidence_lines.size());
    for (std::size_t i = 0; i < shown; ++i) fmt::format_to(line, "    {}\n", evidence_lines[i]);
    if (evidence_lines.size() > shown) {
      fmt::format_to(line, "    \u2026 (+{} more \u2014 search_evidence to find them)\n",
                     evidence_lines.size() - shown);
    }
  }
  // Removes the line break left by the last entry.
  out.resize(text::trim_end_white_space(out).size());
  return out;
}

}  // namespace vok_core::context
