// The welcome ("hello") and the window's read-only views: the summary, the working chats,
// the session and project lists and transcripts. They take no asynchronous lock, so they
// answer while a turn runs; each plain lock is held for a copy only.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "approvals.hpp"
#include "computer_use.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "held/desk.hpp"
#include "held/held.hpp"
#include "notify/notices.hpp"
#include "params.hpp"
#include "picture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/version.hpp"
#include "vok_files/access.hpp"
#include "vok_files/model/kind.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/views.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace {

constexpr std::uint64_t kTranscriptPage = 30;
constexpr std::uint64_t kSessionPage = 500;  // the most rows of one page of "sessions"

using answers::json_of;

// A row of the conversations list: the listing's record, and "working" when a turn of the
// conversation runs in the background.
struct SessionRow : vok_turn::inspect::SessionSummary {
  bool working = false;
};

// A field of the record or of the record it extends.
template <class M, class C>
constexpr auto row_field(std::string_view key, M C::*member) {
  return vok_core::json::field<SessionRow, M>(key, static_cast<M SessionRow::*>(member));
}

constexpr auto kSessionRow = answers::record<SessionRow>(
    row_field("participants", &SessionRow::participants).optional(),
    row_field("id", &SessionRow::id), row_field("short", &SessionRow::short_id),
    row_field("title", &SessionRow::title), row_field("project", &SessionRow::project),
    row_field("project_name", &SessionRow::project_name),
    row_field("created_at", &SessionRow::created_at),
    row_field("updated_at", &SessionRow::updated_at), row_field("turns", &SessionRow::turns),
    row_field("tokens", &SessionRow::tokens), row_field("current", &SessionRow::current),
    row_field("working", &SessionRow::working).optional());

}  // namespace

std::span<const rows::PageRecord> welcome_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"SessionRow", answers::record_shape<kSessionRow>},
  });
  return kRecords;
}

namespace {

Value file_kinds() {
  Value out = Value::object();
  for (const auto& [extension, kind] : vok_files::extensions())
    out[std::string(extension)] = std::string(vok_files::model::as_str(kind));
  return out;
}

Value kind_nouns() {
  Value out = Value::object();
  for (auto kind : vok_files::model::kAllKinds)
    out[std::string(vok_files::model::as_str(kind))] = std::string(vok_files::model::noun(kind));
  return out;
}

}  // namespace

// "tz": the person's time zone.
struct HelloParams {
  Value tz;
};

// Without a "limit", the whole listing of the current project's chats ("project": of that
// project, "all": of every project; "general": the plain chats of every top project, none of
// them bound to work, an execution or background work); with one, a page of it, newest
// first, after the "cursor" of the page before.
struct SessionsParams {
  bool general = false;
  std::string project;
  std::optional<std::uint64_t> limit;
  std::string cursor;
  bool all = false;
};

// The turns of "session" (the window's without it) before the turn "before", "limit" at most.
struct TranscriptParams {
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> limit;
  std::string session;
};

