// The host's opening, its state helpers, its conversations, summaries and views.
#include "approvals.hpp"
#include "call_answer.hpp"
#include "client/api.hpp"
#include "conversations.hpp"
#include "dictation.hpp"
#include "groups.hpp"
#include "held/desk.hpp"
#include "held/held.hpp"
#include "notify/notices.hpp"
#include "resource/family.hpp"
#include "roles.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_host/events.hpp"
#include "vok_host/webhook_ingress.hpp"
#include "vok_interact/links/links.hpp"
#include "window_views.hpp"

#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_host/answers.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "resource/uploads.hpp"
#include "vok_browser/browsers.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/command/command_records.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_orchestrate/contacts/contacts.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/log.hpp"
#include "vok_os/shell.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity_records.hpp"
#include "vok_turn/inspect/context_records.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/inspect/listing_records.hpp"
#include "vok_turn/inspect/transcript_records.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_turn/trace/trace.hpp"
#include "vok_turn/trace/trace_records.hpp"

namespace vok_host {

namespace {

vok_interact::interaction::OrchestratorSet orchestrator_set(const Interaction& ix) {
  vok_interact::interaction::OrchestratorSet set;
  set.orchestrators = ix.orchestrators();
  if (!ix.orchestrators()) set.orchestrator = ix.orchestrator();
  set.automation = vok_interact::interaction::stored_automation_question;
  return set;
}
}  // namespace

namespace {

constexpr auto kLocationAnswer =
    answers::record<ResourceLocation>(vok_core::json::field("runtime", &ResourceLocation::runtime),
                                      vok_core::json::field("project", &ResourceLocation::project),
                                      vok_core::json::field("session", &ResourceLocation::session));

struct LocationCodec {
  static vok_core::json::Status write(vok_core::json::Writer& w, const ResourceLocation& v) {
    return kLocationAnswer.write(w, v);
  }
  static vok_core::json::Status read(const vok_core::json::In& in, ResourceLocation& out) {
    return kLocationAnswer.read(in, out);
  }
};

// The window's summary: the controller's, then whether its turn runs and where it lives.
struct WindowSummary : vok_interact::interaction::Summary {
  bool running = false;
  ResourceLocation location;
};

// A field of the record or of the record it extends.
template <class M, class C>
constexpr auto summary_field(std::string_view key, M C::*member) {
  return vok_core::json::field<WindowSummary, M>(key, static_cast<M WindowSummary::*>(member));
}

constexpr auto kWindowSummary = answers::record<WindowSummary>(
    summary_field("name", &WindowSummary::name), summary_field("tagline", &WindowSummary::tagline),
    summary_field("model", &WindowSummary::model),
    summary_field("project", &WindowSummary::project),
    summary_field("session", &WindowSummary::session),
    summary_field("work", &WindowSummary::work).optional(),
    summary_field("grants", &WindowSummary::grants),
    summary_field("detail", &WindowSummary::detail),
    summary_field("execution_mode", &WindowSummary::execution_mode),
    summary_field("execution_mode_revision", &WindowSummary::execution_mode_revision),
    summary_field("running", &WindowSummary::running),
    summary_field("location", &WindowSummary::location).with_codec<LocationCodec>());

// The page's types of the summary's members written by codecs of their own.
constexpr auto kSummaryPageTypes = std::to_array<answers::PageType>({
    {.member = "project", .type = "ProjectSummary"},
    {.member = "session", .type = "SessionSummary"},
    {.member = "execution_mode", .type = "string"},
    {.member = "location", .type = "ResourceLocation"},
});
// The page's types of a transcript turn's members written by codecs of their own.
constexpr auto kTranscriptPageTypes = std::to_array<answers::PageType>({
    {.member = "activity", .type = "ActivityLine[]"},
    {.member = "posts", .type = "Post[]"},
});
// The page's types of an activity line's members its codec writes by words of its own (its
// kind, its tone) or as records of their own.
constexpr auto kActivityLineTypes = std::to_array<answers::PageType>({
    {.member = "kind", .type = "string"},
    {.member = "tone", .type = "Tone"},
    {.member = "before", .type = "{ path: string; artifact: string }[]"},
    {.member = "card", .type = "CallCard"},
});

}  // namespace

std::span<const rows::PageRecord> summary_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ProjectSummary", answers::record_shape<vok_turn::inspect::records::kProjectSummary>},
      {"SessionSummary", answers::record_shape<vok_turn::inspect::records::kSessionSummary>},
      {"ResourceLocation", answers::record_shape<kLocationAnswer>},
      {"Summary", answers::typed_record_shape<kWindowSummary, kSummaryPageTypes>},
      {"TranscriptTurn", answers::typed_record_shape<vok_turn::inspect::records::kTranscriptTurn,
                                                     kTranscriptPageTypes>},
      // A turn's activity line, and the card of a finished call in it.
      {"ActivityLine",
       answers::typed_record_shape<vok_turn::activity::records::kActivity, kActivityLineTypes>},
      {"CallCard", answers::record_shape<vok_turn::activity::records::kCallCard>},
  });
  return kRecords;
}

