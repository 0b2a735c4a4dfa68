// The opening message of a turn: its sections, their builders, the actions loaded before the
// first step, the message pinned in the working set and its refresh before each step.
#include "vok_runtime/harness/opening.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/project.hpp"
#include "vok_core/research.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/provider.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/tool_set.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {

namespace {

using vok_core::action::ExecutionMode;
using vok_core::action::RiskTier;

// Newest first; records of one instant keep their order.
template <class Record>
void newest_first(std::vector<Record>& records) {
  // The strict comparison keeps equal times equivalent, as stable_sort requires. Seconds decide
  // first and nanos only break ties, so (10, 5) comes before (10, 2), and both before (9, 999).
  std::ranges::stable_sort(records, [](const Record& a, const Record& b) {
    const auto& x = a.created_at;
    const auto& y = b.created_at;
    return std::pair(x.unix_seconds, x.nanos) > std::pair(y.unix_seconds, y.nanos);
  });
}

// The blank line at the end sets the next heading apart, so a caller passes text without its own
// trailing newline.
void section(std::string& out, std::string_view heading, std::string_view text) {
  out += heading;
  out += '\n';
  out += text;
  out += "\n\n";
}

// Absent and empty differ here: an optional that holds "" still prints its heading. A builder that
// wants no section must return nullopt.
void optional_section(std::string& out, std::string_view heading,
                      const std::optional<std::string>& text) {
  if (text) section(out, heading, *text);
}

}  // namespace

// ---- the message ----

std::string FirstTurn::render() const {
  std::string out;
  if (!project.empty()) section(out, "== PROJECT ==", project);
  section(out, "== THIS SESSION ==", session);
  optional_section(out, "== WORKSPACE CONTEXT ==", workspace);
  optional_section(out, "== EARLIER IN THIS CONVERSATION ==", conversation);
  optional_section(out, "== RULES ==", rules);
  // Memory goes in exactly as recalled, without a heading or a closing blank line from here, so
  // the recalled text has to carry both.
  if (memory) out += *memory;
  optional_section(out, "== SKILLS ==", skills);
  optional_section(out, "== CAN BE ADDED ==", can_add);
  optional_section(out, "== READY TO CALL ==", ready);
  // The task stands last and gets no trailing newline, so the message ends with the task's own
  // words.
  out += "== TASK ==\n";
  out += task;
  return out;
}

// ---- the sections ----

std::string goal_query(const Harness& harness, std::string_view input) {
  // With a goal set, the query joins both texts: goal "port the parser" and input "go on" give
  // "port the parser\ngo on". A short follow-up therefore still searches on the goal's words.
  const auto& goal = harness.settings().goal;
  if (!goal) return std::string(input);
  return fmt::format("{}\n{}", goal->text(), input);
}

std::string task_text(const Harness& harness, std::string_view input, std::uint32_t budget) {
  std::string text;
  if (const auto& goal = harness.settings().goal) {
    // Half the budget, held between 1000 and 4000: a budget of 1500 gives 1000, 6000 gives 3000
    // and 20000 gives 4000. When a goal is set, its rendering replaces the input as the task.
    const std::size_t limit = std::clamp<std::size_t>(budget / 2, 1000, 4000);
    text = goal->render(limit);
  } else {
    text = std::string(input);
  }
  // In plan mode the prefix goes before the goal or input, so the limit on changes is read before
  // the work itself.
  if (may_change_state(harness)) return text;
  return fmt::format("{}\n\n{}", kPlanOnlyPrefix, text);
}

std::optional<std::string> rules_text(const Harness& harness) {
  const auto& rules = harness.settings().rules;
  // Rules with empty text count as no rules, which keeps render() from printing a bare heading.
  if (!rules || rules->text.empty()) return std::nullopt;
  return rules->text;
}

