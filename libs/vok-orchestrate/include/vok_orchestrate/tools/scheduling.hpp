// The scheduling actions of the "agents" tool, `agents.schedule` (create a schedule, or change,
// resume or run now one the caller sees) and `agents.unschedule` (stop or pause one), with
// their read side: which schedules a caller sees, their listing, the JSON a model reads of a
// schedule, the name of an agent made for a schedule, and the rule read from the tool input.
//
// `Scheduling` is a short-lived view built for one listing or one call. With `agent` set the
// caller is that agent (a task turn): it may only set schedules on itself or on an agent made
// for the schedule, sees only those, keeps at most 10, and its rules run at most once an hour.
// Without it the caller is a chat, which sees and names every schedule.
//
// Every operation blocks on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_orchestrate::tools {

struct Scheduling {
  core::Handle core;
  std::optional<std::string> chat{};       // the chat each run's result goes to
  std::optional<std::string> chat_zone{};  // that chat's zone (chats only)
  std::optional<std::string> agent{};      // the calling agent (task turns only)
  bool unattended = false;                 // the turn's chat runs in "auto"

  std::optional<std::string> zone() const;
  std::optional<std::string> zone(const schedule::Calendar& calendar) const;
  bool may_run_on(std::string_view name) const;
  bool sees(const schedule::ScheduleRecord& schedule) const;
  // The schedules the caller sees, in control order: copies of the first `limit` and how many
  // it sees in all. A listing costs the schedules it copies, not the project's total.
  core::ScheduleTable::Listing listing(std::size_t limit) const;
  std::vector<schedule::ScheduleRecord> visible() const;
  // "Nothing is scheduled." or "Scheduled: {id} ({agent}, {says}, next {label}, {state}):
  // {objective}; …[; and {n} more]."
  std::string scheduled() const;
  std::string scheduled(const schedule::Calendar& calendar) const;
  vok_tools::Result<void> find(std::string_view action, std::string_view id) const;
  // A free agent name from the objective's first three words of three bytes or more.
  std::string name_for(std::string_view objective) const;

  // The descriptions of the two actions as far as each is offered: all that in them changes
  // with the project's schedules, the calendar and the caller (a tool keys its kept list on
  // them, and makes the descriptors only when they change).
  struct Summaries {
    std::optional<std::string> schedule;
    std::optional<std::string> unschedule;
    friend bool operator==(const Summaries&, const Summaries&) = default;
  };
  Summaries summaries(bool schedule, bool unschedule, const schedule::Calendar& calendar) const;
  // The descriptors of the two actions, `agents.schedule` first, as far as each is offered.
  std::vector<vok_core::action::ActionDescriptor> actions(bool schedule, bool unschedule) const;
  std::vector<vok_core::action::ActionDescriptor> actions(Summaries texts) const;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action,
                                                 const vok_core::json::Value& input) const;
};

// The word a schedule's state is listed with ("waiting for your answer" for asking).
std::string_view state_listing_word(schedule::ScheduleState state);

// The JSON a model reads of a schedule: schedule, agent, objective, when, tz, next, paused.
vok_core::json::Value schedule_json(const schedule::ScheduleRecord& schedule,
                                    const schedule::Calendar& calendar);

// The rule the tool input gives (every_minutes, at or cron, with days, date, tz, once), its
// zone `zone` unless the input names one; none without every_minutes, at or cron. Unchecked.
std::optional<schedule::When> when_of(const vok_core::json::Value& input,
                                      std::optional<std::string> zone);

// What a task turn of `agent` is offered: none, or whether each action is and whether its
// chat runs unattended. The chat is the task's thread, else the agent's session; "plan", or a
// chat whose mode cannot be read, gets nothing.
struct ScheduleOffer {
  bool schedule = false;
  bool unschedule = false;
  bool unattended = false;
};
std::optional<ScheduleOffer> schedule_offer(const core::Inner& core, const record::TaskRecord& task,
                                            const record::AgentRecord& agent);

}  // namespace vok_orchestrate::tools