Value location_json(const ResourceLocation& location) {
  return answers::of(kLocationAnswer, location);
}

Conversations::Conversations(Interaction first, HostSetup setup)
    : setup_(std::move(setup)),
      approvals_(std::make_shared<Approvals>(feed_)),
      links_(std::make_shared<Links>()),
      engine_(first.vok().engine()),
      siblings_(first.siblings()),
      orchestrators_(orchestrator_set(first)),
      client_(std::make_unique<client::Api>(*this)),
      following_(feed_, siblings_.labelers, engine_->store(), stop_),
      picture_([this] { return cur(); }, following_),
      labelers_(first.labelers()),
      webhooks_(std::make_shared<webhooks::State>()),
      copy_locks_(std::make_shared<copy::Locks>()),
      held_(std::make_shared<held::Desk>()) {
  if (auto commands = vok_core::json::to_value(first.views().command_list(),
                                               vok_core::json::InvalidUtf8::replace))
    commands_ = std::move(*commands);
  else
    commands_ = Value::array();
  resources_ = ResourceFamily::create(first, feed_, setup_.options);
  views_ = std::make_unique<Views>(engine_, setup_.ui);
  picture_.show_project(first.project());
  if (setup_.links) links_ = setup_.links;
  // The window's conversation reads the same set (/waiting); a set it was given already (a
  // test's fixed links) is what the host shows.
  if (first.window().links)
    followed_links_ = first.window().links;
  else {
    first.window().links = links_;
    followed_links_ = links_;
  }
  siblings_.links = followed_links_;
  notices_ = Notices::create(
      {.engine = engine_,
       .feed = feed_,
       .approvals = approvals_,
       .orchestrators = orchestrators_,
       .labelers = siblings_.labelers,
       .subscribers = resources_->shared_subscribers(),
       .groups = [this](const vok_orchestrate::OrchEvent& event) { group_event(event); },
       .held_questions =
           [held = std::weak_ptr<const held::Desk>(held_)] {
             const auto desk = held.lock();
             return desk ? desk->questions() : std::vector<Value>{};
           }},
      setup_);
  groups_ = std::make_unique<GroupDesk>(GroupDesk::Parts{
      .engine = engine_,
      .feed = feed_,
      .orchestrator = [this](std::string_view project) -> Result<SharedOrchestrator> {
        VOK_TRY(top_project(engine_, project));
        auto found = siblings_.project_orchestrator(project);
        if (!found) return std::unexpected(host_error(found.error()));
        return std::move(*found);
      },
      .stop = stop_});
  dictations_ = std::make_unique<dictation::Desk>(setup_.transcription);
  current_ = Conv::create(std::move(first));
  // A question of a project no orchestrator is open for yet opens it, as the waiting list does.
  if (orchestrators_.orchestrators)
    orchestrators_.open = [this](std::string_view project) {
      return siblings_.project_orchestrator(project);
    };
  approvals_->answer_tasks_with(answer_through_tasks(orchestrators_));
}

Conversations::~Conversations() {
  stop_.cancel();
  // The deliveries end before the registry's other parts go.
  groups_.reset();
}

