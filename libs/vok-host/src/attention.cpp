// The attention methods: the "Waiting for you" list of this runtime and of the runtimes it
// follows ("attention", "attention_all"), marking a chat's items seen, opening and clearing an
// item, and answering a linked runtime's question (vok_interact::attention and links). The
// list is read from the store on every call; a change of it is told to the page with
// {"kind": "attention"} after the change.
//
// The attention forwarder follows the events of every orchestrator of the application and
// keeps the page's lists in step: the conversation of an agent whose entry changed, or of an
// automation's run that changed, read from the stored run ("sessions"), an answered question
// closed ("approval_closed"), and, whenever something may need the person, a look of the
// notifier and {"kind": "attention"}.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "attention.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "notify/notices.hpp"
#include "orchestration.hpp"
#include "params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_host/window.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_interact/attention_item/item_records.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host {

namespace {

namespace attention = vok_interact::attention;
using FollowedLinks = vok_interact::links::Links;

struct SeenParams {
  std::string session;
};
constexpr auto kSeenParams =
    params::record<SeenParams>(params::field("session", &SeenParams::session));

struct ItemParams {
  std::string id;
  std::string runtime;  // empty: this runtime
  bool own_page = false;
};
constexpr auto kItemParams = params::record<ItemParams>(
    params::field("id", &ItemParams::id), params::field("runtime", &ItemParams::runtime),
    params::field("_own_page", &ItemParams::own_page));

struct AnswerParams {
  std::string id;
  std::string runtime;
  Value decision;  // null when missing
};
constexpr auto kAnswerParams = params::record<AnswerParams>(
    params::field("id", &AnswerParams::id), params::field("runtime", &AnswerParams::runtime),
    params::field("decision", &AnswerParams::decision));

struct GoParams {
  std::string runtime;
  std::string id;
};
constexpr auto kGoParams = params::record<GoParams>(params::field("runtime", &GoParams::runtime),
                                                    params::field("id", &GoParams::id));

struct Everywhere {
  Value items;
  std::vector<std::string> notes;
  std::vector<std::string> away;
};
constexpr auto kEverywhere =
    answers::record<Everywhere>(vok_core::json::field("items", &Everywhere::items),
                                vok_core::json::field("notes", &Everywhere::notes),
                                vok_core::json::field("away", &Everywhere::away));
constexpr auto kEverywhereTypes =
    std::to_array<answers::PageType>({{.member = "items", .type = "AttentionItem[]"}});

// An item's kind and its question's buttons as the page reads them.
constexpr auto kItemTypes = std::to_array<answers::PageType>({
    {.member = "kind", .type = "AttentionKind"},
    {.member = "choices", .type = "Choice[]"},
});

// An opened (or cleared) item: the item's members, then "text", the saved text behind it (null
// when there is none, or none this reader is shown).
constexpr std::string_view kOpenedText = "text";
std::span<const rows::ShapeMember> opened_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    const auto item = answers::typed_record_members<attention::records::kItem, kItemTypes>();
    std::vector<rows::ShapeMember> members(item.begin(), item.end());
    members.push_back({.name = kOpenedText, .type = "string | null", .optional = false});
    return members;
  }();
  return out;
}

struct Ok {
  bool ok = true;
};
constexpr auto kOk = answers::record<Ok>(vok_core::json::field("ok", &Ok::ok));

using answers::json_of;

Result<Value> linked_call(const FollowedLinks& links, std::string_view runtime,
                          std::string_view method, Value params) {
  auto link = links.get(runtime);
  if (!link) return std::unexpected(host_error(link.error()));
  auto answered = (*link)->call(method, std::move(params));
  if (!answered) return std::unexpected(host_error(answered.error()));
  return std::move(*answered);
}

vok_os::sync::SpareThreads& attention_feed_threads() {
  static vok_os::sync::SpareThreads& threads =
      vok_os::sync::SpareThreads::kept("vok-attention-feed");
  return threads;
}

// A text member of an orchestrator event (its JSON form: the envelope with the kind's members
// and its "type"); none when it is missing or of another type.
std::optional<std::string> text_of(const Value& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The agent whose conversation's entry an event changes, when the event names it itself.
std::optional<std::string> agent_named(const Value& event, std::string_view type) {
  if (type == "agent_spawned" || type == "agent_state") return text_of(event, "agent");
  if (type == "task_created") return text_of(event, "owner");
  return std::nullopt;
}

// Whether the person may be needed: a question asked or answered, work queued, finished or
// posted, a run of an automation.
bool may_need_the_person(const Value& event, std::string_view type) {
  if (type == "automation") return text_of(event, "run").has_value();
  return type == "task_queued" || type == "asked" || type == "task_finished" || type == "posted" ||
         type == "answered";
}

constexpr std::string_view kAttentionTarget = "vok_host::attention";

// "attention_go": the linked runtime's page in this window, opened at the item; a failure in
// the link's words.
Result<Value> attention_go(const Context& x, const GoParams& p, const CancelToken& cancel) {
  const auto& links = x.followed_links();
  const auto page = links.page(p.runtime);
  if (!page) return fail(fmt::format("{} is not linked here", p.runtime));
  WindowPort* window = x.setup().window.get();
  Status visited =
      window ? window->visit(page->address, page->token, p.id, cancel)
             : Status(fail(fmt::format("there is no window to open {} in", page->address)));
  if (!visited)
    return fail(links.words(p.runtime, vok_interact::InteractError(visited.error().message())));
  return answers::done();
}

}  // namespace