Result<std::string> project_block(const Harness& /*harness*/, const engine::Engine& engine,
                                  const vok_core::ProjectId& project) {
  const auto& store = *engine.store();
  auto found = VOK_TRY(store.projects().get(project.str()));
  // An unknown project is an error here and ends open_turn, while build_workspace_context accepts
  // one and merely leaves the label unset.
  if (!found) return std::unexpected(AgentError(AgentError::ProjectNotFound{project.str()}));
  auto artifacts = VOK_TRY(store.projects().list_artifacts(project.str()));
  newest_first(artifacts);

  std::string out = fmt::format("Project: {} \u2014 {}\n", found->name, found->target);
  if (artifacts.empty()) {
    out += kNoArtifacts;
  } else {
    out += kArtifactsHeading;
    out += '\n';
    // The list is already newest first, so the cut drops the oldest. If the cap were 20, 25
    // artifacts would print 20 lines and then "+5 more".
    const std::size_t shown = std::min(artifacts.size(), kProjectArtifacts);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& a = artifacts[i];
      fmt::format_to(std::back_inserter(out), "  - art:{} {} ({})\n", a.id.short_form(), a.name,
                     a.kind.as_tag());
    }
    if (artifacts.size() > shown) {
      fmt::format_to(std::back_inserter(out),
                     "  (+{} more; search_evidence finds them by content or name)\n",
                     artifacts.size() - shown);
    }
  }
  // Trimming only shortens the end, so the trimmed size is enough to cut the string in place. It
  // removes the last list newline, since section() adds its own spacing.
  out.resize(vok_core::text::trim_end_white_space(out).size());
  return out;
}

Result<vok_core::WorkspaceContext> build_workspace_context(const Harness& harness,
                                                           const engine::Engine& engine,
                                                           const vok_core::ProjectId& project) {
  const auto& store = *engine.store();
  auto found = VOK_TRY(store.projects().get(project.str()));

  vok_core::WorkspaceContext context;
  if (found) {
    context.project_label = found->target.empty()
                                ? found->name
                                : fmt::format("{} \u2014 {}", found->name, found->target);
  }
  // The focus has to be in place before active_artifact() is asked, because an artifact on the
  // focused surface is copied into the context just below.
  context = std::move(context).with_focus(harness.settings().focus);
  if (context.focus && context.focus->surface && context.focus->surface->artifact) {
    context.artifact_id = context.focus->surface->artifact;
  }
  const vok_core::ArtifactId* active = context.active_artifact();
  // Without an active artifact there is nothing to relate evidence to, so the context returns with
  // its label and focus but no evidence lines, and the store is not searched further.
  if (!active) return context;
  const vok_core::ArtifactId artifact = *active;

  // Names the person selected, to find cards that mention them.
  std::vector<std::string> names;
  if (context.focus && context.focus->selection) {
    for (const auto& [key, value] : context.focus->selection->named()) {
      const auto trimmed = vok_core::text::trim_white_space(value);
      // One-byte names are dropped because the match below is by substring, and a single letter
      // would hit almost every identifier. Lowercasing here pairs with the lowercased identifiers
      // there.
      if (trimmed.size() >= 2) names.push_back(vok_core::text::ascii_lower(trimmed));
    }
  }

  // The calls that produced or consumed the artifact.
  std::set<std::string, std::less<>> related;
  const auto calls = VOK_TRY(store.invocations().list(project.str()));
  for (const auto& call : calls) {
    if (std::ranges::find(call.produced, artifact) != call.produced.end() ||
        std::ranges::find(call.consumed, artifact) != call.consumed.end()) {
      related.insert(call.id.str());
    }
  }

  auto cards = VOK_TRY(store.research().list_cards(project.str()));
  newest_first(cards);
  std::set<std::string, std::less<>> chosen;
  for (const auto& card : cards) {
    // The cards are newest first, so stopping at the cap keeps the most recent evidence.
    if (context.evidence_lines.size() >= kEvidenceLines) break;
    // A card qualifies in two ways: its call touched the artifact, or one of its identifiers
    // contains a selected name, as "ParseHeader" contains "parse". The names are tried only when
    // the first test fails.
    bool wanted = related.contains(card.invocation.str());
    for (std::size_t i = 0; !wanted && i < card.identifiers.size(); ++i) {
      const auto identifier = vok_core::text::ascii_lower(card.identifiers[i]);
      wanted = std::ranges::any_of(names, [&](const std::string& name) {
        return identifier.find(name) != std::string::npos;
      });
    }
    // Each invocation gives at most one line, its newest wanted card. The insert runs only for
    // wanted cards, so an unwanted newer card does not use up the place of its invocation.
    if (!wanted || !chosen.insert(card.invocation.str()).second) continue;
    context.evidence_lines.push_back(card.reference_line());
  }
  return context;
}

