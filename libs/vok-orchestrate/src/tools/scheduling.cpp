// The scheduling actions of the "agents" tool and their read side (see scheduling.hpp).
#include "vok_orchestrate/tools/scheduling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_core/time/zone.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/core/shaping.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/scheduling/calendar.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_orchestrate::tools {

namespace {

using vok_core::action::ActionDescriptor;
using vok_core::action::RiskTier;
using vok_core::json::Value;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using Schedule = schedule::ScheduleRecord;

// Carries out the agents.schedule and agents.unschedule actions and builds the descriptions a turn
// sees for them. schedule_offer decides from the agent's tool patterns and the chat's mode whether
// a turn gets them; summaries and actions make the descriptors, and run checks a call and passes
// it to the scheduling functions. Whether `agent` is set splits the paths: without it the caller
// sees all schedules, with it the caller is held to schedules that answer to it or belong to
// agents it made. Several refusals append the text of scheduled(), so the caller can pick a valid
// id.
constexpr std::string_view kSchedulingTarget = "vok_orchestrate::orchestrator";
constexpr std::size_t kListedSchedules = 10;
constexpr std::size_t kAgentSchedules = 10;
// One hour in milliseconds: 60 × 60 × 1000. It applies to rules set by an agent.
constexpr std::int64_t kAgentRuleGapMs = 3'600'000;

std::string trim(std::string_view s) {
  return std::string(vok_core::text::trim_white_space(s));
}

// An absent key and a value of another type look the same to the caller. An empty string is
// returned as it is, so callers that treat blank as missing must trim and test it.
std::optional<std::string> text_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Just a JSON true counts; the text "true" or the number 1 reads as false.
bool true_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return false;
  auto it = input.find(std::string(key));
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// Keeps "not given" apart from false, which a change needs in order to leave a setting alone.
std::optional<bool> bool_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An unknown word comes back like an absent key, so it sets nothing and raises no error here.
std::optional<schedule::IfMissed> if_missed_of(const Value& input) {
  const auto text = text_member(input, "if_missed");
  if (!text) return std::nullopt;
  const std::string word = trim(*text);
  if (word == "once") return schedule::IfMissed::once;
  if (word == "skip") return schedule::IfMissed::skip;
  return std::nullopt;
}

Value typed(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  Value v = Value::object();
  v["type"] = std::string(type);
  if (description) v["description"] = std::string(*description);
  return v;
}

ActionDescriptor scheduling_action(std::string name, std::string summary, RiskTier risk,
                                   Value schema) {
  auto d = ActionDescriptor::create(std::move(name), std::move(summary), risk)
               .with_input_schema(std::move(schema));
  d.reuse = vok_core::action::Reuse::Volatile;
  d.ends_with_short_reply = true;
  return d;
}

// "Mon 2026-01-05" in `zone` at `now_ms`.
std::string today_in(const vok_core::time::Zone& zone, std::int64_t now_ms) {
  // The table starts with Sunday, and the remainder by 7 maps a Sunday numbered 7 to index 0.
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::int64_t local = zone.local_of(now_ms / 1000);
  // Rounds down for times before 1970, where plain division would round towards zero. For local =
  // -1 it gives (-1 - 86399) / 86400 = -1, the day before the epoch, instead of 0.
  const std::int64_t days = local >= 0 ? local / 86'400 : (local - 86'399) / 86'400;
  const vok_core::time::CivilDate date = vok_core::time::civil_from_days(days);
  return fmt::format("{} {}", kDays[vok_core::time::weekday(date) % 7],
                     vok_core::time::iso_date(date));
}

}  // namespace

std::string_view state_listing_word(schedule::ScheduleState state) {
  if (state == schedule::ScheduleState::asking) return "waiting for your answer";
  return schedule::state_word(state);
}