std::shared_ptr<Conversations> Conversations::open(Interaction first, ApprovalReceiver approvals,
                                                   HostSetup setup) {
  // The keys of the page the host serves (web/src/js/keys.ts and the message box), which
  // /help lists; sibling conversations take them from this one. The command key is named as
  // this computer's keyboard has it: the command symbol on a Mac, Ctrl elsewhere.
#if defined(__APPLE__)
  const std::string command = "\u2318";
#else
  const std::string command = "Ctrl+";
#endif
  first.window().keys = {{"\u21a9", "send"},
                         {"\u21e7\u21a9", "new line"},
                         {"\u21a9 while working", "send it into the running turn"},
                         {command + "\u21a9 while working", "queue the message for after the turn"},
                         {"esc", "stop the agent"},
                         {command + "K", "commands"},
                         {command + "N", "new session"},
                         {command + "B", "sidebar"},
                         {command + "\\", "side panel"}};
  std::shared_ptr<Conversations> host(new Conversations(std::move(first), std::move(setup)));
  // A project copy that a stop left between two versions is finished before any work can
  // start in its folder.
  copy::finish_landings(*host->engine_);
  // The window's first picture is made before anything reads the feed: the opening's only
  // wait. It also follows the interaction's orchestrator, whose forwarder starts here.
  host->picture_.refresh(CancelToken::never());
  // The feed forwarders start in this order, each taking its subscription as it starts: the
  // first chat's approvals, the orchestrators' attention, the notifier's first look, the
  // followed runtimes; then the opening's other tasks; then the computer's three, and the
  // project processes last.
  host->start_forwarder(std::move(approvals), host->cur());
  host->notices_->start(host->stop_);
  host->notices_->soon();
  host->start_links_forwarder();
  host->resources_->start(host->stop_);
  // One relay for every place that holds a stored held chat.
  held::start_relays(Context(*host));
  // Uploads left staged or finished more than a day ago.
  upload::sweep(host->engine_->store()->root());
  host->start_computer_forwarders();
  host->resources_->processes().start_forwarder(host->stop_);
  return host;
}

// ---- state helpers ----

SharedConv Conversations::cur() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

std::vector<SharedConv> Conversations::all() const {
  std::vector<SharedConv> out{cur()};
  {
    std::lock_guard lock(background_mutex_);
    for (const auto& c : background_)
      if (std::ranges::find(out, c) == out.end()) out.push_back(c);
  }
  std::lock_guard lock(kept_mutex_);
  for (const auto& [_, c] : kept_chats_)
    if (std::ranges::find(out, c) == out.end()) out.push_back(c);
  return out;
}

Result<vok_core::Project> top_project(const vok_sdk::EngineHandle& engine, std::string_view id) {
  auto found = engine->store()->projects().get(id);
  if (!found) return std::unexpected(HostError(found.error().message()));
  if (!*found || (*found)->parent) return fail(fmt::format("there is no project `{}` here", id));
  return **found;
}

ResourceLocation Views::location_of(const SharedConv& conv) const {
  About about = conv->about();
  return ResourceLocation{vok_interact::held::runtime_id(*engine_), std::move(about.project),
                          std::move(about.session)};
}

void Conversations::announce_project(std::string_view previous, const SharedConv& conv) const {
  const std::string project = conv->about().project;
  if (project == previous) return;
  auto found = engine_->store()->projects().get(project);
  if (found && *found) siblings_.project_changed(**found);
}

// ---- conversations ----

bool Conversations::is_current(const SharedConv& conv) const {
  // While the window shows a chat held on another runtime, none of this computer's is shown.
  if (held_->shown()) return false;
  return conv && conv == cur();
}

bool Conversations::is_running() const {
  return cur()->is_running();
}

std::string Conversations::session_id() const {
  return cur()->session();
}

SharedConv Conversations::conv_of(std::string_view session) const {
  if (SharedConv c = cur(); c->session() == session) return c;
  {
    std::lock_guard lock(background_mutex_);
    for (const auto& c : background_)
      if (c->session() == session) return c;
  }
  std::lock_guard lock(kept_mutex_);
  for (const auto& [id, c] : kept_chats_)
    if (id == session) return c;
  return nullptr;
}

namespace {

// The chat a call names by its "session".
struct SessionNamed {
  std::string session;
};
constexpr auto kSessionNamed =
    params::record<SessionNamed>(params::field("session", &SessionNamed::session));

}  // namespace

SharedConv Conversations::conv_for(const Value& call) const {
  const std::string& session = params::read(kSessionNamed, call).session;
  if (!session.empty())
    if (SharedConv c = conv_of(session)) return c;
  return cur();
}

