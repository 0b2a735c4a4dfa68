// The field tables of questions, decisions and steps, the decision key and the shortening of
// a step's input.
#include "vok_orchestrate/record/question.hpp"

#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/step.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

constexpr auto kQuestion = json::record<Question>(
    "struct Question", json::field("id", &Question::id), json::field("request", &Question::request),
    json::field("asked_ms", &Question::asked_ms),
    json::field("answer", &Question::answer).optional());

constexpr auto kDecision = json::record<Decision>(
    "struct Decision", json::field("key", &Decision::key),
    json::field("decision", &Decision::decision), json::field("attempt", &Decision::attempt),
    json::field("carry", &Decision::carry).or_default());

constexpr auto kStep = json::record<Step>(
    "struct Step", json::field("task", &Step::task), json::field("action", &Step::action),
    json::field("input", &Step::input), json::field("since_ms", &Step::since_ms));

}  // namespace

VOK_JSON_CODEC_FROM(Question, kQuestion)
VOK_JSON_CODEC_FROM(Decision, kDecision)
VOK_JSON_CODEC_FROM(Step, kStep)

Question Question::ask(ApprovalRequest request, std::uint64_t asked_ms) {
  std::string uuid = vok_core::ids::random_uuid();
  std::erase(uuid, '-');
  return Question{"q-" + uuid.substr(0, 8), std::move(request), asked_ms, std::nullopt};
}

std::string Decision::key_of(std::string_view action, const json::Value& input) {
  vok_core::hash::Blake3Sink sink;
  VOK_MUST(sink.write(action));
  VOK_MUST(sink.write("\n"));
  // The hash covers the text a record writer gives; an ill-formed string, which no parsed
  // input holds, is hashed with U+FFFD in its place rather than failing.
  VOK_MUST(json::write_to(sink, input, json::InvalidUtf8::replace));
  return sink.hex().substr(0, 32);
}

}  // namespace vok_orchestrate::record
