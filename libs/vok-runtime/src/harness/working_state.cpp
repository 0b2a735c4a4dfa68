// The working state as the model changes it (one `record_state` update at a time) and as
// it reads it (the working-state message), plus the note-kind and action-name readers of
// the meta-tools.
#include "vok_runtime/harness/working_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_runtime::harness {

namespace {

namespace research = vok_core::research;
using vok_core::json::Value;

// The member `key` when it is a JSON text.
const std::string* text_member(const Value& input, const char* key) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  // The pointer reaches into `input` and copies nothing, so it holds only while that value lives
  // unchanged. A null result means a missing key, a member of another type or an input that is not
  // an object, and callers treat these alike; an empty text still gives a non-null pointer.
  return it->get_ptr<const std::string*>();
}

// The text elements of the array `cites`, in order; anything else reads as no cites.
std::vector<std::string> cites_of(const Value& input) {
  std::vector<std::string> cites;
  if (!input.is_object()) return cites;
  const auto it = input.find("cites");
  if (it == input.end() || !it->is_array()) return cites;
  for (const Value& element : *it) {
    // Elements that are not text are dropped one by one, so ["a", 3, "b"] reads as a and b instead
    // of failing the whole update.
    if (element.is_string()) cites.push_back(element.get<std::string>());
  }
  return cites;
}

// These two limits bound what `state_message_with` adds to the message: how many late inputs it
// quotes, and where each quoted one is cut.
constexpr std::size_t kLateShown = 5;
constexpr std::size_t kLateChars = 300;

}  // namespace

// Never fails: a missing or mistyped member leaves the default of `StateUpdate` in place, so a
// caller that needs a kind or a text must check for it.
StateUpdate read_state_update(const Value& input) {
  StateUpdate update;
  if (const std::string* kind = text_member(input, "kind")) update.kind = *kind;
  if (const std::string* text = text_member(input, "text")) update.text = *text;
  return update;
}

// Exactly one branch runs per call, chosen by an exact match on `kind`. Most branches write twice,
// to a plain list in the state and to the graph, so a change to one usually needs the matching
// change in the other. `text` is stored as given: it is neither trimmed nor tested for being empty
// here.
void apply_state_update(research::ResearchState& state, std::string_view kind,
                        std::string_view text, const Value& input) {
  using research::NodeKind;
  const std::vector<std::string> cites = cites_of(input);
  auto& graph = state.graph;
  if (kind == "finding") {
    // Without a claim type the finding counts as an inference, so the model has to ask for any
    // other type by name.
    const std::string* type = text_member(input, "claim_type");
    state.findings.push_back(
        research::Claim{.text = std::string(text),
                        .claim_type = type ? research::claim_type_from_str_lenient(*type)
                                           : research::ClaimType::Inference,
                        .cites = cites});
    // `add_node` returns the id that `link` needs, so the node comes before its links. Each cite
    // becomes an evidence node pointing at the finding; with two cites the finding gets two
    // Supports links.
    const std::string finding = graph.add_node(NodeKind::Finding, text);
    for (const std::string& cite : cites) {
      const std::string evidence = graph.add_node(NodeKind::Evidence, cite);
      graph.link(evidence, finding, research::Relation::Supports);
    }
  } else if (kind == "hypothesis") {
    state.hypotheses.push_back(research::Claim{
        .text = std::string(text), .claim_type = research::ClaimType::Hypothesis, .cites = {}});
    graph.add_node(NodeKind::Hypothesis, text);
  } else if (kind == "reject") {
    state.rejected.emplace_back(text);
    std::erase_if(state.hypotheses,
                  [&](const research::Claim& claim) { return claim.text == text; });
    // The hypothesis node stays in the graph and is marked by a Contradicts link, whereas the list
    // entry above is erased. Only the first node whose label matches, ignoring ASCII case, is
    // linked; when none matches, the rejection is still kept in `rejected`.
    const auto node = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const auto& n) {
      return n.kind == NodeKind::Hypothesis &&
             vok_core::text::equals_ignore_ascii_case(n.label, text);
    });
    if (node != graph.nodes.end()) {
      const std::string id = node->id;  // `link` may append to the nodes
      graph.link("rejected", id, research::Relation::Contradicts);
    }
  } else if (kind == "question") {
    state.questions.emplace_back(text);
    graph.add_node(NodeKind::Question, text);
  } else if (kind == "next_action") {
    state.next_actions.emplace_back(text);
    graph.add_node(NodeKind::Experiment, text);
  } else if (kind == "interesting") {
    // Here `claim_type` is read as a free label and is not parsed into a `ClaimType`. This kind
    // goes to the list only and adds no graph node.
    const std::string* item_kind = text_member(input, "claim_type");
    state.interesting.push_back(research::Interesting{
        .kind = item_kind ? *item_kind : "item", .value = std::string(text), .why = {}});
  } else if (kind == "experiment") {
    const std::string experiment = graph.add_node(NodeKind::Experiment, text);
    // `tests` goes to `link` as the model wrote it, with no `add_node` call before it. An empty
    // text counts as no target, so no link is made.
    if (const std::string* tests = text_member(input, "tests"); tests && !tests->empty()) {
      graph.link(experiment, *tests, research::Relation::TestedBy);
    }
    // The links run the other way than for a finding: from the experiment to the evidence it
    // derives from.
    for (const std::string& cite : cites) {
      const std::string evidence = graph.add_node(NodeKind::Evidence, cite);
      graph.link(experiment, evidence, research::Relation::DerivedFrom);
    }
  } else if (kind == "link") {
    // Each end has its own fallback. An update with text "A", to "B" and no from or rel links A to
    // B as Unresolved; an unrecognised rel ends the same way. A from that is present but empty is
    // used as it is and does not fall back to the text.
    const std::string* from = text_member(input, "from");
    const std::string* to = text_member(input, "to");
    const std::string* rel = text_member(input, "rel");
    const auto relation = rel ? research::relation_from_str_lenient(*rel) : std::nullopt;
    graph.link(from ? std::string_view(*from) : text, to ? std::string_view(*to) : "",
               relation.value_or(research::Relation::Unresolved));
  } else {
    // An unknown kind keeps its text as an open question, so a misspelt kind does not lose what
    // the model wrote. Unlike "question", it adds no graph node.
    state.questions.emplace_back(text);
  }
  state.touch();
}