SharedConv Conversations::take_background(std::string_view session) {
  SharedConv kept;
  {
    std::lock_guard lock(kept_mutex_);
    auto it = std::ranges::find(kept_chats_, session,
                                [](const auto& e) -> std::string_view { return e.first; });
    if (it != kept_chats_.end()) {
      kept = std::move(it->second);
      kept_chats_.erase(it);
    }
  }
  std::lock_guard lock(background_mutex_);
  auto it = std::ranges::find_if(background_,
                                 [&](const SharedConv& c) { return c->session() == session; });
  if (it == background_.end()) return kept;
  SharedConv found = std::move(*it);
  background_.erase(it);
  return found;
}

void Conversations::release_background(const SharedConv& conv) {
  {
    std::lock_guard lock(background_mutex_);
    std::erase(background_, conv);
  }
  std::lock_guard lock(kept_mutex_);
  std::erase_if(kept_chats_, [&](const auto& e) { return e.second == conv; });
}

void Conversations::set_current(SharedConv conv) {
  SharedConv old;
  {
    std::lock_guard lock(current_mutex_);
    old = std::exchange(current_, std::move(conv));
  }
  if (old && old->is_running() && old != cur()) {
    std::lock_guard lock(background_mutex_);
    background_.push_back(std::move(old));
  }
}

Result<SharedConv> Conversations::open_beside(const SiblingOpen& open) {
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = open(std::move(approver));
  if (!opened) return std::unexpected(host_error(opened.error()));
  SharedConv conv = Conv::create(std::move(*opened));
  start_forwarder(std::move(rx), conv);
  return conv;
}

Result<SharedConv> Conversations::open_sibling(std::optional<std::string_view> session,
                                               std::string_view project) {
  return open_beside(
      [&](auto approver) { return siblings_.open(session, project, std::move(approver)); });
}

Result<SharedConv> Conversations::open_new_sibling(std::string_view session,
                                                   std::string_view project) {
  return open_beside(
      [&](auto approver) { return siblings_.open_new(session, project, std::move(approver)); });
}

Result<SharedConv> Conversations::open_new_sibling_model(std::string_view session,
                                                         std::string_view project,
                                                         std::string model,
                                                         vok_runtime::router::ModelRouter router) {
  return open_beside([&](auto approver) {
    return siblings_.open_new_model(session, project, std::move(model), std::move(router),
                                    std::move(approver));
  });
}

Result<SharedConv> Conversations::chat_conv(std::string_view session,
                                            std::optional<std::string_view> model, bool remember,
                                            const CancelToken& cancel) {
  if (session.empty()) return fail("which chat?");
  if (SharedConv open = conv_of(session)) return open;
  auto opening = chat_opening_.lock(cancel);
  if (!opening) return fail(std::string(vok_os::sync::to_string(opening.error())));
  if (SharedConv open = conv_of(session)) return open;
  // The asked model set on the chat: a model that cannot be set refuses a chat to keep, and
  // leaves any other on the model it has.
  const auto take_model = [&](const SharedConv& conv) -> Status {
    if (!model || model->empty()) return {};
    auto ix = conv->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    if (auto switched = (**ix).conversation().switch_model(*model)) {
      conv->note(**ix);
    } else if (remember) {
      return std::unexpected(host_error(switched.error()));
    }
    return {};
  };
  SharedConv held;
  {
    std::lock_guard lock(kept_mutex_);
    std::erase_if(opened_chats_, [](const auto& e) { return e.second.expired(); });
    for (const auto& [id, conv] : opened_chats_)
      if (id == session) held = conv.lock();
  }
  // Another call still holds the handle it opened: a message takes that handle with its model
  // set as on a chat opened for it; a read or a setting uses the chat as that call has it.
  if (held) {
    if (remember) {
      VOK_TRY(take_model(held));
      keep_open(held);
    }
    return held;
  }
  auto record = engine_->store()->sessions().get(session);
  if (!record) return std::unexpected(HostError(record.error().message()));
  if (!*record) return fail(fmt::format("there is no chat `{}` here", session));
  std::string project;
  if (auto p = (*record)->find("project"); p != (*record)->end() && p->is_string())
    project = p->get<std::string>();
  SharedConv conv = VOK_TRY(open_sibling(session, project));
  {
    std::lock_guard lock(kept_mutex_);
    opened_chats_.emplace_back(std::string(session), conv);
  }
  VOK_TRY(take_model(conv));
  if (remember) keep_open(conv);
  return conv;
}

