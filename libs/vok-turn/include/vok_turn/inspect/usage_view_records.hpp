// The field table of a conversation's usage view (usage_view.hpp), for whoever declares its
// JSON shape (the host's page records) beside the codec that writes it. Include it from
// sources: it brings in the record codec.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_turn/inspect/usage_view.hpp"

namespace vok_turn::inspect::records {

// "context": the pair [total, budget].
struct ContextPair {
  // Carries the pair by position, without member names: a last request of 1200 tokens against a
  // budget of 8000 is written as [1200,8000].
  static vok_core::json::Status write(
      vok_core::json::Writer& w, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& v) {
    // No last request is written as null, which `read` turns back into an empty optional, so the
    // two directions agree.
    if (!v) return w.null();
    VOK_TRY(w.begin_array());
    // Total first, then budget; both are plain counts of one type, so a swap here or in `read`
    // would compile and only show as wrong figures.
    VOK_TRY(w.u64(v->first));
    VOK_TRY(w.u64(v->second));
    return w.end_array();
  }
  static vok_core::json::Status read(const vok_core::json::In& in,
                                     std::optional<std::pair<std::uint32_t, std::uint32_t>>& out) {
    // Read as a list of any length first, so that a wrong count gets its own error below; `out` is
    // assigned only once the input has proved good.
    std::optional<std::vector<std::uint32_t>> both;
    VOK_TRY(vok_core::json::read(in, both));
    if (!both) {
      out.reset();
      return {};
    }
    // An empty list, [1200] and [1200,8000,5] all stop here, which also makes the two index reads
    // below valid.
    if (both->size() != 2)
      return std::unexpected(vok_core::json::invalid_length(both->size(), "a pair"));
    out.emplace((*both)[0], (*both)[1]);
    return {};
  }
};

// `context` names ContextPair as its codec because its JSON form is the bare two-element array or
// null.
inline constexpr auto kUsageView = vok_core::json::record<UsageView>(
    "struct UsageView", vok_core::json::field("model", &UsageView::model),
    vok_core::json::field("turns", &UsageView::turns),
    vok_core::json::field("prompt_tokens", &UsageView::prompt_tokens),
    vok_core::json::field("completion_tokens", &UsageView::completion_tokens),
    vok_core::json::field("cached_tokens", &UsageView::cached_tokens),
    vok_core::json::field("total_tokens", &UsageView::total_tokens),
    vok_core::json::field("model_calls", &UsageView::model_calls),
    vok_core::json::field("tool_calls", &UsageView::tool_calls),
    vok_core::json::field("duplicate_tool_calls", &UsageView::duplicate_tool_calls),
    vok_core::json::field("peak_prompt_tokens", &UsageView::peak_prompt_tokens),
    vok_core::json::field("elapsed_ms", &UsageView::elapsed_ms),
    vok_core::json::field("measured", &UsageView::measured),
    vok_core::json::field("context", &UsageView::context).with_codec<ContextPair>().optional(),
    vok_core::json::field("cost", &UsageView::cost).optional());

}  // namespace vok_turn::inspect::records
