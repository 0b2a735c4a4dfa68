// The field table of the working-state view (state_view.hpp), for whoever declares its JSON
// shape (the host's answer records) beside the codec that writes it. Include it from sources: it
// brings in the record codec.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_turn/inspect/state_view.hpp"

namespace vok_turn::inspect::records {

// "not_sent": [[name, count], ...].
struct NotSent {
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  static vok_core::json::Status write(vok_core::json::Writer& w, const Pairs& pairs) {
    VOK_TRY(w.begin_array());
    for (const auto& [name, count] : pairs) {
      VOK_TRY(w.begin_array());
      VOK_TRY(w.string(name));
      VOK_TRY(w.u64(count));
      VOK_TRY(w.end_array());
    }
    return w.end_array();
  }
  static vok_core::json::Status read(const vok_core::json::In& in, Pairs& out) {
    if (in.kind() != vok_core::json::Kind::array)
      return std::unexpected(vok_core::json::invalid_type(in, "a sequence"));
    out.clear();
    return in.each([&](const vok_core::json::In& pair) -> vok_core::json::Status {
      std::vector<vok_core::json::Value> both;
      VOK_TRY(vok_core::json::read(pair, both));
      if (both.size() != 2 || !both[0].is_string() || !both[1].is_number_unsigned())
        return std::unexpected(
            vok_core::json::invalid_value("a pair", "a section name and a count"));
      out.emplace_back(both[0].get<std::string>(), both[1].get<std::uint64_t>());
      return {};
    });
  }
};

inline constexpr auto kStateView = vok_core::json::record<StateView>(
    "struct StateView", vok_core::json::field("state", &StateView::state),
    vok_core::json::field("digest", &StateView::digest),
    vok_core::json::field("digest_tokens", &StateView::digest_tokens),
    vok_core::json::field("per_section", &StateView::per_section),
    vok_core::json::field("not_sent", &StateView::not_sent).with_codec<NotSent>(),
    vok_core::json::field("frontier", &StateView::frontier),
    vok_core::json::field("artifacts", &StateView::artifacts));

}  // namespace vok_turn::inspect::records