Value schedule_json(const Schedule& r, const schedule::Calendar& calendar) {
  Value v = Value::object();
  v["schedule"] = r.id;
  v["agent"] = r.agent;
  v["objective"] = r.task.objective;
  v["when"] = r.says;
  // `tz` and `next` are written as null when there is nothing to show, so the keys are there in
  // every reply.
  v["tz"] = r.when.tz ? Value(*r.when.tz) : Value();
  const auto label = r.next_label(calendar);
  v["next"] = label && !label->empty() ? Value(*label) : Value();
  v["paused"] = r.paused;
  return v;
}

// The reader's complaint about a rule key that is there with a value of the wrong type (a
// number for `date`, a text for `days` …), as the rule's own record reader words it: such a key
// is never read as absent, which would make another rule than the one asked for.
std::optional<std::string> when_type_error(const Value& input) {
  if (!input.is_object()) return std::nullopt;
  Value keys = Value::object();
  // Just the rule's keys are copied, so an unrelated field cannot make the reader fail. An
  // explicit null counts as absent. The record read here is used for its error alone; when_of
  // builds the rule itself.
  for (const char* key : {"every_minutes", "at", "days", "date", "cron", "tz", "once"})
    if (auto it = input.find(key); it != input.end() && !it->is_null()) keys[key] = *it;
  auto read = vok_core::json::from_value<schedule::When>(keys);
  if (!read) return read.error().message();
  return std::nullopt;
}

// Gives nothing unless every_minutes, at or cron is present, so a `date` or `days` alone makes no
// rule. Whether the parts fit together is not judged here; a new schedule's rule goes through
// normalized() afterwards.
std::optional<schedule::When> when_of(const Value& input, std::optional<std::string> zone) {
  if (!input.is_object()) return std::nullopt;
  schedule::When w;
  // Clamped before narrowing: 5,000,000,000 becomes 4,294,967,295, where a bare cast would wrap it
  // to 705,032,704.
  if (auto it = input.find("every_minutes"); it != input.end() && it->is_number_unsigned())
    w.every_minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        it->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  if (auto at = text_member(input, "at"); at && !trim(*at).empty()) w.at = trim(*at);
  if (auto it = input.find("days"); it != input.end() && it->is_array())
    for (const Value& d : *it)
      if (d.is_string()) w.days.push_back(d.get<std::string>());
  if (auto date = text_member(input, "date"); date && !trim(*date).empty()) w.date = trim(*date);
  if (auto cron = text_member(input, "cron"); cron && !trim(*cron).empty()) w.cron = trim(*cron);
  // A zone named in the input wins over the one passed in.
  if (auto tz = text_member(input, "tz"); tz && !trim(*tz).empty())
    w.tz = trim(*tz);
  else
    w.tz = std::move(zone);
  w.once = bool_member(input, "once").value_or(false);
  if (!w.every_minutes && !w.at && !w.cron) return std::nullopt;
  return w;
}

std::optional<std::string> Scheduling::zone() const {
  if (chat_zone) return chat_zone;
  return vok_core::schedule::system_zone(core->schedule_table().calendar());
}

// For callers that already hold a calendar, so that one reading serves the whole text.
std::optional<std::string> Scheduling::zone(const schedule::Calendar& calendar) const {
  if (chat_zone) return chat_zone;
  return vok_core::schedule::system_zone(calendar);
}

// An agent may name itself and nobody else; a chat may name any agent that is not terminated.
bool Scheduling::may_run_on(std::string_view name) const {
  if (agent && name != *agent) return false;
  const auto found = core->agents().agent(name);
  return found && found->state != record::AgentState::Terminated;
}

// Must apply the same rule as listing(), or an agent could be shown an id that find() then
// refuses.
bool Scheduling::sees(const Schedule& r) const {
  if (!agent) return true;
  // `reply` matters: run() sets it when an agent makes the schedule and leaves it false for one
  // made without an agent, so the latter stays hidden from the agent it runs on.
  if (r.agent == *agent && r.task.reply) return true;
  if (!r.own_agent) return false;
  const auto own = core->agents().agent(r.agent);
  return own && own->spec.parent == *agent;
}