void Conversations::keep_open(const SharedConv& conv) {
  const std::string session = conv->session();
  std::lock_guard lock(kept_mutex_);
  std::erase_if(kept_chats_, [&](const auto& e) { return e.first == session; });
  kept_chats_.emplace_back(session, conv);
}

// ---- summaries and working state ----

Value Views::window_summary(const SharedConv& conv, bool participants) const {
  const About about = conv->about();
  // The members made from the interaction's summary are kept while that record is the same
  // (it is replaced whole on every change); "running" and "location", the last two, are read
  // at every call.
  Value out;
  if (!participants && about.summary) {
    std::lock_guard lock(summary_kept_mutex_);
    if (summary_kept_.of == about.summary) out = summary_kept_.members;
  }
  if (out.is_null()) {
    WindowSummary window;
    if (about.summary) static_cast<vok_interact::interaction::Summary&>(window) = *about.summary;
    out = answers::of(kWindowSummary, window);
    if (!participants && about.summary) {
      std::lock_guard lock(summary_kept_mutex_);
      summary_kept_ = {.of = about.summary, .members = out};
    }
  }
  if (participants && about.summary)
    out["session"]["participants"] = chat_participants(*about.summary);
  out["running"] = conv->is_running();
  out["location"] = location_json(location_of(conv));
  return out;
}

Value Views::chat_participants(const vok_interact::interaction::Summary& summary) const {
  auto found = vok_orchestrate::participants::chat_participants(
      *engine_->store(), summary.project.id, {summary.session.id});
  if (!found) {
    vok_os::log::warn("vok_host::views", "could not read addressed chat participants",
                      {{"error", found.error().message()}});
    return Value(nullptr);
  }
  const auto names = found->find(summary.session.id);
  return names == found->end() ? Value::array() : Value(names->second);
}

Value Views::summary_of(const SharedConv& conv) const {
  return window_summary(conv, true);
}

Value Views::summary(const SharedConv& conv) const {
  return window_summary(conv, false);
}

Value Views::working(std::span<const SharedConv> conversations) const {
  Value out = Value::array();
  for (const auto& c : conversations)
    if (auto w = c->working()) out.push_back(std::move(*w));
  return out;
}

void Conversations::emit_working() {
  // The held chats' working rows follow the open conversations'.
  held::emit_working_all(Context(*this));
}

// ---- views and stop ----

Result<Conv::Lock> Conversations::Turns::idle(const CancelToken& cancel) {
  SharedConv c = registry_.cur();
  if (c->is_running()) return fail("the agent is working; wait for the turn to finish or stop it");
  auto lock = c->lock(cancel);
  if (!lock) return fail(std::string(vok_os::sync::to_string(lock.error())));
  return std::move(*lock);
}

void scrub_preview(vok_runtime::events::HarnessEvent& event) {
  auto* asked = std::get_if<vok_runtime::events::HarnessEvent::ApprovalRequested>(&event.kind);
  if (!asked || !vok_store::scrub::any_needs_scrub(*asked->request.input)) return;
  vok_store::scrub::scrub_all(*asked->request.input);
  asked->request.preview =
      vok_runtime::approval::preview_call(asked->request.action, *asked->request.input);
}

namespace {

// The trace of a record, worded as the store keeps the record: scrubbed of credentials, which a
// paired device reading the trace must not see either. The entries are worded from the
// scrubbed input (the approval previews too), so no clip cuts a key short of its shape. A
// record that does not read back shows no trace.
std::optional<vok_turn::trace::Trace> scrubbed_trace(vok_turn::trace::TurnRecord kept) {
  for (auto& timed : kept.events) scrub_preview(timed.event);
  auto record = vok_core::json::to_value(kept, vok_core::json::InvalidUtf8::replace);
  if (!record) return std::nullopt;
  if (!vok_store::scrub::any_needs_scrub(*record)) return vok_turn::trace::interpret(kept);
  vok_store::scrub::scrub_all(*record);
  auto scrubbed = vok_core::json::from_value<vok_turn::trace::TurnRecord>(*record);
  if (!scrubbed) return std::nullopt;
  return vok_turn::trace::interpret(*scrubbed);
}

}  // namespace

