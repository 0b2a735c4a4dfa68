// /waiting (waiting_command.hpp). Each call gathers the items afresh, so a number names the
// item the person saw in the last listing, matched against what waits now. This computer's
// items are opened, cleared and answered here; a linked runtime's through its link, one call
// after another.
#include "waiting_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_interact/orchestration/grammar.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::waiting {

namespace {

namespace json = vok_core::json;
using attention::Item;
using attention::Kind;
using command::Reply;
using interaction::Interaction;
using vok_runtime::approval::ApprovalDecision;
using vok_turn::report::Tone;

// An unsigned decimal with an optional leading "+"; none for anything else or on overflow.
std::optional<std::size_t> number(std::string_view word) {
  // A lone "+" becomes empty here and is refused by the next check; "+3" reads as 3, while "-1"
  // and "3a" give none.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // Digits alone can still be too large for size_t; from_chars then sets ec, and the word is
  // refused instead of being cut to some other number.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

Reply one(Tone tone, std::string text) {
  Reply r;
  r.report.say(tone, std::move(text));
  return r;
}

const links::Links& links_of(const Interaction& ix) {
  // Static, so the returned reference stays valid after the call. A window without links then
  // takes the same paths as one with links, just with an empty set.
  static const links::Links none;
  return ix.window().links ? *ix.window().links : none;
}

Result<json::Value> call(const links::Links& links, const std::string& runtime,
                         std::string_view method, json::Value params) {
  // An unknown or unusable link returns its error here, before the method is sent; callers see it
  // just like a failed call.
  const auto link = VOK_TRY(links.get(runtime));
  return link->call(method, std::move(params));
}

json::Value id_params(const Item& item) {
  json::Value params = json::Value::object();
  params["id"] = item.id;
  return params;
}

// The orchestrator of `project`: from the set, or the window's own when it is that project's.
Result<interaction::SharedOrchestrator> orchestrator_of(const Interaction& ix,
                                                        std::string_view project) {
  // When there is a set, its outcome is final: a project missing from the store is an error and
  // does not fall through to the window's own orchestrator below.
  if (const auto& set = ix.orchestrators()) {
    auto found = VOK_TRY(ix.vok().engine()->store()->projects().get(project));
    if (!found) return std::unexpected(InteractError("project no longer exists"));
    return set->get(ix.vok(), *found);
  }
  if (const auto& own = ix.orchestrator(); own && own->project() == project) return own;
  return std::unexpected(InteractError("this project does not support agent conversations"));
}

// This computer's question, through the one look-up `approve` uses: the open orchestrator
// whose task waits on it, else the stored task's project's, opened for it (which refuses a
// question that no longer waits).
Status answer_here(const Interaction& ix, const Item& item, ApprovalDecision decision) {
  // The `open` callback borrows `ix` by reference, which holds because this set lives only until
  // the answer returns.
  interaction::OrchestratorSet set{
      .orchestrators = ix.orchestrators(),
      .orchestrator = ix.orchestrator(),
      .automation = interaction::stored_automation_question,
      .open = [&ix](std::string_view project) { return orchestrator_of(ix, project); }};
  return set.answer_with_engine(*ix.vok().engine()->store(), item.id, decision);
}

Reply listing(Interaction& ix, const std::vector<Item>& items, const links::Links& links) {
  // The refs keep the order of `items`, since run() reads number n back as entry n - 1. Runtime
  // and id are stored together: the id alone does not say which runtime's item was meant. Each
  // listing replaces the refs of the one before.
  std::vector<interaction::WaitingRef> refs;
  refs.reserve(items.size());
  for (const Item& item : items) refs.emplace_back(item.runtime, item.id);
  ix.window().waiting_refs = std::move(refs);
  Reply r;
  r.report = attention::report_with(items, attention::link_notes(links, true));
  return r;
}

Reply clear_all(Interaction& ix, const std::vector<Item>& items, const links::Links& links) {
  const auto& engine = *ix.vok().engine();
  // Starts with the links already known to be away and grows below whenever a call fails, so one
  // dead runtime costs one failed call. With three finished items on it, the first call fails and
  // the other two are skipped.
  std::vector<std::string> unreachable = attention::away(links);
  std::size_t cleared = 0;
  for (const Item& item : items) {
    // A question is left in place, here and on linked runtimes, because it still needs a decision.
    if (item.kind == Kind::Question) continue;
    if (!item.runtime) {
      if (attention::clear(engine, item)) ++cleared;
      continue;
    }
    if (std::ranges::find(unreachable, *item.runtime) != unreachable.end()) continue;
    if (call(links, *item.runtime, "attention_clear", id_params(item)))
      ++cleared;
    else
      unreachable.push_back(*item.runtime);
  }
  // The old numbers are dropped even when some items stayed, so a following "/waiting 2" is told
  // to list again rather than matched against a list from before the clearing.
  ix.window().waiting_refs = {};
  Reply r;
  r.report.say(Tone::Success,
               cleared == 1 ? std::string("1 item") : fmt::format("{} items", cleared));
  r.report.say(Tone::Muted, "Cleared. The work stays in its chat and in /agents.");
  for (const auto& runtime : unreachable) {
    // Names a runtime only if it holds something this call would have cleared. One that holds
    // nothing but questions gets no warning, since those stay in any case.
    const bool holds = std::ranges::any_of(items, [&](const Item& item) {
      return item.kind != Kind::Question && item.runtime == runtime;
    });
    if (holds)
      r.report.say(Tone::Warning,
                   fmt::format("{} is not answering: what waits there stays.", runtime));
  }
  return r;
}

Result<Reply> open(Interaction& ix, const Item& item, std::size_t n, const links::Links& links) {
  Reply r;
  if (!item.runtime) {
    const auto& engine = *ix.vok().engine();
    // The person reads this in their own window: the saved text comes whole.
    r.report = attention::opened(engine, item, n, attention::Reader::Owner);
    // Opening a finished or failed item also clears it, and only after its report is built. A
    // question stays until it is answered. If the clearing fails, the error is returned in place
    // of the report.
    if (item.kind != Kind::Question) VOK_TRY(attention::clear(engine, item));
    return r;
  }
  // A failed call ends here with its error; the reply is built only from an answer the runtime
  // gave.
  const json::Value reply = VOK_TRY(call(links, *item.runtime, "attention_open", id_params(item)));
  r.report.title = item.title;
  r.report.field_toned("where", item.place, Tone::Normal);
  // The reply's shape is checked step by step because it comes from another runtime; without a
  // text string the person still gets the title, the place and the lines below.
  if (reply.is_object())
    if (const auto text = reply.find("text"); text != reply.end() && text->is_string())
      r.report.say(Tone::Normal, text->get<std::string>());
  if (item.kind == Kind::Question)
    r.report.say(Tone::Muted, fmt::format("Answer here: /waiting {} once|session|always|deny", n));
  r.report.say(Tone::Muted, fmt::format("It is on {}.", *item.runtime));
  return r;
}

Result<Reply> answer(Interaction& ix, const Item& item, std::size_t n, std::string_view word,
                     const links::Links& links) {
  if (item.kind != Kind::Question)
    return one(Tone::Warning,
               fmt::format("Item {} is not a question. /waiting {} opens it.", n, n));
  const auto decision = orchestration::decision(word);
  // The grammar yields either a decision or a message for the person. A mistyped word is shown as
  // a warning and nothing is sent, so the question keeps waiting.
  if (const auto* message = std::get_if<std::string>(&decision))
    return one(Tone::Warning, *message);
  const ApprovalDecision d = std::get<ApprovalDecision>(decision);
  if (!item.runtime) {
    VOK_TRY(answer_here(ix, item, d));
  } else {
    // The linked runtime gets the item's id plus the decision as text, built before the call
    // because the params are moved into it.
    json::Value params = id_params(item);
    params["decision"] = std::string(vok_runtime::approval::text(d));
    VOK_TRY(call(links, *item.runtime, "approve", std::move(params)));
  }
  // Reached only when the answer was accepted, as both branches above return on an error.
  return one(Tone::Success, fmt::format("Answered: {}", item.title));
}

}  // namespace

Result<Reply> run(Interaction& ix, std::string args) {
  const links::Links& links = links_of(ix);
  // Gathered before the words are read, so each form of the command, even one with a wrong number,
  // works on what waits now.
  const std::vector<Item> items =
      attention::everywhere(*ix.vok().engine(), ix.views().wording(), links);
  const auto words = vok_core::text::split_white_space(args);
  if (words.empty()) return listing(ix, items, links);
  if (words[0] == "clear") return clear_all(ix, items, links);

  const std::string typed(words[0]);
  const auto& refs = ix.window().waiting_refs;
  const auto n = number(typed);
  // Zero must be refused here: numbers start at 1, and n - 1 below would wrap round to a huge
  // index.
  if (!n || *n == 0 || *n > refs.size()) {
    if (refs.empty()) return one(Tone::Warning, "Numbers follow the list. /waiting shows it.");
    return one(Tone::Warning, fmt::format("No item {}. /waiting lists what waits now.", typed));
  }
  const auto& [runtime, id] = refs[*n - 1];
  // Matches by runtime and id, not by position. If the list showed A, B and C and A has since
  // gone, "2" still finds B, although B is now first in `items`.
  const auto found = std::ranges::find_if(
      items, [&](const Item& item) { return item.runtime == runtime && item.id == id; });
  if (found == items.end())
    return one(Tone::Muted,
               fmt::format("Item {} is no longer waiting. /waiting lists what waits now.", typed));
  // Words after the second are ignored: "/waiting 2 once now" answers item 2 with "once".
  if (words.size() < 2) return open(ix, *found, *n, links);
  return answer(ix, *found, *n, words[1], links);
}

}  // namespace vok_interact::builtins::waiting
