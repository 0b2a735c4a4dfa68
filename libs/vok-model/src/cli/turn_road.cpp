// The road of every command-line model call: stateless runs with their repair round, one
// turn in a session mode, and web searches.
#include <fmt/format.h>

#include "cli/codex_turn.hpp"
#include "cli/reply_completion.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/codex_model.hpp"
#include "vok_model/cli/protocol.hpp"
#include "vok_os/log.hpp"

namespace vok_model::cli {

namespace {

// run_stateless adds this as a last user message when the model gave up on its tools. It names the
// action and the field that the reply must use.
constexpr std::string_view kRepair =
    "Your last answer gave up because calling host tools directly failed. Host tools are "
    "never called directly. Answer again: to use a tool, return action \"call_tools\" with the "
    "call in tool_calls.";

// search_web looks up "results" in the reply, and the names of each entry match the WebHit fields
// that hits_from reads, so a name changed here must change there too.
constexpr std::string_view kResultsSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"results":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"title":{"type":"string"},"url":{"type":"string"},"snippet":{"type":"string"}},"required":["title","url","snippet"]}}},"required":["results"]})";

// Token counts add up, while measured holds only if both runs were measured: one estimated run
// makes the total an estimate.
Usage added(const Usage& a, const Usage& b) {
  return Usage{a.prompt_tokens + b.prompt_tokens, a.completion_tokens + b.completion_tokens,
               a.measured && b.measured, a.cached_tokens + b.cached_tokens,
               a.cache_write_tokens + b.cache_write_tokens};
}

}  // namespace

// Each run is Ephemeral, so nothing is kept between the two and the second must carry the whole
// conversation again. At most one repair is made, and the second answer is returned even if it
// gave up too.
Result<Completion> run_stateless(const CliModel& model, std::string_view system,
                                 std::span<const Message> messages, std::span<const ToolDef> tools,
                                 const OnText* on_text, const vok_os::sync::CancelToken& token) {
  const std::string instructions = protocol(model.record().kind(), system, tools, false);
  auto first =
      VOK_TRY(model.exec(Ephemeral{}, Input::of(messages), instructions, tools, on_text, token));
  if (!first.gave_up || tools.empty()) return std::move(first.completion);
  // Copied because messages is a view of the caller's data and the repair request must be added at
  // the end.
  std::vector<Message> again(messages.begin(), messages.end());
  again.push_back(Message::user(std::string(kRepair)));
  auto second =
      VOK_TRY(model.exec(Ephemeral{}, Input::of(again), instructions, tools, on_text, token));
  second.completion.usage = added(first.completion.usage, second.completion.usage);
  return std::move(second.completion);
}

// The shared way into a turn for stateless runs and sessions: take the account's lease, check the
// effort, then let the subclass run its program. A failure in the first two returns before turn is
// called.
Result<Exec> CliModel::exec(const SessionMode& mode, const Input& input,
                            std::string_view protocol_text, std::span<const ToolDef> tools,
                            const OnText* on_text, const vok_os::sync::CancelToken& token) const {
  // Declared outside the if so that the lease lasts until turn has returned; inside it, the
  // account would be released before the program ran.
  std::optional<accounts::Lease> lease;
  if (record_.account) lease.emplace(VOK_TRY(accounts::Lease::acquire(*record_.account)));
  // A model made without checks is checked here once: a codex child started for an effort its
  // model does not take would fail inside the program, not here with the efforts on offer.
  VOK_TRY(verify_effort());
  return turn(mode, input, protocol_text, tools, on_text, token);
}

// The tool list is not passed on; claude_turn learns of the tools only through protocol_text.
Result<Exec> ClaudeModel::turn(const SessionMode& mode, const Input& input,
                               std::string_view protocol_text, std::span<const ToolDef>,
                               const OnText* on_text,
                               const vok_os::sync::CancelToken& token) const {
  return claude_turn(mode, input, protocol_text, on_text, token);
}

Result<Exec> CodexModel::turn(const SessionMode& mode, const Input& input,
                              std::string_view protocol_text, std::span<const ToolDef> tools,
                              const OnText* on_text, const vok_os::sync::CancelToken& token) const {
  // Chosen once per turn, so the schema sent, the reading of the arguments and the judging of a
  // refusal agree even if another turn marks the key meanwhile.
  const auto shape = codex_shape(*this, tools);
  // Session turns try the codex app first. An error from it ends the turn, while an empty result
  // falls through to the run below. Ephemeral turns go straight there.
  if (!std::holds_alternative<Ephemeral>(mode) && !app_unavailable.load()) {
    auto over_app =
        VOK_TRY(codex_app_turn(*this, mode, protocol_text, input, shape, on_text, token));
    if (over_app) return std::move(*over_app);
  }
  if (!input.pictures.empty())
    vok_os::log::info("vok_model::cli", "codex exec takes no pictures; sending the text only");
  // A resumed session gets the new text alone; the other modes have the protocol text put before
  // it, with a blank line between.
  const std::string prompt = std::holds_alternative<ResumeSession>(mode)
                                 ? input.text
                                 : fmt::format("{}\n\n{}", protocol_text, input.text);
  auto parsed =
      invoke(mode, prompt, vok_core::json::dump(shape.schema), protocol_text, false, token);
  // Every failed run passes through refused, which is where a rejected typed schema is remembered
  // for the next turn.
  if (!parsed) return std::unexpected(refused(*this, std::move(parsed.error()), shape));
  auto done = VOK_TRY(completion(*this, parsed->reply, parsed->usage, shape));
  // The text arrives here in one piece after the run has ended, not bit by bit. Both the pointer
  // and the function it points to may be empty, so both are tested.
  if (on_text && *on_text && !done.text.empty()) (*on_text)(done.text);
  // The last value is gave_up: it is false for every turn that ends here, so neither run_stateless
  // nor the session functions ask for a second round.
  return Exec{std::move(done), std::move(parsed->session_id), false};
}

Result<std::vector<WebHit>> search_web(const CliModel& model, std::string_view query,
                                       std::size_t limit, const vok_os::sync::CancelToken& token) {
  const auto& account = model.record().account;
  std::optional<accounts::Lease> lease;
  // Calls invoke directly and so bypasses exec, which is why it must take the account's lease
  // itself.
  if (account) lease.emplace(VOK_TRY(accounts::Lease::acquire(*account)));
  const std::string prompt = fmt::format(
      "Search the web for: {}\n\nReturn up to {} results from the search, each with its title, "
      "url and one sentence from or about the page. Do not answer the question yourself; only "
      "report what the search found.",
      query, limit);
  auto parsed =
      VOK_TRY(model.invoke(Ephemeral{}, prompt, kResultsSchema, std::nullopt, true, token));
  const vok_core::json::Value& reply = *parsed.reply;
  // find is called only on an object. A reply of another form, or one whose "results" is missing
  // or no array, gives an empty list, not an error.
  const auto results = reply.is_object() ? reply.find("results") : reply.end();
  if (!reply.is_object() || results == reply.end() || !results->is_array()) return {};
  // The limit in the prompt is only a request, so it is enforced here: with a limit of 5 and 8
  // usable entries the first 5 are kept. Entries that do not decode or whose url is not http or
  // https are dropped and do not count.
  return hits_from(*results, limit);
}

}  // namespace vok_model::cli