namespace {

constexpr auto kHelloParams = params::record<HelloParams>(params::field("tz", &HelloParams::tz));

constexpr auto kSessionsParams = params::record<SessionsParams>(
    params::field("general", &SessionsParams::general),
    params::field("project", &SessionsParams::project),
    params::field("limit", &SessionsParams::limit),
    params::field("cursor", &SessionsParams::cursor), params::field("all", &SessionsParams::all));

constexpr auto kTranscriptParams =
    params::record<TranscriptParams>(params::field("before", &TranscriptParams::before),
                                     params::field("limit", &TranscriptParams::limit),
                                     params::field("session", &TranscriptParams::session));

// "hello": everything a page needs to draw the window's chat and follow the feed from "seq",
// in this order. "computer" names who holds the computer (null when nobody does, or there
// is no computer); "computer_hazard" the message hazard's status {"kind", "app"}, null when
// there is none, or {"error"} when the program refuses its safety state.
struct HelloAnswer {
  Value summary{};
  Value ui;
  Value commands;
  Value running{};  // the running turn's input; null when none runs
  Value live{};
  std::uint64_t seq = 0;
  Value approvals{};
  Value working{};
  Value computer{};
  Value computer_hazard{};
  Value file_kinds;
  Value kind_nouns;
  std::string version;
  bool project_terminal = true;
  bool file_snapshots = true;
  bool images = true;
  bool agent_chat_files = true;
  std::string runtime;
};
constexpr auto kHelloAnswer = answers::record<HelloAnswer>(
    vok_core::json::field("summary", &HelloAnswer::summary),
    vok_core::json::field("ui", &HelloAnswer::ui),
    vok_core::json::field("commands", &HelloAnswer::commands),
    vok_core::json::field("running", &HelloAnswer::running),
    vok_core::json::field("live", &HelloAnswer::live),
    vok_core::json::field("seq", &HelloAnswer::seq),
    vok_core::json::field("approvals", &HelloAnswer::approvals),
    vok_core::json::field("working", &HelloAnswer::working),
    vok_core::json::field("computer", &HelloAnswer::computer),
    vok_core::json::field("computer_hazard", &HelloAnswer::computer_hazard),
    vok_core::json::field("file_kinds", &HelloAnswer::file_kinds),
    vok_core::json::field("kind_nouns", &HelloAnswer::kind_nouns),
    vok_core::json::field("version", &HelloAnswer::version),
    vok_core::json::field("project_terminal", &HelloAnswer::project_terminal),
    vok_core::json::field("file_snapshots", &HelloAnswer::file_snapshots),
    vok_core::json::field("images", &HelloAnswer::images),
    vok_core::json::field("agent_chat_files", &HelloAnswer::agent_chat_files),
    vok_core::json::field("runtime", &HelloAnswer::runtime));
// The members of "hello" read at each call, written into the fixed answer's places.
struct HelloMoving {
  Value summary;
  Value running;
  Value live;
  std::uint64_t seq = 0;
  Value approvals;
  Value working;
  Value computer;
  Value computer_hazard;
};
constexpr auto kHelloMoving = answers::record<HelloMoving>(
    vok_core::json::field("summary", &HelloMoving::summary),
    vok_core::json::field("running", &HelloMoving::running),
    vok_core::json::field("live", &HelloMoving::live),
    vok_core::json::field("seq", &HelloMoving::seq),
    vok_core::json::field("approvals", &HelloMoving::approvals),
    vok_core::json::field("working", &HelloMoving::working),
    vok_core::json::field("computer", &HelloMoving::computer),
    vok_core::json::field("computer_hazard", &HelloMoving::computer_hazard));
constexpr auto kHelloPageTypes = std::to_array<answers::PageType>({
    {"summary", "Summary"},
    {"ui", "UiInfo"},
    {"commands", "CommandInfo[]"},
    {"running", "string | null"},
    {"live", "HostEvent[]"},
    {"approvals", "Approval[]"},
    {"working", "WorkingRow[]"},
    {"computer", "ComputerUser | null"},
    {"computer_hazard", "MessageHazard | { error: string } | null"},
    {"file_kinds", "Record<string, string>"},
    {"kind_nouns", "Record<string, string>"},
});

// A page of "sessions" (with a "limit"): its rows and the cursor of the next page, null after
// the last.
struct SessionsPage {
  Value sessions;
  std::optional<std::string> next;
};
constexpr auto kSessionsPage =
    answers::record<SessionsPage>(vok_core::json::field("sessions", &SessionsPage::sessions),
                                  vok_core::json::field("next", &SessionsPage::next));
constexpr auto kSessionsPageTypes =
    std::to_array<answers::PageType>({{"sessions", "SessionRow[]"}});

}  // namespace

const Views::HelloParts& Views::hello_parts() const {
  std::call_once(hello_parts_made_, [&] {
    auto ui = vok_core::json::to_value(ui_, vok_core::json::InvalidUtf8::replace);
    hello_parts_.ui = ui ? std::move(*ui) : Value::object();
    hello_parts_.file_kinds = file_kinds();
    hello_parts_.kind_nouns = kind_nouns();
    // Made and stored once for the store: the same id ever after.
    hello_parts_.runtime = vok_interact::held::runtime_id(*engine_);
  });
  return hello_parts_;
}

const Value& Views::hello_fixed(const Value& commands) const {
  std::call_once(hello_fixed_made_, [&] {
    const HelloParts& parts = hello_parts();
    hello_fixed_ = answers::of(kHelloAnswer, HelloAnswer{.ui = parts.ui,
                                                         .commands = commands,
                                                         .file_kinds = parts.file_kinds,
                                                         .kind_nouns = parts.kind_nouns,
                                                         .version = std::string(vok_core::kVersion),
                                                         .runtime = parts.runtime});
  });
  return hello_fixed_;
}

void leave_open_turn(const Conv& conv, bool turn_open,
                     std::vector<vok_turn::inspect::TranscriptTurn>& rows) {
  if (!turn_open) return;
  const auto summary = conv.about().summary;
  if (!summary) return;
  const std::uint32_t stored = summary->session.turns;
  std::erase_if(rows, [&](const auto& row) { return row.index >= stored; });
}