core::ScheduleTable::Listing Scheduling::listing(std::size_t limit) const {
  // A chat sees every schedule.
  if (!agent) return core->schedule_table().first_in_control_order(limit, {});
  // An agent: the schedules set on itself that reply to it, and those whose own agents it
  // made, whose names are read once here rather than per schedule; only those agents'
  // schedules are looked at.
  std::vector<std::string> agents = core::made_by(core->agents().lines(), *agent);
  // Built before the caller's own name is added to the list. Otherwise the second test below would
  // let in a schedule on the caller itself that does not reply to it.
  const std::unordered_set<std::string> made(agents.begin(), agents.end());
  agents.push_back(*agent);
  // The table narrows by agent name and the predicate by schedule, since a made agent can also
  // carry schedules that are not its own-agent ones.
  return core->schedule_table().first_in_control_order_of(agents, limit, [&](const Schedule& r) {
    if (r.agent == *agent && r.task.reply) return true;
    return r.own_agent && made.contains(r.agent);
  });
}

std::vector<Schedule> Scheduling::visible() const {
  return listing(std::numeric_limits<std::size_t>::max()).first;
}

std::string Scheduling::scheduled() const {
  return scheduled(core->schedule_table().calendar());
}

std::string Scheduling::scheduled(const schedule::Calendar& calendar) const {
  // The text is kept by the table until the schedules change. Besides them it shows the
  // caller's view (an agent's own and those of the agents it made), the next runs' labels
  // (read to the minute, in the computer's zone) and the listed schedules' states, which
  // follow their last executions and are read again on every reading (a task's from the
  // core's table, an automation run's from the store).
  core::ScheduleTable& table = core->schedule_table();
  // The clock enters in whole minutes, so 120,000 ms and 179,999 ms both give 2 and share a text.
  // The separator character keeps neighbouring parts from running together.
  std::string key = fmt::format("{}\x1f{}\x1f{}", calendar.now_ms / 60'000,
                                calendar.local_zone().name().value_or(""), agent.value_or(""));
  // The agents made by the caller decide what it sees, and that list can change while the
  // schedules do not.
  if (agent)
    key += fmt::format("\x1f{}", fmt::join(core::made_by(core->agents().lines(), *agent), ","));
  const auto state_mark = [&](const Schedule& r) {
    return std::to_string(static_cast<int>(scheduling::schedule_state(*core, r)));
  };
  // The kept text is used again if each schedule it lists still exists in the same state; a single
  // difference leads to a rebuild.
  if (auto kept = table.kept(key)) {
    const bool same = std::ranges::all_of(kept->shown, [&](const auto& listed) {
      const auto now = table.get(listed.first);
      return now && state_mark(*now) == listed.second;
    });
    if (same) return std::move(kept->text);
  }
  // The change count is read before the listing. A schedule changed while the text is being built
  // then leaves it with the older count, not with one that claims the change is included.
  core::ScheduleTable::KeptText made{.made_at = table.changes(), .text = {}, .shown = {}};
  const core::ScheduleTable::Listing listed = listing(kListedSchedules);
  // The empty text is kept with no listed states, so the comparison above passes trivially the
  // next time.
  if (listed.count == 0) {
    made.text = "Nothing is scheduled.";
    table.keep(std::move(key), made);
    return made.text;
  }
  std::vector<std::string> items;
  for (const Schedule& r : listed.first) {
    std::string next;
    if (auto label = r.next_label(calendar); label && !label->empty()) next = ", next " + *label;
    const schedule::ScheduleState state = scheduling::schedule_state(*core, r);
    // The state's number is stored in the form state_mark produces, since the two are compared as
    // text.
    made.shown.emplace_back(r.id, std::to_string(static_cast<int>(state)));
    items.push_back(fmt::format("{} ({}, {}{}, {}): {}", r.id, r.agent, r.says, next,
                                state_listing_word(state), clip(r.task.objective, 60)));
  }
  // `count` covers all visible schedules, beyond the ones returned: with 13 of them, ten are
  // listed and the last item reads "and 3 more".
  if (listed.count > kListedSchedules)
    items.push_back(fmt::format("and {} more", listed.count - kListedSchedules));
  made.text = fmt::format("Scheduled: {}.", fmt::join(items, "; "));
  table.keep(std::move(key), made);
  return made.text;
}