std::shared_ptr<Notices> Notices::create(Parts parts, const HostSetup& setup) {
  std::shared_ptr<Notices> notices(new Notices(std::move(parts)));
  notices->notifier_ =
      std::make_unique<notify::Notifier>(notices->parts_.engine, setup.secrets, setup.push);
  if (setup.token_file)
    notices->notifier_->use_tokens(vok_server::access::Tokens(*setup.token_file));
  return notices;
}

void Notices::start(const CancelToken& stop_token) {
  attention_feed_threads().start([weak = weak_from_this(), stop = stop_token,
                                  rx = parts_.orchestrators.subscribe()]() mutable {
    while (true) {
      auto next = rx.recv(stop);
      if (!next && next.error().reason != vok_os::sync::WaitError::lagged) return;
      auto notices = weak.lock();
      if (!notices) return;
      if (!next) {
        // The events themselves are lost: any list may be stale.
        notices->parts_.feed->send(events::event_of(events::SessionsChanged{}));
        continue;
      }
      notices->forward(*next);
    }
  });
}

Value Notices::task_project(const std::optional<std::string>& task) const {
  if (!task) return Value();
  for (const auto& orchestrator : parts_.orchestrators.list())
    if (orchestrator && orchestrator->team().task(*task))
      return project_object(orchestrator->project());
  return Value();
}

Value Notices::project_object(const std::string& id) const {
  Value out = Value::object();
  out["id"] = id;
  // A project the store cannot read (or no longer holds) keeps its id as its name.
  auto found = parts_.engine->store()->projects().get(id);
  out["name"] = found && *found ? (**found).name : id;
  return out;
}

void Notices::forward(const vok_orchestrate::OrchEvent& event) {
  const auto emit = [this](Value e) { parts_.feed->send(std::move(e)); };
  if (!event.is_object()) return;
  const std::string type = text_of(event, "type").value_or("");
  const std::string project = text_of(event, "project").value_or("");
  // Every chat watching the project's orchestration stream gets a copy of its own; the
  // streamed text pieces are too many to copy.
  if (!vok_host::orchestration::is_text_piece(event)) {
    const auto watchers =
        parts_.subscribers->aliases(ResourceSubscribers::ResourceKind::Project, project, "orch");
    if (!watchers.empty()) {
      const vok_turn::labels::Labels labels(parts_.labelers);
      const vok_turn::activity::ArtifactNames no_names;
      // The cards of the tasks' calls are read where the project's orchestrator keeps them.
      orchestration::TaskCalls calls;
      for (const auto& o : parts_.orchestrators.list())
        if (o->project() == project) calls = orchestration::TaskCalls(parts_.engine->store(), o);
      const events::Orch rendered =
          vok_host::orchestration::orch_record(labels, no_names, calls, event);
      for (const auto& ref : watchers) {
        events::Orch copy = rendered;
        copy.session = ref.location.session;
        copy.ref = ref;
        emit(events::event_of(copy));
      }
    }
  }
  if ((type == "group" || type == "posted") && parts_.groups) parts_.groups(event);
  std::optional<std::string> agent = agent_named(event, type);
  if (type == "task_finished") {
    if (auto task = text_of(event, "task")) {
      for (const auto& o : parts_.orchestrators.list()) {
        if (auto record = o->team().task(*task)) {
          agent = record->owner;
          break;
        }
      }
    }
  }
  if (agent)
    emit(events::event_of(
        events::SessionsChanged{.session = fmt::format("agent:{}:{}", project, *agent)}));
  if (!may_need_the_person(event, type)) return;
  if (type == "answered") {
    // A question "approve" answered was closed by that call.
    if (auto question = text_of(event, "question");
        question && !(parts_.approvals && parts_.approvals->closed_by_answer(*question)))
      emit(events::event_of(events::ApprovalClosed{.id = *question}));
  }
  if (type == "automation") {
    // The run's conversation changed its entry; a run no longer stored names none.
    if (auto run = vok_orchestrate::runs::stored_automation_run(*parts_.engine->store(),
                                                                *text_of(event, "run"))) {
      if (*run) emit(events::event_of(events::SessionsChanged{.session = (*run)->conversation}));
    } else {
      vok_os::log::error(kAttentionTarget, "could not refresh execution attention",
                         {{"error", run.error().message()}});
    }
  }
  soon();
  emit(events::event_of(events::AttentionChanged{}));
}

const vok_interact::links::Links& Conversations::followed_links() const {
  static const FollowedLinks kNone;
  return followed_links_ ? *followed_links_ : kNone;
}

