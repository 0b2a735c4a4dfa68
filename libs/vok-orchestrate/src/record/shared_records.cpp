// The field tables of the small records tasks, agents and events share (origin, usage, mail,
// tool calls, artifact references) and the rules that fill them.
#include <algorithm>

#include "vok_core/artifact.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/record/usage.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

// Gives the small records shared by tasks, agents and events their JSON form, and holds the rules
// that fill them. Usage adds up model calls, take_mail splits an inbox by conversation, and the
// record functions keep a bounded history of tool calls. A tool call is written in two steps:
// record_call appends the entry when the call starts, and record_result later finds it by id and
// fills in how it ended.
constexpr auto kExternal = json::record<origin::External>("struct variant Origin::External");
constexpr auto kAgentOrigin = json::record<origin::Agent>(
    "struct variant Origin::Agent", json::field("agent", &origin::Agent::agent),
    json::field("task", &origin::Agent::task));
// The member "by" tells which variant an object holds, and the variant's own fields sit beside it:
// an agent's origin has "by" set to "agent" next to "agent" and "task".
constexpr auto kOrigin = json::tagged<std::variant<origin::External, origin::Agent>>(
    "internally tagged enum Origin", "by", json::variant<origin::External>("external", kExternal),
    json::variant<origin::Agent>("agent", kAgentOrigin));

constexpr auto kUsage = json::record<Usage>(
    "struct Usage", json::field("prompt_tokens", &Usage::prompt_tokens),
    json::field("completion_tokens", &Usage::completion_tokens),
    json::field("cached_tokens", &Usage::cached_tokens),
    json::field("model_calls", &Usage::model_calls), json::field("tool_calls", &Usage::tool_calls),
    json::field("steps", &Usage::steps), json::field("measured", &Usage::measured).or_default(),
    json::field("cost_micro_usd", &Usage::cost_micro_usd).optional(),
    json::field("asked", &Usage::asked).optional());

constexpr auto kMail = json::record<Mail>(
    "struct Mail", json::field("from", &Mail::from), json::field("text", &Mail::text),
    json::field("context", &Mail::context).optional(), json::field("task", &Mail::task),
    json::field("at_ms", &Mail::at_ms), json::field("thread", &Mail::thread).optional(),
    json::field("result", &Mail::result).optional());

constexpr auto kToolCall = json::record<ToolCallRecord>(
    "struct ToolCallRecord", json::field("id", &ToolCallRecord::id),
    json::field("action", &ToolCallRecord::action), json::field("ok", &ToolCallRecord::ok),
    json::field("summary", &ToolCallRecord::summary).or_default(),
    json::field("invocation", &ToolCallRecord::invocation).or_default(),
    json::field("duration_ms", &ToolCallRecord::duration_ms).or_default(),
    json::field("reused", &ToolCallRecord::reused).or_default());

constexpr auto kArtifactRef = json::record<ArtifactRef>(
    "struct ArtifactRef", json::field("id", &ArtifactRef::id),
    json::field("name", &ArtifactRef::name), json::field("kind", &ArtifactRef::kind));

// A conversation id as the recipient means it: its main conversation is no thread.
std::optional<std::string_view> as_thread(const std::optional<std::string>& thread,
                                          const std::optional<std::string>& session) {
  // Leaving out the session's own id makes the two ways of naming the main conversation, no thread
  // and the session id, compare as equal.
  if (!thread || (session && *thread == *session)) return std::nullopt;
  return std::string_view(*thread);
}

}  // namespace

// Origin is a variant with a tagged table, and its codec is written out by hand here instead of
// through the macro used for the plain records below.
json::Status json_write(json::Writer& w, const Origin& v) {
  return kOrigin.write(w, v);
}
json::Status json_read(const json::In& in, Origin& out) {
  return kOrigin.read(in, out);
}
VOK_JSON_CODEC_FROM(Usage, kUsage)
VOK_JSON_CODEC_FROM(Mail, kMail)
VOK_JSON_CODEC_FROM(ToolCallRecord, kToolCall)
VOK_JSON_CODEC_FROM(ArtifactRef, kArtifactRef)

void Usage::add_model_call(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached,
                           bool call_measured) {
  prompt_tokens += prompt;
  completion_tokens += completion;
  cached_tokens += cached;
  ++model_calls;
  // One unmeasured call makes the whole sum unmeasured, and no later call made through here turns
  // it back.
  measured = measured && call_measured;
}

void Usage::add(const Usage& other) {
  prompt_tokens += other.prompt_tokens;
  completion_tokens += other.completion_tokens;
  cached_tokens += other.cached_tokens;
  cost_micro_usd += other.cost_micro_usd;
  model_calls += other.model_calls;
  tool_calls += other.tool_calls;
  steps += other.steps;
  asked += other.asked;
}

// Both sides are normalised before comparing. With session s1, mail for thread s1 or for no thread
// matches a wanted s1 or nothing, while mail for t2 matches only a wanted t2.
bool belongs_to(const Mail& mail, const std::optional<std::string>& wanted,
                const std::optional<std::string>& session) {
  return as_thread(mail.thread, session) == as_thread(wanted, session);
}

// Moves the matching mail out and leaves the rest in the inbox, both in their former order. Taken
// mail is gone from the inbox, so the caller must deal with what is returned.
std::vector<Mail> take_mail(std::vector<Mail>& inbox, const std::optional<std::string>& wanted,
                            const std::optional<std::string>& session) {
  std::vector<Mail> taken;
  std::vector<Mail> rest;
  for (Mail& m : inbox) (belongs_to(m, wanted, session) ? taken : rest).push_back(std::move(m));
  inbox = std::move(rest);
  return taken;
}

// Copies the id, name and kind tag, so the reference stays usable without the artifact.
ArtifactRef ArtifactRef::of(const vok_core::artifact::Artifact& artifact) {
  return ArtifactRef{artifact.id.str(), artifact.name, std::string(artifact.kind.as_tag())};
}

void record_call(std::vector<ToolCallRecord>& calls, std::string_view id, std::string_view action) {
  calls.push_back(ToolCallRecord{.id = std::string(id), .action = std::string(action)});
  // The oldest entries go first. The excess is computed, not taken to be one, because
  // record_reused appends without trimming.
  if (calls.size() > kMaxToolCalls)
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(calls.size() - kMaxToolCalls));
}

// Returns false and changes nothing if no entry has the id, which also happens when record_call
// has already dropped it to keep the list within its limit.
bool record_result(std::vector<ToolCallRecord>& calls, std::string_view id, bool ok,
                   std::string_view summary, std::string_view invocation,
                   std::optional<std::int64_t> duration_ms) {
  // The search runs from the newest entry back, so if an id occurs twice the latest call gets the
  // result.
  const auto found = std::find_if(calls.rbegin(), calls.rend(),
                                  [&](const ToolCallRecord& c) { return c.id == id; });
  if (found == calls.rend()) return false;
  found->ok = ok;
  // Clipping bounds what one call can add to the stored record, however long its output was.
  found->summary = clip(summary, kSummaryChars);
  found->invocation = std::string(invocation);
  found->duration_ms = duration_ms;
  return true;
}

// A reused result comes from no new call, so its entry is written complete in one step, already ok
// and marked as reused, and needs no record_result.
void record_reused(std::vector<ToolCallRecord>& calls, std::string_view action,
                   std::string_view reused_text) {
  calls.push_back(ToolCallRecord{.action = std::string(action),
                                 .ok = true,
                                 .summary = clip(reused_text, kSummaryChars),
                                 .reused = true});
}

}  // namespace vok_orchestrate::record