// A schedule the caller may not see gets the same answer as an id that does not exist.
vok_tools::Result<void> Scheduling::find(std::string_view action, std::string_view id) const {
  if (const auto found = core->schedule_table().get(id); found && sees(*found)) return {};
  return std::unexpected(
      AdapterError::bad_input(action, fmt::format("no schedule {}. {}", id, scheduled())));
}

// Joins the first three words of at least three bytes: "Check the oil prices" gives check-the-oil.
// The name is merely free at this moment, so a caller that means to take it must hold the creation
// lock until the agent is made.
std::string Scheduling::name_for(std::string_view objective) const {
  std::vector<std::string> pieces;
  for (std::string_view run : vok_core::text::split_alphanumeric(objective)) {
    if (run.size() < 3) continue;
    pieces.push_back(vok_core::text::to_lower(run));
    if (pieces.size() == 3) break;
  }
  std::string base = fmt::format("{}", fmt::join(pieces, "-"));
  if (!base.empty()) {
    // The cut can fall just after a hyphen: temperature-measurement-report is cut to 24 characters
    // as "temperature-measurement-", and the loop removes the hyphen at the end.
    base = std::string(vok_core::text::first_chars(base, 24));
    while (!base.empty() && base.back() == '-') base.pop_back();
  }
  // Reached when the objective has no word long enough.
  if (base.empty()) base = "scheduled";
  std::string candidate = base;
  // Counts from 2, so a taken name is followed by scheduled-2, then scheduled-3.
  for (int n = 2; core->agents().agent(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

// Fills in just the texts asked for; actions() takes a missing text to mean that the action is not
// offered.
Scheduling::Summaries Scheduling::summaries(bool schedule, bool unschedule,
                                            const schedule::Calendar& calendar) const {
  Summaries out;
  if (schedule) {
    std::string addition;
    if (agent)
      addition = "; each run's answer arrives in this chat as your next message";
    else if (chat)
      addition = "; its result is posted in this chat";
    std::optional<vok_core::time::Zone> found;
    if (auto name = zone(calendar)) found = vok_core::time::Zone::locate(*name);
    // A zone name that cannot be located falls back to the calendar's local zone, so the date can
    // still be given.
    const vok_core::time::Zone z = found ? *found : calendar.local_zone();
    std::string label = "local time";
    if (auto name = z.name()) label = *name == "Etc/UTC" ? "UTC" : std::string(*name);
    out.schedule =
        "do work on its own at set times (every weekday at 09:00, the 1st of each month, every "
        "30 minutes) or once later (tomorrow at 9, in 2 hours). Each run is a new task" +
        addition + ". With `schedule`, change, resume or run now one of those listed under " +
        "agents.unschedule. " + fmt::format("Today: {} ({}).", today_in(z, calendar.now_ms), label);
  }
  // The current schedules are part of the description, so their ids are known before the first
  // call.
  if (unschedule)
    out.unschedule =
        "stop a scheduled task, or pause it to resume later. Runs already done keep their "
        "results. " +
        scheduled(calendar);
  return out;
}

std::vector<ActionDescriptor> Scheduling::actions(bool schedule, bool unschedule) const {
  return actions(summaries(schedule, unschedule, core->schedule_table().calendar()));
}

std::vector<ActionDescriptor> Scheduling::actions(Summaries texts) const {
  std::vector<ActionDescriptor> list;
  if (texts.schedule) {
    Value p = Value::object();
    p["schedule"] = typed("string", "id (s-…) of one to change; leave out for a new one");
    p["to"] = typed("string", "an agent; default: one of its own");
    p["objective"] = typed(
        "string",
        "what each run does, complete: it does not see this chat (files, places, what to leave)");
    p["context"] = typed("string");
    p["at"] = typed("string", "HH:MM");
    Value days = Value::object();
    days["type"] = "array";
    days["items"] = typed("string");
    days["description"] = "with at: mon..sun, weekdays, weekends";
    p["days"] = std::move(days);
    p["date"] = typed("string", "with at: YYYY-MM-DD, one run");
    p["every_minutes"] = typed("integer", "instead of at; 5 or more");
    p["cron"] = typed("string", "instead of at: minute hour day month weekday");
    p["tz"] = typed("string", "IANA zone, only if the person names another");
    p["once"] = typed("boolean");
    Value missed = Value::object();
    missed["type"] = "string";
    missed["enum"] = Value::array({"once", "skip"});
    missed["description"] = "a run missed while off: run once when back (default) or skip";
    p["if_missed"] = std::move(missed);
    p["overlap"] = typed("boolean", "run even while the last one is going");
    p["resume"] = typed("boolean");
    p["run_now"] = typed("boolean");
    // There is no `required` list because one schema serves both a new schedule and a change.
    // run() asks for an objective and a rule when no id is given.
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(p);
    // The risk tier follows `unattended`, while stopping or pausing below is Observe in either
    // case.
    list.push_back(scheduling_action("agents.schedule", std::move(*texts.schedule),
                                     unattended ? RiskTier::Observe : RiskTier::Mutate,
                                     std::move(schema)));
  }
  if (texts.unschedule) {
    Value p = Value::object();
    p["schedule"] = typed("string", "its id, s-…");
    p["pause"] = typed("boolean", "keep it, run nothing until resumed (default false: stop it)");
    Value schema = Value::object();
    schema["type"] = "object";
    schema["required"] = Value::array({"schedule"});
    schema["properties"] = std::move(p);
    list.push_back(scheduling_action("agents.unschedule", std::move(*texts.unschedule),
                                     RiskTier::Observe, std::move(schema)));
  }
  return list;
}

// One calendar is read at the start, so the checks on a new rule and the labels in the reply use
// the same present moment. An empty id means a new schedule, any other id a change.
vok_tools::Result<ActionOutput> Scheduling::run(std::string_view action, const Value& input) const {
  const schedule::Calendar calendar = core->schedule_table().calendar();
  const std::string id = trim(text_member(input, "schedule").value_or(""));
  const auto bad = [&](std::string detail) {
    return std::unexpected(AdapterError::bad_input(action, detail));
  };
  if (action == "agents.unschedule") {
    // Only an agent needs the visibility check. For other callers an unknown id is left to the
    // scheduling functions, whose error is passed on.
    if (agent) VOK_TRY(find(action, id));
    const bool pause = true_member(input, "pause");
    if (pause) {
      auto paused = scheduling::pause_schedule(*core, id);
      if (!paused) return bad(fmt::format("{}. {}", paused.error().message(), scheduled()));
      Value out = schedule_json(*paused, calendar);
      out["paused"] = true;
      return ActionOutput(std::move(out));
    }
    // An agent of its own goes with its schedule, unless another uses it or it is busy.
    auto removed = scheduling::stop_schedule(*core, id);
    if (!removed) return bad(fmt::format("{}. {}", removed.error().message(), scheduled()));
    Value out = schedule_json(*removed, calendar);
    out["stopped"] = true;
    return ActionOutput(std::move(out));
  }
  if (action != "agents.schedule")
    return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));

  // These two settings serve both paths; the change path further down adds the objective, context
  // and rule to the same record.
  scheduling::ScheduleChange change{.if_missed = if_missed_of(input),
                                    .overlap = bool_member(input, "overlap")};
  // Comes before the split into new and change, so a key of the wrong type is refused for both.
  if (auto wrong = when_type_error(input)) return bad(*wrong);
  if (id.empty()) {
    auto rule = when_of(input, zone());
    if (!rule) return bad("say when: at (HH:MM, with days or a date), every_minutes, or cron");
    const std::string objective = trim(text_member(input, "objective").value_or(""));
    if (objective.empty()) return bad("an objective is required");
    std::string to = trim(text_member(input, "to").value_or(""));
    if (!to.empty() && !may_run_on(to)) {
      if (agent)
        return bad(fmt::format(
            "you may schedule work for yourself (`{}`), or leave `to` out for an agent of its own",
            *agent));
      return bad(fmt::format("no agent named `{}`. {}", to, roster(core->agents().lines())));
    }
    if (agent) {
      // An agent's schedule sends its answers to the chat, so without one there is nowhere for
      // them to go.
      if (!chat) return bad("this turn has no chat");
      // A limit of 0 asks for the count without collecting any records.
      if (listing(0).count >= kAgentSchedules)
        return bad(
            fmt::format("{} keeps at most 10 schedules; stop one first. {}", *agent, scheduled()));
    }
    auto normal = rule->normalized(calendar);
    if (!normal) return bad(normal.error());
    // A rule with no run left, such as a date in the past, is refused here rather than stored.
    const auto first = normal->next_after(calendar.now_ms, calendar);
    if (!first)
      return bad(fmt::format("{} has passed; give a time still to come", normal->describe()));
    // Measures the gap between the next two runs. Every 30 minutes gives 1,800,000 ms and is
    // refused, exactly one hour passes, and a rule with a single run has no second one to compare.
    if (agent)
      if (const auto second = normal->next_after(*first, calendar);
          second && std::max<std::int64_t>(*second - *first, 0) < kAgentRuleGapMs)
        return bad("runs set from a chat are at most once an hour");
    // The checks above come before an agent is made, so a request they refuse leaves none behind.
    // The flag lets a later refusal undo the creation.
    bool made_agent = false;
    if (to.empty()) {
      // Made as every agent is, under the creation lock: the free name is chosen and taken in
      // one step, so an agent another caller makes meanwhile is never re-specified as this one.
      auto held = core->owners().creation_lock().lock(vok_os::sync::CancelToken::never());
      if (!held)
        return std::unexpected(AdapterError(AdapterError::Tool{"the creation was cancelled"}));
      to = name_for(objective);
      const std::string role = "does a scheduled task: " + clip(objective, 80);
      spec::AgentSpec spec = spec::AgentSpec(to).with_role(role);
      // The plain spec made above stays in use when there is no calling agent or its record is not
      // found.
      if (agent)
        if (const auto caller = core->agents().agent(*agent))
          spec = caller->spec.colleague(to, role, "", "");
      auto spawned = core->agents().spawn_record(std::move(spec), std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
      if (!spawned)
        return std::unexpected(AdapterError(AdapterError::Tool{spawned.error().message()}));
      made_agent = true;
    }
    spec::TaskSpec task(objective);
    task.context = trim(text_member(input, "context").value_or(""));
    // The result is reported to the chat in either case; `reply` is added just for an agent, which
    // gets the answer as its next message.
    if (chat) {
      task.report_to = chat;
      task.reply = agent.has_value();
    }
    auto made = scheduling::schedule_with(*core, to, std::move(task), *normal, change);
    if (!made) {
      // Ends the agent made for this schedule alone, so a refusal does not leave it idle. A
      // failure to end it is logged, and the caller still gets the reason for the refusal.
      if (made_agent)
        if (auto ended = core->agents().terminate(to); !ended)
          vok_os::log::warn(kSchedulingTarget,
                            "could not end the agent made for a refused schedule",
                            {{"agent", to}, {"error", ended.error().message()}});
      return bad(made.error().message());
    }
    Schedule stored = *made;
    // The marking needs the id of a stored schedule, so it comes second. If it fails, the schedule
    // stands and the reply shows the record as first made.
    if (made_agent)
      if (auto owned = scheduling::mark_own_agent(*core, stored.id)) stored = *owned;
    return ActionOutput(schedule_json(stored, calendar));
  }

  // A change of a schedule the caller sees.
  if (agent) VOK_TRY(find(action, id));
  // A blank objective counts as not given, so a change cannot empty it.
  if (auto objective = text_member(input, "objective"); objective && !trim(*objective).empty())
    change.objective = trim(*objective);
  // Unlike the objective, an empty context is passed on as a value, not treated as missing.
  change.context = text_member(input, "context");
  // No fallback zone is passed, so a new rule without `tz` reaches the change with none instead of
  // silently taking the chat's. Without any of the main rule keys, `when` stays unset.
  change.when = when_of(input, std::nullopt);
  auto changed = scheduling::change_schedule(*core, id, change);
  if (!changed) return bad(fmt::format("{}. {}", changed.error().message(), scheduled()));
  Schedule latest = *changed;
  // Asking to resume a schedule that is not paused is no error. The change is already made by now,
  // so a failure here or in run_now below does not take it back.
  if (true_member(input, "resume") && latest.paused) {
    auto resumed = scheduling::resume_schedule(*core, id);
    if (!resumed) return bad(resumed.error().message());
    latest = *resumed;
  }
  Value out = schedule_json(latest, calendar);
  if (true_member(input, "run_now")) {
    auto started = scheduling::run_schedule_now(*core, id);
    if (!started) return bad(started.error().message());
    out["run"] = *started;
    // Read again after the start, so that the state added below can take the new run into account.
    if (auto now = core->schedule_table().get(id)) latest = *now;
  }
  out["state"] = std::string(state_listing_word(scheduling::schedule_state(*core, latest)));
  return ActionOutput(std::move(out));
}

// No value means that the turn gets neither action.
std::optional<ScheduleOffer> schedule_offer(const core::Inner& core, const record::TaskRecord& task,
                                            const record::AgentRecord& agent) {
  const std::optional<std::string> chat = task.thread ? task.thread : agent.session;
  // The mode that stands when the task has no chat, or when no chat of exactly that id is found.
  vok_core::ExecutionMode mode = vok_core::ExecutionMode::Auto;
  if (chat) {
    auto opened = vok_runtime::session::open(*core.engine(), *chat);
    // A failed read offers nothing. Going on with the default would treat a chat of unknown mode
    // as unattended.
    if (!opened) {
      vok_os::log::warn(kSchedulingTarget, "could not read the chat's mode; no schedule tools",
                        {{"chat", *chat}, {"error", opened.error().message()}});
      return std::nullopt;
    }
    // The chat of exactly that id: the opening also resolves an id's prefix, and another chat
    // whose id begins with it is not this one.
    if (*opened && (*opened)->record.id.str() == *chat) mode = (*opened)->record.execution_mode;
  }
  // The agent's tool entries are patterns, so one entry may cover both actions.
  const auto matches = [&](std::string_view action) {
    return std::ranges::any_of(agent.spec.tools, [&](const std::string& pattern) {
      return vok_tools::action_matches(pattern, action);
    });
  };
  const ScheduleOffer offer{.schedule = matches("agents.schedule"),
                            .unschedule = matches("agents.unschedule"),
                            .unattended = mode == vok_core::ExecutionMode::Auto};
  // Plan mode gets no scheduling at all, whatever the agent's patterns allow.
  if ((!offer.schedule && !offer.unschedule) || mode == vok_core::ExecutionMode::Plan)
    return std::nullopt;
  return offer;
}

}  // namespace vok_orchestrate::tools