namespace {

Result<Value> hello_method(const Context& x, const HelloParams& params, const CancelToken&) {
  Conversations& host = x.conversations;
  // The person's time zone: any text (an empty one too) goes to the setting, which keeps a
  // zone it knows and clears any other; anything else leaves it.
  if (params.tz.is_string()) x.agents().siblings().set_zone(params.tz.get<std::string>());

  SharedConv c = host.cur();
  // The running turn and the summary, with its count of stored turns, of one moment.
  FeedPosition position;
  Value summary;
  c->at_one_moment([&](bool turn_open) {
    position = x.feed->position(c->session());
    // A turn noted as stored no longer runs here; its "turn_finished" comes after `seq`.
    if (!turn_open) position.log.clear();
    summary = x.views().summary(c);
  });
  Value running = position.running();
  Value live = Value::array();
  for (const auto& event : position.log)
    if (event) live.push_back(*event);
  // A held chat the window shows answers for the window's chat.
  std::optional<Value> held_summary;
  if (const auto shown = held::shown_held(x)) {
    held::HelloParts parts = held::held_hello(x, *shown);
    running = parts.running ? Value(*parts.running) : Value();
    live = std::move(parts.live);
    held_summary = std::move(parts.summary);
  }

  Value approvals = x.approvals().rows();
  for (auto& kept : x.notices().kept_questions(approvals)) approvals.push_back(std::move(kept));
  for (auto& question : held::held_questions(x)) approvals.push_back(std::move(question));

  // The members that stay the same for the host's life (the window's setup, the commands, the
  // file kinds, the version, the runtime's id) are written once; a call copies that answer
  // and writes the members it reads now into their places, the order of the members kept.
  Value out = x.views().hello_fixed(x.commands());
  Value moving = answers::of(
      kHelloMoving,
      HelloMoving{.summary = held_summary ? std::move(*held_summary) : std::move(summary),
                  .running = std::move(running),
                  .live = std::move(live),
                  .seq = position.seq,
                  .approvals = std::move(approvals),
                  .working = held::working_all(x),
                  .computer = computer_user(x.agents().facade()),
                  .computer_hazard = computer_hazard(x.agents().facade())});
  for (auto& [key, value] : moving.get_ref<Value::object_t&>()) out[key] = std::move(value);
  return out;
}

using vok_interact::interaction::person_chat;

// The person's chats of every top project, newest updated first (ties in project order).
vok_core::Expected<std::vector<vok_turn::inspect::SessionSummary>, vok_interact::InteractError>
general_sessions(const vok_runtime::engine::Engine& engine, std::string_view current) {
  std::vector<vok_turn::inspect::SessionSummary> out;
  for (const auto& project : VOK_TRY(engine.store()->projects().list())) {
    if (project.parent) continue;
    std::set<std::string, std::less<>> general;
    for (const auto& r : VOK_TRY(vok_runtime::session::list(engine, project.id)))
      if (person_chat(*engine.store(), r)) general.insert(r.id.str());
    auto summaries =
        VOK_TRY(vok_interact::interaction::project_sessions(engine, project.id.str(), current));
    for (auto& s : summaries)
      if (general.contains(s.id)) out.push_back(std::move(s));
  }
  vok_turn::inspect::newest_first(out);
  return out;
}

Result<Value> sessions_method(const Context& x, const SessionsParams& params, const CancelToken&) {
  const Conversations& host = x.conversations;
  const std::string current = host.session_id();
  const std::string& project = params.project;
  vok_core::Expected<std::vector<vok_turn::inspect::SessionSummary>, vok_interact::InteractError>
      rows;
  // With a "limit": one page of the listing, newest first, and the cursor of the next.
  std::optional<std::string> next;
  if (params.general) {
    rows = general_sessions(*x.engine, current);
  } else if (const auto limit = params.limit) {
    std::optional<vok_store::SessionCursor> after;
    if (const std::string& cursor = params.cursor; !cursor.empty()) {
      after = vok_store::SessionCursor::parse(cursor);
      if (!after) return fail("not a cursor of this listing");
    }
    std::optional<std::string> scope;
    if (!project.empty())
      scope = project;
    else if (!params.all)
      scope = VOK_TRY(x.picture().project()).id.str();
    const auto& store = *x.engine->store();
    std::map<std::string, std::string, std::less<>> names;
    if (auto projects = store.projects().list())
      for (const auto& p : *projects) names[p.id.str()] = p.name;
    if (!project.empty() && !names.contains(project))
      return fail(fmt::format("no project with id `{}`", project));
    // The person's chats only: pages are read on until the limit is filled or the listing
    // ends, so chats agents work in do not leave the page short.
    const std::uint64_t wanted = std::clamp<std::uint64_t>(*limit, 1, kSessionPage);
    std::vector<vok_turn::inspect::SessionSummary> listed;
    for (;;) {
      auto page = store.sessions().page(scope, after, wanted - listed.size());
      if (!page) return fail(page.error().message());
      for (const auto& row : page->rows) {
        auto record = vok_core::json::from_value<vok_runtime::session::SessionRecord>(row);
        if (!record || !person_chat(store, *record)) continue;
        const auto name = names.find(record->project.str());
        listed.push_back(vok_turn::inspect::SessionSummary::of(
            *record, name == names.end() ? "" : name->second, record->id.str() == current));
      }
      after = page->next;
      if (!after || listed.size() >= wanted) break;
    }
    vok_interact::interaction::enrich_participants(store, listed);
    rows = std::move(listed);
    if (after) next = after->text();
  } else if (!project.empty()) {
    rows = vok_interact::interaction::project_sessions(*x.engine, project, current);
  } else {
    const bool all = params.all;
    vok_core::Project here = VOK_TRY(x.picture().project());
    const std::string id = here.id.str();
    rows = vok_interact::interaction::list_sessions(
        *x.engine, all ? std::nullopt : std::optional<std::string_view>(id), current);
  }
  if (!rows) return std::unexpected(host_error(rows.error()));

  std::set<std::string, std::less<>> working_ids;
  for (const auto& entry : x.views().working(host.all())) {
    auto session = entry.find("session");
    if (session != entry.end() && session->is_string())
      working_ids.insert(session->get<std::string>());
  }
  Value out = Value::array();
  for (auto& listed : *rows) {
    const bool working = working_ids.contains(listed.id);
    out.push_back(answers::of(kSessionRow, SessionRow{std::move(listed), working}));
  }
  // The chats held on other computers join the listing (a page's on its first page only; the
  // general list is the person's chats here), and while one is shown no local chat is the
  // current one.
  if (!params.general && x.held().shown())
    for (auto& row : out) row["current"] = false;
  if (!params.general && (!params.limit || params.cursor.empty())) {
    std::optional<std::string> scope;
    if (!project.empty()) {
      scope = project;
    } else if (!params.all) {
      scope = VOK_TRY(x.picture().project()).id.str();
    }
    Value held_rows = held::held_rows(x, scope);
    if (!held_rows.empty()) {
      for (auto& row : held_rows) out.push_back(std::move(row));
      views::newest_by_updated_at(out.get_ref<Value::array_t&>());
    }
  }
  if (!params.limit) return out;
  return answers::of(kSessionsPage, SessionsPage{.sessions = std::move(out), .next = next});
}

Result<Value> projects_method(const Context& x, const Value&, const CancelToken&) {
  vok_core::Project here = VOK_TRY(x.picture().project());
  auto rows = vok_interact::interaction::list_projects(*x.engine, here.id.str());
  if (!rows) return std::unexpected(host_error(rows.error()));
  return json_of(*rows);
}

Result<Value> transcript_method(const Context& x, const TranscriptParams& params,
                                const CancelToken&) {
  std::optional<std::uint32_t> before;
  if (const auto& b = params.before)
    before = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*b, std::numeric_limits<std::uint32_t>::max()));
  const std::uint64_t limit = params.limit.value_or(kTranscriptPage);
  std::string session = params.session;
  if (session.empty()) session = x.conversations.session_id();
  auto turns = vok_interact::interaction::transcript(*x.engine, x.agents().labelers(), session,
                                                     before, limit);
  if (!turns) return std::unexpected(host_error(turns.error()));
  if (const SharedConv conv = x.conversations.conv_of(session))
    conv->at_one_moment([&](bool turn_open) { leave_open_turn(*conv, turn_open, *turns); });
  return json_of(*turns);
}

}  // namespace

