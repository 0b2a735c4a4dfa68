// The meta-tools a turn answers itself: dispatch, the eleven tools' work and answers, the
// approval of a capability acquisition, and the matching lines shown under evidence hits.
#include "vok_runtime/harness/meta_tools.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/surface.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/distill/distill.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/evidence/extract.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/harness/stall.hpp"
#include "vok_runtime/harness/tool_set.hpp"
#include "vok_runtime/harness/working_state.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/profile/knowledge.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_runtime::harness {

namespace {

using vok_core::json::Value;
using Event = events::HarnessEvent;

// 8,388,608 bytes; a larger artifact gets no matching lines at all, rather than lines from its
// first part.
constexpr std::uint64_t kMatchingBytes = 8 * 1024 * 1024;
constexpr std::size_t kMatchingLineChars = 200;
constexpr std::size_t kHitsWithLines = 5;

// Arguments are read leniently and never trimmed: a text is a JSON string's content (else
// empty), an optional text a non-empty JSON string, a count a non-negative JSON integer.
std::string text_arg(const Value& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Since nothing is trimmed, a text of one space counts as given; only the empty string becomes
// absent.
std::optional<std::string> optional_text_arg(const Value& args, std::string_view key) {
  auto text = text_arg(args, key);
  if (text.empty()) return std::nullopt;
  return text;
}

std::uint64_t count_arg(const Value& args, std::string_view key, std::uint64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  // A fraction such as 2.5 or a string such as "5" gives the fallback, but 0 is accepted as 0.
  if (it == args.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::uint64_t>();
}

// A sink that holds nothing is skipped, so the tools work the same with no listener.
void emit(const events::EventSink& sink, Event::Kind kind) {
  if (sink) sink(Event{std::move(kind)});
}

// The three retrieval tools call this before they look anything up, so searches that find nothing
// or fail are counted too.
void count_retrieval(events::Metrics& metrics) {
  metrics.retrievals = vok_core::saturating_add(metrics.retrievals, 1u);
  metrics.evidence_reused = vok_core::saturating_add(metrics.evidence_reused, 1u);
}

std::string in_quotes(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

std::string present(MetaTurn& turn, const Value& args) {
  auto view = text_arg(args, "view");
  if (view.empty()) return "error: `present` needs a `view` (file, artifact, evidence, …).";
  vok_core::PresentDirective directive;
  directive.view = std::move(view);
  if (auto artifact = optional_text_arg(args, "artifact")) {
    directive.artifact = vok_core::ArtifactId(std::move(*artifact));
  }
  directive.path = optional_text_arg(args, "path");
  directive.locator = optional_text_arg(args, "locator");
  directive.pane = optional_text_arg(args, "pane");
  directive.note = optional_text_arg(args, "note");
  // The headline must be read before the directive is moved into the event.
  auto answer = fmt::format("presented to the user: {}", directive.headline());
  emit(turn.sink, Event::Present{.directive = std::move(directive)});
  return answer;
}

std::string load_action(const Harness& harness, MetaTurn& turn, const Value& args) {
  auto name = normalize_action_name(text_arg(args, "name"));
  auto descriptor = turn.engine.registry().descriptor(name);
  // An action that may not be offered gets the same answer as one that does not exist, and nothing
  // is loaded.
  if (!descriptor || !may_offer(harness, *descriptor)) {
    return fmt::format("no action named `{}`. Use list_actions to see an adapter's actions.", name);
  }
  load_name(turn.loaded, name);
  return fmt::format("loaded `{}` ({}). Its input schema is now available; call it directly.", name,
                     descriptor->summary);
}

std::string list_actions(const Harness& harness, MetaTurn& turn, const Value& args) {
  const auto named = normalize_action_name(text_arg(args, "adapter"));
  const std::string adapter(vok_tools::adapter_name_of(named));
  auto actions = catalog::list_actions(turn.engine.registry(), adapter);
  // Filtering comes before the empty test, so an adapter whose actions are all withheld is
  // answered like an unknown one.
  std::erase_if(actions, [&](const auto& d) { return !may_offer(harness, d); });
  if (actions.empty()) {
    return fmt::format("no adapter named `{}`. See the capability index.", adapter);
  }
  auto out = fmt::format("actions in {}:\n", adapter);
  for (const auto& d : actions) out += fmt::format("  {} \u2014 {}\n", d.name, d.summary);
  return out;
}

Result<std::string> get_evidence(MetaTurn& turn, const Value& args) {
  count_retrieval(turn.metrics);
  auto invocation = text_arg(args, "invocation");
  auto query = evidence::EvidenceQuery::from_input(args);
  // An empty path or match is no path or match, for the event's text as for the lookup.
  if (query.path && query.path->empty()) query.path.reset();
  if (query.match && query.match->empty()) query.match.reset();
  // Invocation "a1" with path "items" and match "err" reads: get_evidence a1.items match "err".
  auto what = "get_evidence " + invocation;
  if (query.path) what += "." + *query.path;
  if (query.match) what += " match " + in_quotes(*query.match);
  // Sent before the lookup, so the sink hears of the attempt even when the store fails or no
  // invocation matches.
  emit(turn.sink, Event::Retrieval{.what = std::move(what)});
  auto found = VOK_TRY(turn.engine.store()->invocations().resolve(turn.project, invocation));
  if (!found) return fmt::format("no invocation matching `{}`.", invocation);
  return evidence::extract(found->output, query);
}

Result<std::string> search_evidence(MetaTurn& turn, const Value& args) {
  count_retrieval(turn.metrics);
  auto query = text_arg(args, "query");
  auto limit = count_arg(args, "limit", 10);
  emit(turn.sink, Event::Retrieval{.what = "search_evidence " + in_quotes(query)});
  const auto& store = *turn.engine.store();
  auto hits = store.text_index().search(turn.project, query, limit);
  if (hits.empty()) {
    return fmt::format(
        "no stored file or document matches \"{}\". This searches stored artifacts only: to get "
        "new data, load and call an action from the capability index; to search a result you "
        "already have, use get_evidence with match.",
        query);
  }
  auto out = fmt::format("{} match(es) for \"{}\":\n", hits.size(), query);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& hit = hits[i];
    out += fmt::format("  art:{} {} ({}) score {:.2f}\n",
                       vok_core::text::first_chars(hit.artifact_id, 12), hit.name, hit.kind,
                       hit.score);
    // Lines cost a blob read and a scan for each hit, so only the first five hits get them; with
    // ten hits, the last five show just their heading line.
    if (i < kHitsWithLines) {
      for (const auto& line : matching_lines(store, hit.artifact_id, query)) {
        out += "      > " + line + "\n";
      }
    }
  }
  return out;
}

std::string search_knowledge(MetaTurn& turn, const Value& args) {
  count_retrieval(turn.metrics);
  auto query = text_arg(args, "query");
  auto limit = count_arg(args, "limit", 4);
  emit(turn.sink, Event::Retrieval{.what = "search_knowledge " + in_quotes(query)});
  // The count and the event have already happened here, so a call without configured knowledge
  // still shows up in both.
  if (!turn.profile.knowledge) return "external knowledge is not configured for this agent.";
  auto snippets = turn.profile.knowledge->search(query, static_cast<std::size_t>(limit));
  if (snippets.empty()) {
    return fmt::format(
        "no knowledge matched \"{}\". This is background only; rely on gathered evidence.", query);
  }
  auto out = fmt::format(
      "external knowledge for \"{}\" (cite as shown; background, not observations):\n", query);
  for (const auto& [citation, snippet] : snippets) out += citation + " " + snippet + "\n";
  return out;
}

Result<std::string> record_note(MetaTurn& turn, const Value& args) {
  auto kind = text_arg(args, "kind");
  auto body = text_arg(args, "body");
  auto note =
      vok_core::Note::create(note_kind_from_str(kind), body, vok_core::project::Author::Agent);
  // The note is stored first: if that fails, the error is returned and no Note event is sent.
  VOK_TRY(turn.engine.store()->projects().put_note(turn.project, note));
  // Built before `kind` is moved into the event below; the other order would format a moved-from
  // string.
  auto answer = fmt::format("recorded {} note.", kind);
  emit(turn.sink, Event::Note{.kind = std::move(kind), .body = std::move(body)});
  return answer;
}

Result<std::string> record_state(const Harness& harness, MetaTurn& turn, const Value& args) {
  auto [kind, text] = read_state_update(args);
  const auto& store = *turn.engine.store();
  // A "note" goes to the project's notes and leaves both the research state and the
  // `state_updates` count alone. Every other kind changes `turn.state`, which is then stored under
  // the project and chat.
  if (kind == "note") {
    auto note = vok_core::Note::create(vok_core::project::NoteKind::Note, text,
                                       vok_core::project::Author::Agent);
    VOK_TRY(store.projects().put_note(turn.project, note));
    emit(turn.sink, Event::Note{.kind = "note", .body = std::move(text)});
    return std::string("recorded note.");
  }
  turn.metrics.state_updates = vok_core::saturating_add(turn.metrics.state_updates, 1u);
  // The state in memory changes before it is written. If the write fails, the turn keeps the
  // update and the raised count, but no StateUpdate event goes out.
  apply_state_update(turn.state, kind, text, args);
  VOK_TRY(store.research().put_state(turn.project, harness.settings().chat, turn.state));
  auto answer = fmt::format("recorded {}.", kind);
  emit(turn.sink, Event::StateUpdate{.kind = std::move(kind), .text = std::move(text)});
  return answer;
}

std::string capability(const Harness& harness, MetaTurn& turn, std::string_view name,
                       const Value& args) {
  // Only acquiring is refused here; finding and proposing go on to the provider even when the
  // harness may not change state.
  if (name == "acquire_capability" && !may_change_state(harness)) {
    return "unavailable in Plan: do not connect or install anything.";
  }
  const auto& provider = turn.profile.acquisition;
  if (!provider) return "capability acquisition is not enabled for this agent.";
  auto need = text_arg(args, "need");
  if (need.empty()) {
    return "error: this meta-tool needs a `need` (a capability slug or free-text description).";
  }
  // Each provider call gets this token, so stopping the turn can reach the provider's work.
  auto stop = harness.stop_token();
  std::string detail;
  if (name == "find_capability") {
    detail = provider->find(need, stop);
  } else if (name == "propose_capability") {
    detail = provider->propose(need, stop);
  } else {
    // Approval is automatic only when mutation is allowed and the provider does not ask for a
    // person for this need. Otherwise the approval gate decides. A refusal does not end the call:
    // `acquire` still runs with `approved` false, and its message becomes the answer.
    bool approved = harness.settings().allow_mutate && !provider->asks_a_person(need);
    if (!approved) approved = approve_acquisition(harness, turn.profile, need, turn.sink);
    auto result = provider->acquire(need, approved, stop);
    // Returned tools are taken over whether or not `acquired` is set; only the loading of action
    // names depends on it.
    for (auto& tool : result.tools) turn.acquired.push_back(std::move(tool));
    if (result.acquired)
      for (const auto& action : result.load) load_name(turn.loaded, action);
    detail = std::move(result.message);
  }
  emit(turn.sink, Event::Capability{.action = std::string(name), .detail = detail});
  return detail;
}

}  // namespace

Result<std::string> answer_meta(const Harness& harness, MetaTurn& turn, MetaTally& tally,
                                const vok_model::ToolCall& call, std::uint32_t& retrieved) {
  // `insert` reports true only for a digest not yet in the tally. Name and arguments both count,
  // so the same tool with other arguments is a new call. The digest goes in before the call runs,
  // so trying a failed call again counts as a repeat.
  const bool first = tally.digests.insert(distill::call_digest(call.name, call.arguments)).second;
  const bool progress = counts_as_progress(call.name);
  if (first && progress) tally.progress = vok_core::saturating_add(tally.progress, 1u);
  auto answer = VOK_TRY(handle_meta(harness, turn, call));
  // A repeated call is still carried out; its answer just opens with the repeat notice. Two equal
  // calls of a progress tool thus raise `progress` by 1, and the second answer bears the notice.
  if (!first && progress) answer = std::string(kRepeatedCall) + "\n" + answer;
  if (call.name == "search_knowledge" || call.name == "search_evidence" ||
      call.name == "get_evidence") {
    // Measured after any repeat notice was added, plus 4 for each answer: an estimate of 100
    // tokens adds 104. Saturating addition keeps a large total at its maximum instead of wrapping
    // to a small one.
    retrieved = vok_core::saturating_add(
        retrieved, vok_core::saturating_add(vok_model::estimate_tokens(answer), 4u));
  }
  return answer;
}

// Names are matched exactly. An unknown one yields an answer text rather than a failed Result, so
// `answer_meta` treats it like any other answer. A new meta-tool needs a branch here, and if it
// retrieves, its name in the token count of `answer_meta` too.
Result<std::string> handle_meta(const Harness& harness, MetaTurn& turn,
                                const vok_model::ToolCall& call) {
  const auto& name = call.name;
  const auto& args = call.arguments;
  if (name == "present") return present(turn, args);
  if (name == "load_action") return load_action(harness, turn, args);
  if (name == "list_actions") return list_actions(harness, turn, args);
  if (name == "get_evidence") return get_evidence(turn, args);
  if (name == "search_evidence") return search_evidence(turn, args);
  if (name == "search_knowledge") return search_knowledge(turn, args);
  if (name == "record_note") return record_note(turn, args);
  if (name == "record_state") return record_state(harness, turn, args);
  if (name == "find_capability" || name == "propose_capability" || name == "acquire_capability") {
    return capability(harness, turn, name, args);
  }
  return fmt::format("error: unknown meta-tool `{}`.", name);
}

bool approve_acquisition(const Harness& harness, const profile::AgentProfile& profile,
                         std::string_view need, const events::EventSink& sink) {
  const auto& gate = harness.settings().approvals;
  // With no gate there is nobody to ask, so the acquisition is refused.
  if (!gate) return false;
  Value input = Value::object();
  input["need"] = need;
  // Trimming and lowering let " PDF Tools " and "pdf tools" share one grant class, ending in ":pdf
  // tools". This and the preview read `input`, so both must come before it is moved into the
  // request.
  auto grant_class = profile.approval_class("acquire_capability", input) + ":" +
                     vok_core::text::to_lower(vok_core::text::trim_white_space(need));
  approval::ApprovalRequest request;
  request.action = "acquire_capability";
  request.summary = "acquire a new capability";
  request.risk = vok_core::action::RiskTier::Mutate;
  request.preview = approval::preview_call("acquire_capability", input);
  request.input = std::move(input);
  request.grant_class = grant_class;
  request.ask_each_time = true;
  // Announced before the gate is asked, so the sink can show the request while the check is
  // pending.
  emit(sink, Event::ApprovalRequested{.request = request});
  auto decided = harness.cancellable(
      [&](const vok_os::sync::CancelToken& stop) { return gate->check(request, stop); });
  // Empty on the outside means the turn was stopped, empty on the inside that the gate gave no
  // decision. Both refuse, and neither sends an ApprovalResolved event.
  if (!decided || !*decided) return false;
  const auto decision = **decided;
  emit(sink, Event::ApprovalResolved{
                 .action = "acquire_capability", .grant_class = grant_class, .decision = decision});
  // Every decision other than Deny approves, so a value added to the enum would approve unless it
  // is handled here.
  return decision != approval::ApprovalDecision::Deny;
}

std::vector<std::string> matching_lines(const vok_store::Store& store, std::string_view artifact,
                                        std::string_view query) {
  std::vector<std::string> words;
  for (auto word : vok_core::text::split_alphanumeric(query)) {
    // Comparing with the two-character prefix counts characters, not bytes: "né" has three bytes
    // but is skipped.
    if (vok_core::text::first_chars(word, 2).size() < word.size()) {  // 3 characters or more
      words.push_back(vok_core::text::to_lower(word));
    }
  }
  // Returning here spares the blob read when no word is long enough to search for.
  if (words.empty()) return {};
  auto bytes = store.blobs().read_bounded(artifact, kMatchingBytes);
  // A failed read, an oversized blob and invalid UTF-8 all give no lines instead of an error, so
  // `search_evidence` still lists the hit. A blob of exactly the limit is scanned.
  if (!bytes || bytes->size() > kMatchingBytes || !vok_core::text::valid_utf8(*bytes)) return {};

  struct Scored {
    std::size_t score;
    std::size_t position;
    // Points into `bytes`, so the chosen lines must be copied into strings before the function
    // returns.
    std::string_view line;
  };
  std::vector<Scored> scored;
  std::string_view text = *bytes;
  std::size_t position = 0;
  // In "ab\ncd" the lines start at 0 and 3, and the second ends at 5, the size, which stops the
  // loop. `<=` also admits an empty last line, which scores 0 and is dropped.
  while (position <= text.size()) {
    auto end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(position, end - position);
    auto lower = vok_core::text::to_lower(line);
    std::size_t score = 0;
    // A word adds 1 however often the line has it: for "disk full error", the line "Disk full:
    // disk 3" scores 2. A word repeated in the query counts each time.
    for (const auto& w : words) score += lower.find(w) != std::string::npos ? 1 : 0;
    if (score > 0) scored.push_back({score, position, line});
    if (end == text.size()) break;
    position = end + 1;
  }
  // A stable sort leaves equal scores in file order: lines scoring 1, 2, 2 yield the second, then
  // the third.
  std::ranges::stable_sort(scored,
                           [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < scored.size() && i < 2; ++i) {
    auto line = vok_core::text::trim_white_space(scored[i].line);
    auto cut = vok_core::text::first_chars(line, kMatchingLineChars);
    // A trimmed line of 200 characters is shown whole; one of 201 is cut to 200 and gets the
    // ellipsis.
    lines.push_back(cut.size() < line.size() ? std::string(cut) + "\u2026" : std::string(line));
  }
  return lines;
}

}  // namespace vok_runtime::harness
