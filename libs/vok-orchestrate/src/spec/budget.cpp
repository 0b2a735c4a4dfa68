// The task budget's merge and its field table.
#include "vok_orchestrate/spec/budget.hpp"

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::spec {

namespace json = vok_core::json;

namespace {

// The step limit counts machine-word steps: its messages name "usize".
struct OptionalUsize {
  // An unset limit is written as null, which read turns back into an unset one; a limit of 0 stays
  // the number 0.
  static json::Status write(json::Writer& w, const std::optional<std::uint64_t>& v) {
    return v ? w.u64(*v) : w.null();
  }
  static json::Status read(const json::In& in, std::optional<std::uint64_t>& out) {
    if (in.kind() == json::Kind::null) {
      out.reset();
      return {};
    }
    // Read into a local first, so a value that fails to parse returns its error and leaves out
    // unchanged.
    std::uint64_t value = 0;
    VOK_TRY(json::Usize::read(in, value));
    out = value;
    return {};
  }
};

// A field absent from the JSON takes its default instead of failing the read.
constexpr auto kBudget = json::record<Budget>(
    "struct Budget",
    json::field("max_steps", &Budget::max_steps).with_codec<OptionalUsize>().or_default(),
    json::field("max_tokens", &Budget::max_tokens).or_default(),
    json::field("max_model_calls", &Budget::max_model_calls).or_default(),
    json::field("timeout_secs", &Budget::timeout_secs).or_default(),
    json::field("max_delegations", &Budget::max_delegations).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(Budget, kBudget)

Budget Budget::or_else(const Budget& fallback) const {
  // Merged field by field, not as a whole. The test is whether a limit is set, not its value:
  // max_steps of 0 over a fallback of 50 stays 0, while an unset one becomes 50.
  return Budget{
      .max_steps = max_steps ? max_steps : fallback.max_steps,
      .max_tokens = max_tokens ? max_tokens : fallback.max_tokens,
      .max_model_calls = max_model_calls ? max_model_calls : fallback.max_model_calls,
      .timeout_secs = timeout_secs ? timeout_secs : fallback.timeout_secs,
      .max_delegations = max_delegations ? max_delegations : fallback.max_delegations,
  };
}

}  // namespace vok_orchestrate::spec