std::span<const rows::Row> welcome_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("hello")
          .device()
          .local()
          .by(params::reads<kHelloParams, &hello_method>)
          .returns(answers::typed_shape<kHelloAnswer, kHelloPageTypes>),
      // The whole listing without "limit", a page of it with one.
      rows::row("sessions")
          .device()
          .local()
          .by(params::reads<kSessionsParams, &sessions_method>)
          .returns(answers::typed_shape<kSessionsPage, kSessionsPageTypes>)
          .returns_page("SessionRow[]"),
      rows::row("projects")
          .device()
          .local()
          .by(params::none(&projects_method))
          .returns_page("ProjectSummary[]"),
      rows::row("transcript")
          .device()
          .held(rows::Relay::transcript)
          .by(params::reads<kTranscriptParams, &transcript_method>)
          .returns_page("TranscriptTurn[]"),
      rows::row("summary")
          .device()
          .held(rows::Relay::summary)
          .by(params::none([](const Context& x, const Value&, const CancelToken&) -> Result<Value> {
            return x.views().summary(x.conversations.cur());
          }))
          .returns_page("Summary"),
      rows::row("working")
          .device()
          .local()
          .by(params::none([](const Context& x, const Value&, const CancelToken&) -> Result<Value> {
            return held::working_all(x);
          }))
          .returns_page("WorkingRow[]"),
  });
  return kRows;
}

}  // namespace vok_host
