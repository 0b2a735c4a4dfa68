// The calendar tool "calendar": reads a time window of the person's primary Google calendar
// (`calendar.events`, observe) and adds one event (`calendar.create`, mutate: the approval
// gate asks first; invited people get Google's invitation mail). Requests go to
// "{base}/calendars/primary/events", the base being the connections' override for
// "google.calendar", else Google's "https://www.googleapis.com/calendar/v3".
//
// `calendar.events`: `from` and `to` (sent as written, for Google to judge; each defaults on
// its own: now, and now plus 7 days), `query` (sent as "q" when it is not blank). Single events
// in start order, at most 50, one page.
// Answer: {"from", "to", "events": [{"id", "title", "start", "end", "location",
// "attendees"}]}.
//
// `calendar.create`: `title` (one line, not empty), `start` and `end` (time_field),
// `time_zone`, `description`, `location`, `attendees`. Answer: {"created": true, "id", "link",
// "title", "start", "end", "attendees"}.
#pragma once

#include "vok_services/google/ctx.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_services::google {

class Calendar final : public vok_tools::Adapter {
 public:
  explicit Calendar(Ctx ctx) : ctx_(std::move(ctx)) {}

  std::string name() override { return "calendar"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  vok_tools::Result<vok_tools::Value> events(const vok_tools::Value& input,
                                             const vok_os::sync::CancelToken& cancel) const;
  vok_tools::Result<vok_tools::Value> create(const vok_tools::Value& input,
                                             const vok_os::sync::CancelToken& cancel) const;

 private:
  Ctx ctx_;
};

}  // namespace vok_services::google