std::optional<vok_turn::trace::Trace> Views::trace_of(const SharedConv& conv,
                                                      std::optional<std::uint32_t> index,
                                                      const CancelToken& cancel) const {
  std::optional<vok_turn::trace::TurnRecord> record;
  if (index) {
    // The record the store keeps, scrubbed (but for the previews it clipped before).
    record = vok_interact::interaction::load_trace(*engine_, conv->session(), *index);
  } else if (auto running = conv->running()) {
    record = running->control.recorder->snapshot();
  } else {
    // The last turn's record as the conversation kept it, unscrubbed.
    auto ix = conv->lock(cancel);
    if (!ix) return std::nullopt;
    record = (**ix).views().turn_record(std::nullopt);
  }
  if (!record) return std::nullopt;
  return scrubbed_trace(std::move(*record));
}

namespace {

// The page's types of the trace's and the context view's members their codecs write by
// words of their own (a kind, a status, a tone) or as records of their own; the requests a
// trace kept are the runtime's context reports.
constexpr auto kTraceEntryTypes = std::to_array<answers::PageType>({
    {.member = "kind", .type = "string"},
    {.member = "tone", .type = "Tone"},
});
constexpr auto kTraceApprovalTypes = std::to_array<answers::PageType>({
    {.member = "decision", .type = "string"},
});
constexpr auto kCallViewTypes = std::to_array<answers::PageType>({
    {.member = "status", .type = "string"},
    {.member = "approval", .type = "TraceApproval"},
});
constexpr auto kTraceTypes = std::to_array<answers::PageType>({
    {.member = "requests", .type = "ContextReport[]"},
    {.member = "entries", .type = "TraceEntry[]"},
    {.member = "calls", .type = "CallView[]"},
});
constexpr auto kContextViewTypes = std::to_array<answers::PageType>({
    {.member = "source", .type = "string"},
    {.member = "included", .type = "ContextSection[]"},
    {.member = "excluded", .type = "ContextExcluded[]"},
    {.member = "report", .type = "ContextReport"},
});
// A command's reply: its report as the page's report, and the effect it asks for, a variant
// named by its "type" ("submit" and "open" with their text).
constexpr auto kReplyTypes = std::to_array<answers::PageType>({
    {.member = "report", .type = "Report"},
    {.member = "effect", .type = "{ type: string; text?: string }"},
});

}  // namespace

std::span<const rows::PageRecord> turn_view_records() {
  namespace trace = vok_turn::trace::records;
  namespace inspect = vok_turn::inspect::records;
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"TraceEntry", answers::typed_record_shape<trace::kTraceEntry, kTraceEntryTypes>},
      {"TraceApproval", answers::typed_record_shape<trace::kApprovalView, kTraceApprovalTypes>},
      {"CallView", answers::typed_record_shape<trace::kCallView, kCallViewTypes>},
      {"Trace", answers::typed_record_shape<trace::kTrace, kTraceTypes>},
      {"CallDetail", answers::typed_record_shape<kCallAnswer, kCallAnswerTypes>},
      {"ContextSection", answers::record_shape<inspect::kContextSection>},
      {"ContextExcluded", answers::record_shape<inspect::kExcluded>},
      {"ContextView", answers::typed_record_shape<inspect::kContextView, kContextViewTypes>},
      {"Reply", answers::typed_record_shape<vok_interact::command::records::kReply, kReplyTypes>},
  });
  return kRecords;
}

Result<Value> Views::call_of(const SharedConv& conv, std::optional<std::uint32_t> index,
                             std::uint64_t n, std::string_view project,
                             const CancelToken& cancel) const {
  const auto trace = trace_of(conv, index, cancel);
  const vok_turn::trace::CallView* found = trace ? trace->call(n) : nullptr;
  if (!found) return fail(fmt::format("no call #{}", n));
  Value invocation;
  if (found->invocation) {
    auto stored = engine_->store()->invocations().get(project, *found->invocation);
    if (!stored) return fail(stored.error().message());
    if (*stored) invocation = VOK_TRY(answers::json_of(**stored));
  }
  Value entries = Value::array();
  for (const auto& entry : trace->entries)
    if (entry.call == n) entries.push_back(VOK_TRY(answers::json_of(entry)));
  return answers::of(kCallAnswer, CallAnswer{.call = VOK_TRY(answers::json_of(*found)),
                                             .invocation = std::move(invocation),
                                             .entries = std::move(entries)});
}

}  // namespace vok_host
