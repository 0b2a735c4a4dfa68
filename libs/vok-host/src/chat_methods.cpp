// The chat family: methods that address one chat of this computer by its session id instead
// of the window's conversation ("chat_new", "chat_send", "chat_steer", "chat_cancel",
// "chat_approve", "chat_read", "chat_trace", "chat_context", "chat_model", "chat_rename",
// "chat_execution_mode") and the family's names of methods the host answers elsewhere
// ("chat_models", "chat_subscription_usage", "chat_worker_offers" and the seven
// "chat_model_account*" names; "chat_worker_setup", for the chat it names, is workers.cpp's). A
// computer that placed a chat here drives it with them, and so does a view that shows a chat beside
// the window's own (side by side, or in a window of its own).
//
// Each name is a row of its own, so names match whole: "chat_models" and "chat_model" are two
// methods; any other "chat_model_account" text is answered by the accounts' prefix row
// (models.cpp), and any other "chat_" text by the family's prefix row (waiting.cpp).
// Every handler resolves the chat with `chat_conv` (which opens a stored chat) except
// "chat_steer" and "chat_cancel", which act only on a turn that runs. Only "chat_send" and
// "chat_new" keep the chat open for the calls after theirs; a read or a setting opens it for
// its own call, and a model it names that cannot be set leaves it on its stored model.
//
// Scopes: a paired device may read a chat, set its mode and drive its turns ("chat_read",
// "chat_execution_mode", "chat_send", "chat_steer", "chat_cancel", "chat_approve"), as it reads,
// sets and drives the shown chat's ("transcript", "execution_mode", "send", "steer", "cancel",
// "approve"), and within the same bounds: asking stays on, and a question that acts as the
// person on this computer is not allowed from there. Every other name is the owner's: it makes
// or sets up chats placed here by another computer (a computer paired with a code is a paired
// device here), or reads what is this computer's own.
//
// Locks: "chat_send" holds the send lock for its whole run, as "send" does; the interaction
// lock is taken inside it for one short section at a time; a conversation's running slot is
// never held across a wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "approvals.hpp"
#include "context.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_turn/trace/trace.hpp"
#include "window_views.hpp"

