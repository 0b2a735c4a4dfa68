// The memory tool's one action, memory.suggest: checking the call and recording a pending
// project memory through the store's memory rules.
#include "vok_runtime/memory/memory_tool.hpp"
#include "vok_tools/action_cache.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_store/memory_calls.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::memory {

// The action's answer. Named (not anonymous) so that the codec functions of the field
// table are not reported unused: only the writer is called.
namespace suggest_output {

namespace json = vok_core::json;

struct Suggested {
  std::string id;
  std::string state;
  std::string review;
};

// The quoted names are the keys of the JSON answer. They are separate from the C++ member names,
// so renaming a member leaves the answer unchanged while editing a string here changes what the
// caller reads.
constexpr auto kSuggested = json::record<Suggested>(
    "struct Suggested", json::field("id", &Suggested::id), json::field("state", &Suggested::state),
    json::field("review", &Suggested::review));
VOK_JSON_CODEC_FROM(Suggested, kSuggested)

}  // namespace suggest_output

namespace {

namespace json = vok_core::json;
using vok_tools::ActionDescriptor;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using vok_tools::Value;

// One constant serves the descriptor, the dispatch in `run` and the error texts, so the offered
// name and the accepted name cannot drift apart.
constexpr std::string_view kSuggest = "memory.suggest";

// The input shape offered to callers. `run` keeps its own list of accepted keys, so a new property
// has to be added in both places or `run` refuses it. `replaces` is left out of the required keys
// because a suggestion may stand on its own.
Value suggest_schema() {
  Value topic = Value::object();
  topic["type"] = "string";
  topic["maxLength"] = 128;
  Value correction = Value::object();
  correction["type"] = "string";
  correction["maxLength"] = 2000;
  Value replaces = Value::object();
  replaces["type"] = "string";
  Value properties = Value::object();
  properties["topic"] = std::move(topic);
  properties["correction"] = std::move(correction);
  properties["replaces"] = std::move(replaces);
  Value schema = Value::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = Value::array({"topic", "correction"});
  schema["properties"] = std::move(properties);
  return schema;
}

// A string member's text; empty when it is missing or not a string.
std::string text_member(const Value& input, std::string_view key) {
  // An absent topic or correction becomes an empty text and not an error here; `run` hands it on
  // to the store call, whose result decides the outcome.
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string MemoryTool::name() {
  return "memory";
}

// The descriptions, made once (action_list).
static std::vector<ActionDescriptor> memory_descriptions() {
  // The tier is Mutate because a call writes a record, even though that record is only pending.
  return {ActionDescriptor::create(
              std::string(kSuggest),
              "suggest a reusable project correction for the person to review; never activates "
              "memory",
              vok_core::action::RiskTier::Mutate)
              .with_input_schema(suggest_schema())};
}

std::vector<ActionDescriptor> MemoryTool::actions() {
  return *action_list();
}

vok_tools::ActionList MemoryTool::action_list() {
  return vok_tools::made_once([] { return memory_descriptions(); });
}

vok_tools::Result<ActionOutput> MemoryTool::run(std::string_view action, Value input,
                                                const vok_tools::RunCtx& ctx,
                                                const vok_os::sync::CancelToken& /*cancel*/) {
  if (action != kSuggest) {
    return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
  }
  // The id of the call becomes the source of the memory below, so a run without one has nothing to
  // attribute the suggestion to. Testing it here also keeps the later dereference of
  // `ctx.invocation` valid.
  if (!ctx.invocation) {
    return std::unexpected(AdapterError::bad_input(kSuggest, "a recorded call is required"));
  }
  std::optional<std::string> replaces;
  if (input.is_object()) {
    // A missing or null `replaces` means a suggestion that replaces nothing. A number or an empty
    // text is refused and not ignored, since dropping it would record a separate suggestion where
    // the caller meant a replacement.
    if (const auto it = input.find("replaces"); it != input.end() && !it->is_null()) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::unexpected(AdapterError::bad_input(kSuggest, "replaces must be a memory id"));
      }
      replaces = it->get<std::string>();
    }
    // The schema's ban on extra properties is enforced again here: an input with topic, correction
    // and "scope" fails as a whole, before anything is recorded. An input that is not an object
    // skips these checks and goes on with empty texts.
    for (const auto& [key, value] : input.items()) {
      if (key != "topic" && key != "correction" && key != "replaces") {
        return std::unexpected(AdapterError::bad_input(kSuggest, "unknown memory field"));
      }
    }
  }
  // The variant is built holding an `AgentSource`, which is why the `std::get` below cannot throw.
  // If another kind of source is ever put in, that call must change with it.
  const vok_core::memory::MemorySource source{
      vok_core::memory::AgentSource{vok_core::InvocationId(*ctx.invocation)}};
  // With `calls_in_` set, the suggestion goes through `record_suggestion` together with that
  // value; otherwise it goes straight to the store's memories. Both arms pass the same project,
  // texts and `replaces`, and share the error handling below.
  auto recorded =
      calls_in_
          ? vok_store::record_suggestion(
                *store_, project_, text_member(input, "topic"), text_member(input, "correction"),
                std::get<vok_core::memory::AgentSource>(source), replaces, *calls_in_)
          : store_->memories().record(project_, text_member(input, "topic"),
                                      text_member(input, "correction"), source, replaces);
  if (!recorded)
    return std::unexpected(AdapterError(AdapterError::Tool{recorded.error().message()}));
  // Recorded pending, whoever allowed the call: only the person's review makes it active.
  const std::string id = recorded->id.str();
  // The state is a fixed text and is not read back from the record. The last field is a ready
  // command for the person: an id of m1 gives "/memory show m1".
  const suggest_output::Suggested out{id, "pending", "/memory show " + id};
  return ActionOutput(VOK_MUST(json::to_value(out)));
}

}  // namespace vok_runtime::memory
