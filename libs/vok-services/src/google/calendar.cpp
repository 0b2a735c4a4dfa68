// The calendar tool (see calendar.hpp).
#include "vok_services/google/calendar.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_services/google/helpers.hpp"

namespace vok_services::google {

using vok_core::json::Value;
using vok_tools::AdapterError;

namespace {

// Turns an action's input into one Google Calendar request and reshapes the reply into a small
// JSON object. `run` picks `events` or `create` by name; each prepares its input first and only
// then calls `ctx_.send`, so input that fails a check sends nothing. Replies are read leniently: a
// missing field becomes null, an empty text or a placeholder, while a failed request is passed on
// as the error. The action descriptions are one list shared by all instances.
constexpr std::string_view kDefaultBase = "https://www.googleapis.com/calendar/v3";
constexpr std::int64_t kWeek = 7 * 24 * 3600;

// Missing, mistyped and empty all read as "", which suits required fields, where each of them is
// refused later.
std::string text_of(const Value& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike `text_of`, this keeps "not given" apart from "given but empty": an empty text is returned
// as a value and so does not trigger a default.
std::optional<std::string> optional_text(const Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a copy, with null for an absent key; `addresses` reads that null as no addresses and
// `when` reads it as "".
Value member(const Value& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? Value(nullptr) : *it;
}

Value described(std::string_view type, std::string_view description) {
  return Value{{"type", type}, {"description", description}};
}

std::shared_ptr<const std::vector<vok_tools::ActionDescriptor>> descriptors() {
  using vok_core::RiskTier;
  Value events_schema{{"type", "object"},
                      {"properties",
                       {{"from", described("string", "RFC 3339 time, e.g. 2026-10-05T00:00:00Z")},
                        {"to", described("string", "RFC 3339 time")},
                        {"query", described("string", "words to look for in events")}}}};
  auto events = vok_tools::ActionDescriptor::create(
                    "calendar.events",
                    "list events on the person's calendar between two times (default: the next 7 "
                    "days)",
                    RiskTier::Observe)
                    .with_input_schema(std::move(events_schema));
  // The same input can list other events later, and the default window moves with the clock.
  events.reuse = vok_core::Reuse::Volatile;
  Value properties = Value::object();
  properties["title"] = Value{{"type", "string"}};
  properties["start"] = described(
      "string",
      "RFC 3339 time with offset (2026-10-05T15:00:00-03:00), or a date (2026-10-05) for all day");
  properties["end"] = described("string", "same form as start");
  properties["time_zone"] =
      described("string", "IANA zone (America/Sao_Paulo) when start and end have no offset");
  properties["description"] = Value{{"type", "string"}};
  properties["location"] = Value{{"type", "string"}};
  properties["attendees"] = Value{{"type", "array"},
                                  {"items", {{"type", "string"}}},
                                  {"description", "email addresses to invite"}};
  Value create_schema = Value::object();
  create_schema["type"] = "object";
  // `create` does not rely on this list: it checks the three fields again itself.
  create_schema["required"] = Value::array({"title", "start", "end"});
  create_schema["properties"] = std::move(properties);
  auto create =
      vok_tools::ActionDescriptor::create(
          "calendar.create", "add an event to the person's calendar; invited people get an email",
          RiskTier::Mutate)
          .with_input_schema(std::move(create_schema));
  return std::make_shared<const std::vector<vok_tools::ActionDescriptor>>(
      std::vector<vok_tools::ActionDescriptor>{std::move(events), std::move(create)});
}

// Built once: the descriptions never change.
const std::shared_ptr<const std::vector<vok_tools::ActionDescriptor>>& shared_descriptors() {
  // The language runs this initialisation once even if several threads arrive together; later
  // calls only read the list.
  static const auto list = descriptors();
  return list;
}

}  // namespace

// Copies every descriptor, while `action_list` shares the pointer to the same list.
std::vector<vok_tools::ActionDescriptor> Calendar::actions() {
  return *shared_descriptors();
}

vok_tools::ActionList Calendar::action_list() {
  return shared_descriptors();
}

// The names tested here must match those in `descriptors`; a described action without a branch
// would end as an unknown action.
vok_tools::Result<vok_tools::ActionOutput> Calendar::run(std::string_view action, Value input,
                                                         const vok_tools::RunCtx&,
                                                         const vok_os::sync::CancelToken& cancel) {
  if (action == "calendar.events") return vok_tools::ActionOutput(VOK_TRY(events(input, cancel)));
  if (action == "calendar.create") return vok_tools::ActionOutput(VOK_TRY(create(input, cancel)));
  return std::unexpected(AdapterError::UnknownAction{std::string(action)});
}

vok_tools::Result<Value> Calendar::events(const Value& input,
                                          const vok_os::sync::CancelToken& cancel) const {
  // The clock is read once, so when both ends are left out the window is exactly 604800 seconds
  // long. The default end counts from now, even when `from` is given.
  const auto now = vok_core::time::DateTime::now();
  auto later = now;
  later.unix_seconds += kWeek;
  // A window given is sent as written, each text the one value of its parameter; Google
  // judges it. Each end left out has its own default.
  const std::string from = optional_text(input, "from").value_or(rfc3339(now));
  const std::string to = optional_text(input, "to").value_or(rfc3339(later));
  // "singleEvents" makes Google return each occurrence of a repeating event on its own, and
  // ordering by start time is accepted only with it. Events past the first 50 are not fetched.
  Query query{{"timeMin", from},
              {"timeMax", to},
              {"singleEvents", "true"},
              {"orderBy", "startTime"},
              {"maxResults", "50"}};
  // Trimming serves only the blank test; the query goes out with its spaces as given.
  if (auto q = optional_text(input, "query"); q && !vok_core::text::trim_white_space(*q).empty())
    query.emplace_back("q", *q);
  const Value reply = VOK_TRY(ctx_.send(
      Method::get, ctx_.base(kDefaultBase) + "/calendars/primary/events", query, nullptr, cancel));
  Value events = Value::array();
  // For a reply that is not an object, such as the null of an empty body, this is already the end,
  // so the answer is an empty list and not a failure.
  auto items = reply.is_object() ? reply.find("items") : reply.end();
  if (items != reply.end() && items->is_array())
    for (const auto& element : *items) {
      // Stands in for an element that is not an object, so the lookups below need no check of
      // their own. Such an element still counts as an event, with a null id, "(no title)" and
      // empty times. It is static because `item` is a reference and needs something that stays
      // alive.
      static const Value kNothing = Value::object();
      const Value& item = element.is_object() ? element : kNothing;
      Value attendees = Value::array();
      if (auto a = item.find("attendees"); a != item.end() && a->is_array()) {
        for (const auto& person : *a) {
          if (!person.is_object()) continue;
          // Only the email is kept; a person without one is skipped.
          if (auto e = person.find("email"); e != person.end() && e->is_string())
            attendees.push_back(*e);
        }
      }
      Value event = Value::object();
      auto id = item.find("id");
      event["id"] = id != item.end() ? *id : Value(nullptr);
      auto summary = item.find("summary");
      event["title"] =
          summary != item.end() && summary->is_string() ? *summary : Value("(no title)");
      // An all-day event carries a "date" and no "dateTime", so it reads as "2026-10-05" with no
      // time.
      event["start"] = when(member(item, "start"));
      event["end"] = when(member(item, "end"));
      auto location = item.find("location");
      event["location"] = location != item.end() && location->is_string() ? *location : Value("");
      event["attendees"] = std::move(attendees);
      events.push_back(std::move(event));
    }
  Value out = Value::object();
  // The window actually sent is echoed, so defaults are visible to the reader of the answer.
  out["from"] = from;
  out["to"] = to;
  out["events"] = std::move(events);
  return out;
}

vok_tools::Result<Value> Calendar::create(const Value& input,
                                          const vok_os::sync::CancelToken& cancel) const {
  constexpr std::string_view kAction = "calendar.create";
  const std::string title = VOK_TRY(one_line(kAction, "title", text_of(input, "title")));
  // `one_line` trims first, so a title made only of spaces is refused here too.
  if (title.empty())
    return std::unexpected(AdapterError::bad_input(kAction, "an event needs a `title`"));
  // One zone serves both ends; `time_field` needs it only for a time written without an offset.
  const auto zone = optional_text(input, "time_zone");
  Value start = VOK_TRY(time_field(text_of(input, "start"), zone));
  Value end = VOK_TRY(time_field(text_of(input, "end"), zone));
  const auto invited = VOK_TRY(addresses(kAction, member(input, "attendees")));
  Value body = Value::object();
  body["summary"] = title;
  body["start"] = std::move(start);
  body["end"] = std::move(end);
  // An empty description or location is still sent, while one not given leaves its key out of the
  // body.
  if (auto d = optional_text(input, "description")) body["description"] = *d;
  if (auto l = optional_text(input, "location")) body["location"] = *l;
  if (!invited.empty()) {
    Value people = Value::array();
    for (const auto& a : invited) people.push_back(Value{{"email", a}});
    body["attendees"] = std::move(people);
  }
  // With "all" Google mails the guests, as the action's description promises; without guests there
  // is nobody to tell.
  const Query query{{"sendUpdates", invited.empty() ? "none" : "all"}};
  const Value reply = VOK_TRY(ctx_.send(
      Method::post, ctx_.base(kDefaultBase) + "/calendars/primary/events", query, body, cancel));
  auto reply_member = [&](std::string_view key) {
    // `reply` is const, so indexing cannot add a missing key; the `contains` test has to come
    // first.
    return reply.is_object() && reply.contains(key) ? reply[std::string(key)] : Value(nullptr);
  };
  Value out = Value::object();
  // Set once the request has succeeded, whatever the reply holds: with an empty body, `id` and
  // `link` are null and both times are "".
  out["created"] = true;
  out["id"] = reply_member("id");
  out["link"] = reply_member("htmlLink");
  // The title and the attendees are the checked values that were sent, whereas the times come from
  // the reply, as Google recorded them.
  out["title"] = title;
  out["start"] = when(reply_member("start"));
  out["end"] = when(reply_member("end"));
  Value sent = Value::array();
  for (const auto& a : invited) sent.push_back(a);
  out["attendees"] = std::move(sent);
  return out;
}

}  // namespace vok_services::google