namespace vok_host {

// The members the chat family reads; each handler reads those it names.
struct ChatParams {
  std::string session;
  std::string model;
  // "chat_new"
  std::string origin;
  std::string origin_project;
  std::string name;
  // "chat_send", "chat_steer"
  std::string text;
  bool ask = true;
  std::optional<Value> execution_mode;
  std::optional<std::uint64_t> execution_mode_revision;
  std::vector<std::string> images;
  // "chat_approve"
  Value decision;
  std::optional<std::uint64_t> id;
  // "chat_send", "chat_approve": "_owner", the owner calls
  bool owner = false;
  // "chat_read"
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> limit;
  // "chat_trace"
  std::optional<std::uint64_t> index;
  // "chat_model", "chat_rename", "chat_execution_mode"
  std::string spec;
  std::string title;
  Value mode;
  std::optional<std::uint64_t> revision;
};

namespace {

constexpr auto kChatParams = params::record<ChatParams>(
    params::field("session", &ChatParams::session), params::field("model", &ChatParams::model),
    params::field("origin", &ChatParams::origin),
    params::field("origin_project", &ChatParams::origin_project),
    params::field("name", &ChatParams::name), params::field("text", &ChatParams::text),
    params::field("ask", &ChatParams::ask),
    params::field("execution_mode", &ChatParams::execution_mode),
    params::field("execution_mode_revision", &ChatParams::execution_mode_revision),
    params::field("images", &ChatParams::images), params::field("decision", &ChatParams::decision),
    params::field("id", &ChatParams::id), params::field("before", &ChatParams::before),
    params::field("limit", &ChatParams::limit), params::field("index", &ChatParams::index),
    params::field("spec", &ChatParams::spec), params::field("title", &ChatParams::title),
    params::field("mode", &ChatParams::mode), params::field("revision", &ChatParams::revision),
    params::field("_owner", &ChatParams::owner));

constexpr std::uint64_t kChatReadPage = 30;

bool chat_text_blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

std::string lock_failure(vok_os::sync::WaitError error) {
  return std::string(vok_os::sync::to_string(error));
}

// The family's name of a method the host answers under another name: that method's answer,
// with the params unchanged.
Result<Value> chat_forward(std::string_view method, const Context& x, const Value& p,
                           const CancelToken& c) {
  const rows::Row* row = rows::find(method);
  if (!row) return fail(fmt::format("unknown method `{}`", method));
  return rows::answer(*row, method, x, p, c);
}

// A method's name as a template argument.
template <std::size_t N>
struct MethodName {
  char text[N];
  constexpr MethodName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The params of the method a family's name answers under another name: that row's, as given.
template <MethodName kMethod>
std::span<const rows::ShapeMember> forwarded_shape() {
  const rows::Row* row = rows::find(kMethod.view());
  return row && row->params_shape ? row->params_shape() : std::span<const rows::ShapeMember>{};
}

template <MethodName kMethod>
Result<Value> forwarded_answer(const Context& x, const Value& p, const CancelToken& c) {
  return chat_forward(kMethod.view(), x, p, c);
}

// The family's name of `kMethod`, which reads that method's params.
template <MethodName kMethod>
constexpr rows::Reading forwarded() {
  return rows::Reading{&forwarded_answer<kMethod>, &forwarded_shape<kMethod>};
}

enum class ChatSetting : std::uint8_t { model, title, execution_mode };

namespace json = vok_core::json;

// The project a new chat beside opened in.
struct ChatProject {
  std::string id;
  std::string name;
};
constexpr auto kChatProject = answers::record<ChatProject>(json::field("id", &ChatProject::id),
                                                           json::field("name", &ChatProject::name));

// What "chat_new" answers: the chat, its project and its summary.
struct ChatMade {
  std::string session;
  Value project;  // written by kChatProject
  Value summary;
};
constexpr auto kChatMade = answers::record<ChatMade>(json::field("session", &ChatMade::session),
                                                     json::field("project", &ChatMade::project),
                                                     json::field("summary", &ChatMade::summary));
constexpr auto kChatMadeTypes = std::to_array<answers::PageType>({
    {.member = "project", .type = "{ id: string; name: string }"},
    {.member = "summary", .type = "Summary"},
});

struct ChatStarted {
  bool started = true;
};
constexpr auto kChatStarted =
    answers::record<ChatStarted>(json::field("started", &ChatStarted::started));

struct ChatQueued {
  bool queued = true;
};
constexpr auto kChatQueued =
    answers::record<ChatQueued>(json::field("queued", &ChatQueued::queued));

Result<Value> chat_new(const Context& x, const ChatParams& p, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  auto project = vok_interact::held::origin_project(*x.engine, p.origin, p.origin_project, p.name);
  if (!project) return std::unexpected(host_error(project.error()));
  SharedConv conv = VOK_TRY(host.open_sibling(std::nullopt, project->id.str()));
  {
    auto ix = conv->lock(cancel);
    if (!ix) return fail(lock_failure(ix.error()));
    if (!p.model.empty())
      if (auto switched = (**ix).conversation().switch_model(p.model); !switched)
        return std::unexpected(host_error(switched.error()));
    conv->note(**ix);
  }
  const std::string session = conv->session();
  host.keep_open(conv);
  return answers::of(
      kChatMade, ChatMade{.session = session,
                          .project = answers::of(kChatProject, ChatProject{.id = project->id.str(),
                                                                           .name = project->name}),
                          .summary = x.views().summary_of(conv)});
}

Result<Value> chat_send(const Context& x, const ChatParams& p, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  if (chat_text_blank(p.text)) return fail("nothing to send");
  // As the window's "send": a turn that asks nobody runs only as this computer's owner says.
  if (!p.ask && !p.owner) return fail("asking can be switched off only in this computer's window");
  auto held = x.send_lock().lock(cancel);
  if (!held) return fail(lock_failure(held.error()));
  SharedConv conv = VOK_TRY(host.chat_conv(p.session, p.model, true, cancel));
  if (!p.model.empty() && !conv->is_running()) {
    auto ix = conv->lock(cancel);
    if (!ix) return fail(lock_failure(ix.error()));
    if (auto switched = (**ix).conversation().switch_model(p.model); !switched)
      return std::unexpected(host_error(switched.error()));
    conv->note(**ix);
  }
  if (p.execution_mode) {
    auto mode = vok_core::json::from_value<vok_core::ExecutionMode>(*p.execution_mode);
    if (!mode) return fail(mode.error().message());
    const std::uint64_t revision = p.execution_mode_revision.value_or(0);
    auto ix = conv->lock(cancel);
    if (!ix) return fail(lock_failure(ix.error()));
    const auto summary = (**ix).views().summary();
    if (summary.execution_mode != *mode || summary.execution_mode_revision != revision)
      return fail("the execution mode changed; review it and send again");
  }
  auto attached = VOK_TRY(host.turns().attachments(p.images, conv, cancel));
  vok_os::sync::OneShot<bool>::Receiver begun;
  VOK_TRY(host.turns().start_with(conv, p.text, p.ask, std::move(attached), &begun));
  (void)begun.recv(cancel);
  return answers::of(kChatStarted, ChatStarted{});
}

Result<Value> chat_steer(const Context& x, const ChatParams& p, const CancelToken&) {
  Conversations& host = x.conversations;
  SharedConv conv = host.conv_of(p.session);
  auto running = conv ? conv->running() : std::nullopt;
  if (!running) return fail("no turn is running");
  VOK_TRY(running->steer(p.text));
  return answers::of(kChatQueued, ChatQueued{});
}

Result<Value> chat_cancel(const Context& x, const ChatParams& p, const CancelToken&) {
  Conversations& host = x.conversations;
  SharedConv conv = host.conv_of(p.session);
  auto running = conv ? conv->running() : std::nullopt;
  if (!running) return fail("no turn is running");
  auto drained = running->control.cancel.cancel_and_wait();
  if (!drained) return fail(drained.error().message());
  return answers::done();
}

Result<Value> chat_approve(const Context& x, const ChatParams& p, const CancelToken&) {
  Approvals& approvals = x.approvals();
  auto decision = vok_core::json::from_value<ApprovalDecision>(p.decision);
  if (!decision) return fail(decision.error().message());
  const std::uint64_t id = p.id.value_or(0);
  // Only an approval the chat itself asked is answered here.
  bool of_chat = false;
  for (const auto& [open, notice] : approvals.pending())
    if (open == id) {
      auto s = notice.find("session");
      of_chat = s != notice.end() && s->is_string() && s->get<std::string>() == p.session;
    }
  if (!of_chat) return fail("that approval is no longer pending");
  // As the window's "approve": a paired device may turn down, never allow, what acts as the
  // person on this computer (an account connected, a tool installed, a protected folder).
  VOK_TRY(approvals.may_answer(id, *decision, p.owner));
  VOK_TRY(approvals.answer(id, *decision));
  return answers::done();
}

// "chat_read": the chat's summary, its last page of turns, the input of the turn that runs (null
// when none runs), the feed's events since that turn began and the feed's position, and the
// questions waiting.
struct ChatReadAnswer {
  Value summary;
  Value transcript;
  Value running{};
  Value live;
  std::uint64_t seq = 0;
  Value approvals;
};
constexpr auto kChatRead = answers::record<ChatReadAnswer>(
    vok_core::json::field("summary", &ChatReadAnswer::summary),
    vok_core::json::field("transcript", &ChatReadAnswer::transcript),
    vok_core::json::field("running", &ChatReadAnswer::running),
    vok_core::json::field("live", &ChatReadAnswer::live),
    vok_core::json::field("seq", &ChatReadAnswer::seq),
    vok_core::json::field("approvals", &ChatReadAnswer::approvals));
constexpr auto kChatReadTypes = std::to_array<answers::PageType>({
    {"summary", "Summary"},
    {"transcript", "TranscriptTurn[]"},
    {"running", "string | null"},
    {"live", "HostEvent[]"},
    {"approvals", "Approval[]"},
});

Result<Value> chat_read(const Context& x, const ChatParams& p, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  SharedConv conv = VOK_TRY(host.chat_conv(p.session, p.model, false, cancel));
  std::optional<std::uint32_t> before;
  if (p.before)
    before = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*p.before, std::numeric_limits<std::uint32_t>::max()));
  auto turns = vok_interact::interaction::transcript(
      *x.engine, x.agents().labelers(), conv->session(), before, p.limit.value_or(kChatReadPage));
  if (!turns) return std::unexpected(host_error(turns.error()));
  // The running turn, the summary and the stored turns of one moment (leave_open_turn).
  FeedPosition position;
  Value summary;
  conv->at_one_moment([&](bool turn_open) {
    leave_open_turn(*conv, turn_open, *turns);
    position = x.feed->position(conv->session());
    // A turn noted as stored no longer runs here; its "turn_finished" comes after `seq`.
    if (!turn_open) position.log.clear();
    summary = x.views().summary_of(conv);
  });
  Value transcript = VOK_TRY(answers::json_of(*turns));
  Value running = position.running();
  Value live = Value::array();
  for (const auto& event : position.log)
    if (event) live.push_back(*event);
  return answers::of(kChatRead,
                     ChatReadAnswer{.summary = std::move(summary),
                                    .transcript = std::move(transcript),
                                    .running = std::move(running),
                                    .live = std::move(live),
                                    .seq = position.seq,
                                    .approvals = x.approvals().questions_of(conv->session())});
}

Result<Value> chat_trace(const Context& x, const ChatParams& p, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  SharedConv conv = VOK_TRY(host.chat_conv(p.session, p.model, false, cancel));
  std::optional<std::uint32_t> index;
  // A turn index is 32 bits wide: a larger count names the turn of its low 32 bits.
  if (p.index) index = static_cast<std::uint32_t>(*p.index & 0xffff'ffffU);
  auto found = x.views().trace_of(conv, index, cancel);
  if (!found) return Value();
  return answers::json_of(*found);
}

Result<Value> chat_context(const Context& x, const ChatParams& p, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  SharedConv conv = VOK_TRY(host.chat_conv(p.session, p.model, false, cancel));
  if (auto running = conv->running()) {
    auto live = vok_turn::trace::interpret(running->control.recorder->snapshot());
    if (live.requests.empty()) return fail("no context yet");
    return answers::json_of(
        vok_turn::inspect::ContextView::build(live.requests.back(), false, std::nullopt, {}));
  }
  auto ix = conv->lock(cancel);
  if (!ix) return fail(lock_failure(ix.error()));
  auto view = (**ix).views().context_view();
  if (!view) return std::unexpected(host_error(view.error()));
  return answers::json_of(*view);
}

template <ChatSetting setting>
Result<Value> chat_setting(const Context& x, const ChatParams& p, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  SharedConv conv = VOK_TRY(host.chat_conv(p.session, p.model, false, cancel));
  std::optional<vok_core::ExecutionMode> mode;
  switch (setting) {
    case ChatSetting::model:
      if (conv->is_running())
        return fail("the agent is working; wait for the turn to finish or stop it");
      break;
    case ChatSetting::title:
      if (conv->is_running()) return fail("this chat is working; rename it when it finishes");
      break;
    case ChatSetting::execution_mode: {
      auto decoded = vok_core::json::from_value<vok_core::ExecutionMode>(p.mode);
      if (!decoded) return fail(decoded.error().message());
      mode = *decoded;
      break;
    }
  }
  {
    auto ix = conv->lock(cancel);
    if (!ix) return fail(lock_failure(ix.error()));
    Interaction& interaction = **ix;
    switch (setting) {
      case ChatSetting::model:
        if (auto switched = interaction.conversation().switch_model(p.spec); !switched)
          return std::unexpected(host_error(switched.error()));
        break;
      case ChatSetting::title:
        if (auto renamed = interaction.conversation().rename_session(conv->session(), p.title);
            !renamed)
          return std::unexpected(host_error(renamed.error()));
        break;
      case ChatSetting::execution_mode:
        if (auto set = interaction.conversation().set_execution_mode(p.revision.value_or(0), *mode);
            !set)
          return std::unexpected(host_error(set.error()));
        break;
    }
    conv->note(interaction);
  }
  return x.views().summary_of(conv);
}

}  // namespace

std::span<const rows::Row> chat_rows() {
  using rows::row;
  static constexpr auto kRows = std::to_array<rows::Row>({
      row("chat_new")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_new>)
          .returns(answers::typed_shape<kChatMade, kChatMadeTypes>),
      row("chat_send")
          .device()
          .refused_when_held()
          .gives(rows::kOwner)
          .by(params::reads<kChatParams, &chat_send>)
          .returns(answers::shape<kChatStarted>),
      row("chat_steer")
          .device()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_steer>)
          .returns(answers::shape<kChatQueued>),
      row("chat_cancel")
          .device()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_cancel>)
          .returns(answers::shape<answers::kDone>),
      row("chat_approve")
          .device()
          .refused_when_held()
          .gives(rows::kOwner)
          .by(params::reads<kChatParams, &chat_approve>)
          .returns(answers::shape<answers::kDone>),
      // A paired browser's page reads a chat by its id as the owner's does (its new chat, for
      // the revision of its mode).
      row("chat_read")
          .device()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_read>)
          .returns(answers::typed_shape<kChatRead, kChatReadTypes>),
      row("chat_trace")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_trace>)
          .returns_page("Trace | null"),
      row("chat_context")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_context>)
          .returns_page("ContextView"),
      // The chat's summary after the change.
      row("chat_model")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_setting<ChatSetting::model>>)
          .returns_page("Summary"),
      row("chat_rename")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_setting<ChatSetting::title>>)
          .returns_page("Summary"),
      // A paired browser's new chat starts in the mode its box shows: set on the admitted
      // conversation before its work starts. A device sets the shown chat's mode with
      // "execution_mode" too.
      row("chat_execution_mode")
          .device()
          .refused_when_held()
          .by(params::reads<kChatParams, &chat_setting<ChatSetting::execution_mode>>)
          .returns_page("Summary"),
      row("chat_models")
          .owner()
          .refused_when_held()
          .by(forwarded<"models">())
          .returns_page("Backend[]"),
      row("chat_subscription_usage")
          .owner()
          .refused_when_held()
          .by(forwarded<"subscription_usage">())
          .returns_page("SubscriptionUsage[]"),
      row("chat_worker_offers")
          .owner()
          .refused_when_held()
          .by(forwarded<"worker_offers">())
          .returns_page("WorkerOffer[]"),
      row("chat_model_accounts")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_accounts">())
          .returns_page("ModelAccount[]"),
      row("chat_model_account_key")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_account_key">())
          .returns_page("ModelAccount"),
      row("chat_model_account_add")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_account_add">())
          .returns_page("ModelAccount"),
      row("chat_model_account_usage")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_account_usage">())
          .returns_page("SubscriptionUsage | null"),
      row("chat_model_account_rename")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_account_rename">())
          .returns_page("ModelAccount"),
      row("chat_model_account_remove")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_account_remove">())
          .returns(answers::shape<answers::kDone>),
      row("chat_model_account_reconnect")
          .owner()
          .refused_when_held()
          .by(forwarded<"model_account_reconnect">())
          .returns_page("ModelAccount"),
  });
  return kRows;
}

}  // namespace vok_host
