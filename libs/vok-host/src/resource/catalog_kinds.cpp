// The read-only kinds of what a project's agents can use and what a chat has used: "tools"
// (the actions the project's agents are offered, by name), "models" (the model back ends, as
// the host's "models" answers them) and "usage" (the reference's chat's consumption, read
// only while no turn runs there).
#include <algorithm>
#include <array>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "models.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/conv.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_tools/registry.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/inspect/usage_view_records.hpp"

namespace vok_host::resource {

namespace {

// One offered action as the page lists it.
struct ToolEntry {
  std::string name;
  std::string summary;
  vok_core::RiskTier risk{};
  Value input_schema;
  bool auto_eligible = false;
  bool person_only = false;
  bool ask_each_time = false;
};
constexpr auto kToolEntry =
    answers::record<ToolEntry>(vok_core::json::field("name", &ToolEntry::name),
                               vok_core::json::field("summary", &ToolEntry::summary),
                               vok_core::json::field("risk", &ToolEntry::risk),
                               vok_core::json::field("input_schema", &ToolEntry::input_schema),
                               vok_core::json::field("auto_eligible", &ToolEntry::auto_eligible),
                               vok_core::json::field("person_only", &ToolEntry::person_only),
                               vok_core::json::field("ask_each_time", &ToolEntry::ask_each_time));
// Its risk is the action's risk word; its input schema a JSON Schema object, whose properties
// the step editor offers.
constexpr auto kToolEntryTypes = std::to_array<answers::PageType>({
    {.member = "risk", .type = "string"},
    {.member = "input_schema", .type = "{ properties?: Record<string, unknown> } | null"},
});

// A fresh registry of the project's offered tools every call: the engine's adapters and the
// per-agent services', named byte by byte in order (the registry's among equal names).
Result<Value> tools_kind(const Context& x, const Call& call, const CancelToken&) {
  std::vector<vok_core::ActionDescriptor> actions =
      vok_sdk::offered_tools_for(x.agents().facade(), call.project.id.str()).actions();
  vok_core::action::sort_for_people(actions);
  Value out = Value::array();
  for (const auto& d : actions)
    out.push_back(answers::of(kToolEntry, ToolEntry{.name = d.name,
                                                    .summary = d.summary,
                                                    .risk = d.risk,
                                                    .input_schema = *d.input_schema,
                                                    .auto_eligible = d.auto_eligible,
                                                    .person_only = d.person_only,
                                                    .ask_each_time = d.ask_each_time}));
  return out;
}

Result<Value> models_kind(const Context&, const Call&, const CancelToken&) {
  return models::backends();
}

// "usage": the chat's usage view, read while no turn runs ("running" is so always false).
struct UsageShown {
  Value usage;
  bool running = false;
};
constexpr auto kUsageShown =
    answers::record<UsageShown>(vok_core::json::field("usage", &UsageShown::usage),
                                vok_core::json::field("running", &UsageShown::running));
constexpr auto kUsageShownTypes = std::to_array<answers::PageType>({
    {.member = "usage", .type = "UsageView"},
});
// The last request's total and budget as a pair.
constexpr auto kUsageViewTypes = std::to_array<answers::PageType>({
    {.member = "context", .type = "[number, number]"},
});

Result<Value> usage_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedConv conv =
      VOK_TRY(x.conversations.chat_conv(call.ref.location.session, std::nullopt, true, cancel));
  if (conv->is_running()) return fail("usage updates when this turn finishes");
  vok_turn::inspect::UsageView usage;
  {
    auto ix = conv->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    usage = (**ix).views().usage_view();
  }
  UsageShown shown;
  shown.usage = VOK_TRY(answers::json_of(usage));
  return answers::of(kUsageShown, shown);
}

}  // namespace

std::span<const KindRow> catalog_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Tools)
          .device()
          .by(inputs::none<&tools_kind>)
          .returns_page("ToolEntry[]"),
      kind_row(OperationKind::Models)
          .device()
          .by(inputs::none<&models_kind>)
          .returns_page("Backend[]"),
      kind_row(OperationKind::Usage)
          .device()
          .by(inputs::none<&usage_kind>)
          .returns(answers::typed_shape<kUsageShown, kUsageShownTypes>),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

std::span<const rows::PageRecord> catalog_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ToolEntry", answers::typed_record_shape<resource::kToolEntry, resource::kToolEntryTypes>},
      // A chat's usage, as "usage" answers it.
      {"UsageView", answers::typed_record_shape<vok_turn::inspect::records::kUsageView,
                                                resource::kUsageViewTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