bool may_change_state(const Harness& harness) {
  return harness.settings().mode != ExecutionMode::Plan;
}

// Outside plan mode everything may be offered. In plan mode an action of the Mutate tier is held
// back unless its descriptor sets stays_in_plan.
bool may_offer(const Harness& harness, const vok_core::ActionDescriptor& descriptor) {
  return may_change_state(harness) || descriptor.risk != RiskTier::Mutate ||
         descriptor.stays_in_plan;
}

bool action_available(const Harness& harness, const vok_tools::Registry& registry,
                      std::string_view action) {
  auto descriptor = registry.descriptor(action);
  return descriptor && may_offer(harness, *descriptor);
}

// This checks registration only and ignores the mode; starting_actions applies the mode filter to
// the result.
std::vector<std::string> core_loaded(const vok_tools::Registry& registry,
                                     const profile::AgentProfile& profile) {
  std::vector<std::string> out;
  for (const auto& name : profile.core_actions) {
    if (registry.descriptor(name)) load_name(out, name);
  }
  return out;
}

std::optional<std::string> ready_block(const Harness& harness, const vok_tools::Registry& registry,
                                       std::span<const std::string> names) {
  // The setting can turn the list off even when actions are loaded. Nullopt drops the whole
  // section from the message.
  if (names.empty() || !harness.settings().ready_list) return std::nullopt;
  std::string out(kReadyHeading);
  for (const auto& name : names) {
    if (auto d = registry.descriptor(name)) {
      fmt::format_to(std::back_inserter(out), "\n- {}: {}", name, d->summary);
    }
  }
  return out;
}

std::string session_line(const vok_tools::Registry& registry, bool reads_pictures,
                         const Harness& harness) {
  bool terminal = false;
  bool pages = false;
  bool computer = false;
  for (const auto& adapter : registry.adapters()) {
    const vok_tools::ActionList list = adapter->action_list();  // read in place
    if (!list) continue;
    for (const auto& d : *list) {
      // The line reports what the current mode permits, not what is installed: if process.start
      // mutates and does not stay in plan, plan mode reads "terminal: no".
      if (!may_offer(harness, d)) continue;
      terminal = terminal || d.name == "process.start";
      pages = pages || d.name == "browser.open";
      computer = computer || d.name.starts_with("computer.");
    }
  }
  const auto yes = [](bool b) { return b ? "yes" : "no"; };
  return fmt::format("terminal: {}. local pages: {}. pictures: {}. Computer: {}.", yes(terminal),
                     yes(pages), yes(reads_pictures), computer ? "on" : "off");
}

vok_model::Message task_message(const Harness& harness, std::string text) {
  if (harness.settings().pictures.empty()) return vok_model::Message::user(std::move(text));
  // The router's strong model decides whether pictures are attached. If it cannot read them, the
  // text gains a notice instead, so the model still learns that pictures existed.
  if (harness.router().strong()->reads_pictures()) {
    return vok_model::Message::user(std::move(text)).with_pictures(harness.settings().pictures);
  }
  text += kPictureNotSent;
  return vok_model::Message::user(std::move(text));
}

// ---- the opening ----

