// A result distiller: a function that tools supply to turn an action's JSON result into
// the short summary and identifiers the model reads for it. It answers none when it does
// not handle that action or that result; the turn loop asks its distillers in order and
// uses the first answer. There is no table from action names to distillers: each decides
// from the name and the result whether it answers.
//
// A DistillerSet is the agent's list of distillers with the two settings of the fallback
// summaries (see distill.hpp). The composition root makes one with `defaults()` and appends
// its tools' distillers; the facade, the interaction layer and the orchestrator append
// theirs to the copy a turn uses.
// Thread safety: distillers are immutable and may be called from any thread, so one set can
// serve several turns at once; `push` changes the set and needs the set to itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value_fwd.hpp"

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env

namespace vok_runtime::distill {

// (summary, identifiers) of one result.
using Distilled = std::pair<std::string, std::vector<std::string>>;
using Distiller =
    std::function<std::optional<Distilled>(std::string_view action, const vok_core::json::Value&)>;

struct DistillerSet {
  // Tried in the order they were added.
  std::vector<Distiller> distillers{};
  // Token threshold under which an output no distiller or known shape summarises is given
  // to the model whole; 0 turns the rule off.
  std::uint32_t whole_below = 0;
  // Whether the common result shapes (read, list, grep, edit, exec, diff) are tried.
  bool common = true;
  // Whether the generic summary shows small arrays inline (VOK_INLINE_ROWS).
  bool inline_rows = true;

  // No distillers, the whole-result rule from VOK_WHOLE_RESULT_TOKENS as the process's
  // environment holds it now (whole_below_from), common shapes on, arrays inline.
  static DistillerSet defaults();

  void push(Distiller distiller) { distillers.push_back(std::move(distiller)); }
  DistillerSet with(Distiller distiller) && {
    push(std::move(distiller));
    return std::move(*this);
  }
};

// VOK_WHOLE_RESULT_TOKENS: an unsigned 32-bit decimal number, one optional leading "+", no
// blanks; unset, not UTF-8, empty or anything else gives 0.
std::uint32_t whole_below_from(const vok_os::env::Vars& vars);

}  // namespace vok_runtime::distill