vok_model::Message state_message(std::string_view digest) {
  return vok_model::Message::user(fmt::format("== WORKING STATE ==\n{}", digest));
}

vok_model::Message state_message_with(std::string_view digest,
                                      std::span<const std::string> late_inputs) {
  vok_model::Message message = state_message(digest);
  if (late_inputs.empty()) return message;
  std::string& out = message.content;
  out += "\nThe person also said while you worked (newest last):";
  std::size_t first = 0;
  // Only the newest inputs are quoted, and the older ones are just counted. With 7 inputs `first`
  // is 2: the line says "(+2 earlier)" and the loop prints indexes 2 to 6.
  if (late_inputs.size() > kLateShown) {
    first = late_inputs.size() - kLateShown;
    out += fmt::format("\n  (+{} earlier)", first);
  }
  for (std::size_t i = first; i < late_inputs.size(); ++i) {
    // Joining the words with single spaces removes line breaks, so each input stays one list item
    // however it was typed.
    const auto words = vok_core::text::split_white_space(late_inputs[i]);
    const std::string flat = fmt::format("{}", fmt::join(words, " "));
    // `head` is a view into `flat`, so `flat` must outlive the append below.
    const std::string_view head = vok_core::text::first_chars(flat, kLateChars);
    out += "\n  - ";
    out += head;
    // Both sizes are in bytes, and `head` is a prefix of `flat`, so a smaller size means that text
    // was cut. An input that fits gets no ellipsis.
    if (head.size() < flat.size()) out += "\u2026";
  }
  return message;
}

vok_core::project::NoteKind note_kind_from_str(std::string_view text) {
  using vok_core::project::NoteKind;
  // Names match exactly, case included: "Fact" or "next step" is not found and falls through to
  // the plain note.
  static constexpr std::pair<std::string_view, NoteKind> kKinds[] = {
      {"hypothesis", NoteKind::Hypothesis},
      {"assumption", NoteKind::Assumption},
      {"fact", NoteKind::Fact},
      {"finding", NoteKind::Finding},
      {"contradiction", NoteKind::Contradiction},
      {"next_step", NoteKind::NextStep},
      {"question", NoteKind::Question},
  };
  for (const auto& [name, kind] : kKinds) {
    if (text == name) return kind;
  }
  return NoteKind::Note;
}

std::string normalize_action_name(std::string_view name) {
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  // A dot marks a name already in action form, such as "memory.suggest", which is returned with
  // only its outer white space removed. Unmangling is left for names without one.
  if (trimmed.find('.') != std::string_view::npos) return std::string(trimmed);
  return vok_model::unmangle_tool_name(trimmed);
}

}  // namespace vok_runtime::harness