StartingActions starting_actions(const Harness& harness, const vok_tools::Registry& registry,
                                 const profile::AgentProfile& profile, std::string_view query) {
  StartingActions out;
  for (auto& name : core_loaded(registry, profile)) {
    // Core actions come first and pass the mode filter, so a plan-only turn does not start with an
    // action it may not use.
    if (action_available(harness, registry, name)) out.loaded.push_back(std::move(name));
  }
  if (const std::uint64_t preload = harness.settings().preload; preload > 0) {
    // The setting is 64 bits wide. Capping it before the cast keeps a huge value from wrapping to
    // a small limit where size_t is narrower.
    const auto limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(preload, std::numeric_limits<std::size_t>::max()));
    const auto widened = harness.settings().with_focus(std::string(query));
    std::vector<std::string> matched;
    for (auto& name : catalog::matching_actions(registry, widened, limit)) {
      if (!action_available(harness, registry, name)) continue;
      // A match that is already loaded or already taken is skipped and not replaced, so fewer
      // actions than the limit may be added.
      if (std::ranges::find(out.loaded, name) != out.loaded.end()) continue;
      if (std::ranges::find(matched, name) != matched.end()) continue;
      matched.push_back(std::move(name));
    }
    // When the model caches the system prompt whole, the matches go to the deferred list. The
    // loaded list then holds only core actions and does not vary with the query.
    if (harness.router().strong()->caches_system_prompt_whole()) {
      out.deferred = std::move(matched);
    } else {
      std::ranges::move(matched, std::back_inserter(out.loaded));
    }
  }
  return out;
}

Result<Opening> open_turn(const Harness& harness, const engine::Engine& engine,
                          const profile::AgentProfile& profile, const vok_core::ProjectId& project,
                          std::string_view input, std::uint32_t budget,
                          const MemoryRecall& recall) {
  const auto& registry = engine.registry();
  const bool reads_pictures = harness.router().strong()->reads_pictures();
  // The same query selects the starting actions and recalls memory, so both follow the goal and
  // the input together.
  const auto query = goal_query(harness, input);

  auto workspace = VOK_TRY(build_workspace_context(harness, engine, project));
  auto actions = starting_actions(harness, registry, profile, query);

  FirstTurn first;
  first.project = VOK_TRY(project_block(harness, engine, project));
  first.session = session_line(registry, reads_pictures, harness);
  // An empty recall function means no memory section. A recall that fails ends the opening with
  // its error.
  if (recall) first.memory = VOK_TRY(recall(query, budget));
  first.workspace = workspace.digest(kEvidenceShown);
  first.conversation = harness.settings().conversation;
  first.rules = rules_text(harness);
  first.skills = harness.settings().skills;
  if (may_change_state(harness)) first.can_add = can_add(profile);
  // The ready list names loaded and deferred actions alike, loaded first. It works on a copy
  // because actions itself is moved into the result later.
  std::vector<std::string> ready_names = actions.loaded;
  ready_names.insert(ready_names.end(), actions.deferred.begin(), actions.deferred.end());
  first.ready = ready_block(harness, registry, ready_names);
  first.task = task_text(harness, input, budget);

  auto rendered = first.render();
  budget::WorkingSet working(budget);
  // The pinned message gets a copy of the rendered text, since the original is returned in the
  // Opening.
  working.pin(task_message(harness, rendered));
  return Opening{.workspace = std::move(workspace),
                 .actions = std::move(actions),
                 .first = std::move(first),
                 .rendered = std::move(rendered),
                 .working = std::move(working)};
}

Result<std::string> refresh_opening(const Harness& harness, FirstTurn& first,
                                    budget::WorkingSet& working, std::string_view query,
                                    std::uint32_t budget, const MemoryRecall& recall) {
  // Recall fills a local first, so if it fails, both the stored sections and the pinned message
  // stay as they were.
  std::optional<std::string> memory;
  if (recall) memory = VOK_TRY(recall(query, budget));
  // Only memory is replaced; the other sections keep what open_turn built. Without a recall
  // function this clears any earlier memory.
  first.memory = std::move(memory);
  auto rendered = first.render();
  working.pin(task_message(harness, rendered));
  return rendered;
}

}  // namespace vok_runtime::harness