namespace {

vok_turn::labels::Labels attention_labels(const Context& x) {
  return vok_turn::labels::Labels(x.agents().siblings().labelers);
}

Result<Value> attention_list(const Context& x, const Value&, const CancelToken&) {
  auto items = attention::try_list(*x.engine, attention_labels(x));
  if (!items) return std::unexpected(host_error(items.error()));
  return json_of(*items);
}

}  // namespace

Result<Value> attention_everywhere(const Context& x) {
  const FollowedLinks& followed = x.followed_links();
  auto items = attention::try_everywhere(*x.engine, attention_labels(x), followed);
  if (!items) return std::unexpected(host_error(items.error()));
  return answers::of(kEverywhere, Everywhere{.items = VOK_TRY(json_of(*items)),
                                             .notes = attention::link_notes(followed, false),
                                             .away = attention::away(followed)});
}

namespace {

Result<Value> attention_all(const Context& x, const Value&, const CancelToken&) {
  return attention_everywhere(x);
}

Result<Value> attention_seen(const Context& x, const SeenParams& p, const CancelToken&) {
  const std::size_t cleared = attention::seen_chat(*x.engine, p.session);
  if (cleared > 0) x.feed->send(events::event_of(events::AttentionChanged{}));
  return Value(cleared);
}

// Opens (or with `clear` clears) an item of this runtime, or of the linked "runtime".
template <bool clear>
Result<Value> attention_item(const Context& x, const ItemParams& p, const CancelToken&) {
  if (!p.runtime.empty()) {
    Value asked = Value::object();
    asked["id"] = p.id;
    auto answered = VOK_TRY(linked_call(x.followed_links(), p.runtime,
                                        clear ? "attention_clear" : "attention_open", asked));
    if (clear) return Value::object();
    return answered;
  }
  const auto items = attention::list(*x.engine, attention_labels(x));
  auto it = std::ranges::find(items, p.id, &attention::Item::id);
  if (it == items.end()) return fail("that is no longer waiting");
  if (it->kind != attention::Kind::Question) {
    auto cleared = attention::clear(*x.engine, *it);
    if (!cleared) return std::unexpected(host_error(cleared.error()));
    x.feed->send(events::event_of(events::AttentionChanged{}));
  } else if (clear) {
    return fail("a question leaves when it is answered");
  }
  Value answer = VOK_TRY(json_of(*it));
  const auto reader = p.own_page ? attention::Reader::Owner : attention::Reader::Other;
  auto text = attention::text(*x.engine, *it, reader);
  answer[kOpenedText] = text ? Value(*text) : Value();
  return answer;
}

Result<Value> attention_answer(const Context& x, const AnswerParams& p, const CancelToken&) {
  auto parsed = vok_core::json::from_value<ApprovalDecision>(p.decision);
  if (!parsed) return fail(parsed.error().message());
  Value asked = Value::object();
  asked["id"] = p.id;
  asked["decision"] = VOK_TRY(json_of(*parsed));
  VOK_TRY(linked_call(x.followed_links(), p.runtime, "approve", std::move(asked)));
  return answers::of(kOk, Ok{});
}

}  // namespace

std::span<const rows::Row> attention_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("attention")
          .device()
          .local()
          .by(params::none(&attention_list))
          .returns_page("AttentionItem[]"),
      rows::row("attention_all")
          .device()
          .local()
          .by(params::none(&attention_all))
          .returns(answers::typed_shape<kEverywhere, kEverywhereTypes>),
      // How many of the chat's items were cleared.
      rows::row("attention_seen")
          .device()
          .local()
          .by(params::reads<kSeenParams, &attention_seen>)
          .returns_page("number"),
      // The saved text behind an item comes whole only to the window's own page.
      rows::row("attention_open")
          .device()
          .refused_when_held()
          .gives(rows::kOwnPage)
          .by(params::reads<kItemParams, &attention_item<false>>)
          .returns_page("OpenedItem"),
      rows::row("attention_clear")
          .device()
          .refused_when_held()
          .gives(rows::kOwnPage)
          .by(params::reads<kItemParams, &attention_item<true>>)
          .returns_page("OpenedItem | Record<string, never>"),
      // It answers another runtime's question as this one: the owner's alone, never a paired
      // device's or a linked runtime's.
      rows::row("attention_answer")
          .owner()
          .local()
          .by(params::reads<kAnswerParams, &attention_answer>)
          .returns(answers::shape<kOk>),
      // Another runtime's page replaces this window's own: only the window's page asks it.
      rows::row("attention_go")
          .owner()
          .local()
          .window_only("only this computer's window opens another runtime's page")
          .by(params::reads<kGoParams, &attention_go>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

std::span<const rows::PageRecord> attention_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"AttentionItem", answers::typed_record_shape<attention::records::kItem, kItemTypes>},
      {"OpenedItem", &opened_members},
  });
  return kRecords;
}

}  // namespace vok_host
