// Approval forwarding and the host's table of open approvals (approvals.hpp).
//
// Each conversation's channel approver queues the approval requests of its turns; one
// forwarder per conversation takes them off, gives each an id, keeps its notice in the table
// with the sending end of the answer, sends "approval" and starts an answer thread that waits
// for the first of: an answer through the table, the answer's sender dropped (the turn's end
// closed it), or the turn no longer waiting. Whoever removes the entry from the table sends
// its "approval_closed"; removal happens under the table's lock, so each approval closes
// exactly once. The window's answer ("approve", `answer`) removes the entry, sends the decision
// and the event in one hold of the table, and so does the answer thread's close; every other
// close sends its event after. The feed
// never calls out while it holds its own locks, so taking them inside the table's lock cannot
// deadlock.
//
// An approval of an orchestrated task's call is answered through the task's own question
// first, which stores the answer before the task acts on it (a stop right after the answer
// keeps it). That store write runs outside the table's lock: the entry is marked as being
// answered meanwhile, so every other answer finds it no longer pending, while readers still
// list it (it is not answered yet); then the hold that removes it sends the same decision to
// the asker and the event.
#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "approvals.hpp"
#include "conversations.hpp"
#include "notify/notices.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_core/time/now.hpp"
#include "vok_host/events.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/protected_folders.hpp"
#include "vok_store/scrub.hpp"
#include "vok_turn/approval/choice.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host {

namespace {

using vok_core::time::now_ms;

// The most orchestrator questions marked as being answered at once (Approvals::answering).
constexpr std::size_t kMostAnswering = 1024;

vok_os::sync::SpareThreads& approval_threads() {
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("vok-approval");
  return threads;
}

bool names_agent(const Value& notice) {
  auto request = notice.find("request");
  if (request == notice.end() || !request->is_object()) return false;
  auto agent = request->find("agent");
  return agent != request->end() && !agent->is_null();
}

bool of_session(const Value& notice, std::string_view session) {
  auto s = notice.find("session");
  return s != notice.end() && s->is_string() && s->get<std::string>() == session;
}

Value member_or_null(const Value& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? Value() : *it;
}

}  // namespace

// One open approval: its notice and the sending end of its answer. Dropping the entry drops
// the sender unanswered and wakes the answer thread.
struct Approvals::Entry {
  Value notice;
  std::optional<Answer> answer;
  CancelToken wake;        // fired when the answer is sent or dropped
  bool answering = false;  // an answer is being given through its task's question

  ~Entry() { wake.cancel(); }
  // Whether the asker still waited for it.
  bool send(Decision decision) {
    const bool heard = answer && answer->send(decision).has_value();
    answer.reset();
    wake.cancel();
    return heard;
  }
};

Approvals::Approvals(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}

Approvals::~Approvals() = default;

void Approvals::answer_tasks_with(TaskAnswer answer) {
  task_answer_ = std::move(answer);
}

bool Approvals::names_task(const Value& request) const {
  if (!task_answer_ || !request.is_object()) return false;
  const auto task = request.find("task");
  return task != request.end() && task->is_string();
}

Approvals::TaskAnswer answer_through_tasks(const vok_interact::interaction::OrchestratorSet& set) {
  return [&set](const Value& request, Approvals::Decision decision) {
    const std::string task = request["task"].get<std::string>();
    for (const auto& orchestrator : set.list()) {
      if (!orchestrator) continue;
      const auto record = orchestrator->team().task(task);
      if (!record) continue;
      // Only the very call the approval asks about: the task's open question for it.
      const auto& question = record->question;
      if (!question || question->answer) return false;
      const auto asked =
          vok_core::json::to_value(question->request, vok_core::json::InvalidUtf8::replace);
      if (!asked || member_or_null(*asked, "action") != member_or_null(request, "action") ||
          member_or_null(*asked, "input") != member_or_null(request, "input"))
        return false;
      return orchestrator->team().answer_question(task, question->id, decision).has_value();
    }
    return false;
  };
}

std::uint64_t Approvals::next_id() {
  return next_id_.fetch_add(1);
}

CancelToken Approvals::open(std::uint64_t id, Value notice, Answer answer) {
  auto entry = std::make_unique<Entry>();
  entry->notice = std::move(notice);
  entry->answer.emplace(std::move(answer));
  CancelToken wake = entry->wake;
  std::lock_guard lock(mutex_);
  open_.emplace(id, std::move(entry));
  return wake;
}

void Approvals::close(std::uint64_t id) {
  std::unique_ptr<Entry> removed;  // let go after the lock
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(id); it != open_.end()) {
    removed = std::move(it->second);
    open_.erase(it);
    // In the same hold: an answer given meanwhile through the task's question, which finds the
    // entry gone, answers after this close is out.
    feed_->send(events::event_of(events::ApprovalClosed{.id = id}));
  }
}

void Conversations::start_forwarder(ApprovalReceiver approvals, std::weak_ptr<Conv> conv) {
  approval_threads().start([weak = weak_from_this(), stop = stop_, rx = std::move(approvals),
                            conv = std::move(conv)]() mutable {
    while (true) {
      auto pending = rx.recv(stop);
      if (!pending) return;  // every approver is gone, or the host is
      auto host = weak.lock();
      if (!host) return;
      host->forward_one(std::move(*pending), conv);
    }
  });
}

void Conversations::forward_one(vok_turn::approval::PendingApproval pending,
                                const std::weak_ptr<Conv>& weak_conv) {
  const std::uint64_t id = approvals_->next_id();
  const auto& request = pending.request;
  const std::string line = vok_turn::labels::Labels(siblings_.labelers).approval_line(request);
  auto [tx, rx] = vok_os::sync::OneShot<ApprovalDecision>::channel();
  Value choices = Value::array();
  for (const auto& c : vok_turn::approval::approval_choices(request))
    if (auto v = vok_core::json::to_value(c, vok_core::json::InvalidUtf8::replace))
      choices.push_back(std::move(*v));
  Value session;
  Value chat;
  if (auto conv = weak_conv.lock()) {
    About about = conv->about();
    session = about.session;
    chat = about.title;
  }
  Value request_json;
  if (auto v = vok_core::json::to_value(request, vok_core::json::InvalidUtf8::replace))
    request_json = std::move(*v);
  events::ApprovalAsked asked{.id = id,
                              .request = std::move(request_json),
                              .line = line,
                              .title = vok_turn::approval::approval_title(request),
                              .choices = std::move(choices),
                              .session = std::move(session),
                              .chat = std::move(chat),
                              .project = notices_->task_project(request.task),
                              .place = std::nullopt};
  Value event = events::event_of(asked);
  // The table keeps the question as the event wrote it (its texts repaired, so the lists of
  // "hello" and the notices can always be written), with the time it was asked.
  Value notice = event;
  notice.erase("kind");
  notice.erase("id");
  notice["asked_ms"] = now_ms();

  const CancelToken wake = approvals_->open(id, std::move(notice), std::move(tx));
  notices_->soon();
  emit(std::move(event));

  approval_threads().start([weak = std::weak_ptr<Approvals>(approvals_),
                            pending = std::move(pending), rx = std::move(rx), wake, id]() mutable {
    // True when the turn stopped waiting; false when the answer came or was dropped.
    if (!pending.closed(wake))
      if (auto decision = rx.try_recv()) std::move(pending).answer(*decision);
    if (auto table = weak.lock()) table->close(id);
  });
}

Result<Approvals::Handed> Approvals::hand_over(std::uint64_t id, Decision decision,
                                               const NoticeCheck& check, bool close_held) {
  const auto gone = [] { return fail("that approval is no longer pending"); };
  Handed handed;
  std::unique_ptr<Entry> removed;  // let go after the lock
  const auto remove = [&](std::map<std::uint64_t, std::unique_ptr<Entry>>::iterator it) {
    removed = std::move(it->second);
    open_.erase(it);
    handed.removed = true;
    handed.heard = removed->send(decision) || handed.heard;
    if (close_held) feed_->send(events::event_of(events::ApprovalClosed{.id = id}));
  };
  Value request;
  {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end() || it->second->answering) return gone();
    if (check) VOK_TRY(check(it->second->notice));
    request = member_or_null(it->second->notice, "request");
    if (!names_task(request)) {
      remove(it);
      return handed;
    }
    it->second->answering = true;
  }
  handed.heard = task_answer_(request, decision);
  std::lock_guard lock(mutex_);
  // Closed meanwhile (its turn stopped waiting once the task took the answer, or ended): its
  // close went out with its removal.
  if (const auto it = open_.find(id); it != open_.end()) remove(it);
  return handed;
}

Status Approvals::answer(std::uint64_t id, Decision decision) {
  const Handed handed = VOK_TRY(hand_over(id, decision, {}, true));
  if (!handed.removed && !handed.heard) return fail("that approval is no longer pending");
  return {};
}

Status Approvals::answer_in(std::uint64_t id, Decision decision,
                            const std::optional<std::string>& conversation) {
  const auto belongs = [&](const Value& notice) -> Status {
    const auto session = notice.find("session");
    const bool names = session != notice.end() && session->is_string();
    if (names ? conversation && session->get<std::string>() == *conversation
              : !conversation.has_value())
      return {};
    return fail("that approval belongs to another conversation");
  };
  const Handed handed = VOK_TRY(hand_over(id, decision, belongs, false));
  if (!handed.heard) return fail("that approval is no longer pending");
  if (handed.removed) feed_->send(events::event_of(events::ApprovalClosed{.id = id}));
  return {};
}

std::string protected_refusal(std::string_view path) {
  return "a paired device may not change " + std::string(path) +
         ": files in .git and the other protected folders are changed on this computer";
}

Status may_give(const Value& request, Approvals::Decision decision, bool by_owner) {
  if (by_owner || decision == Approvals::Decision::Deny || !request.is_object()) return {};
  const auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return {};
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "acquire_capability")
    return fail("only this computer's owner connects accounts and installs tools");
  const Value input = member_or_null(request, "input");
  if (vok_runtime::approval::writes_protected(name, input))
    return fail(protected_refusal(input.at("path").get<std::string>()));
  // Links below the project may lead the path into a protected folder: the card names the
  // file it really writes.
  const Value target = member_or_null(request, "target");
  if (vok_runtime::approval::changes_file(name) && target.is_string() &&
      vok_runtime::approval::in_protected_folder(target.get<std::string>()))
    return fail(protected_refusal(target.get<std::string>()));
  return {};
}

Status may_give(const vok_interact::interaction::OrchestratorSet& set,
                const vok_store::Store& store, std::string_view question,
                Approvals::Decision decision, bool by_owner) {
  if (by_owner || decision == Approvals::Decision::Deny) return {};
  auto asked = set.asked(store, question);
  if (!asked) return fail(asked.error().message());
  if (!*asked) return {};
  auto request = vok_core::json::to_value(**asked, vok_core::json::InvalidUtf8::replace);
  if (!request) return fail(request.error().message());
  return may_give(*request, decision, by_owner);
}

Status Approvals::may_answer(std::uint64_t id, Decision decision, bool by_owner) const {
  Value request;
  {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) return {};
    request = member_or_null(it->second->notice, "request");
  }
  return may_give(request, decision, by_owner);
}

std::vector<std::pair<std::uint64_t, Value>> Approvals::pending() const {
  std::vector<std::pair<std::uint64_t, Value>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : open_) out.emplace_back(id, entry->notice);
  return out;
}

namespace {

// The row of one open approval as pages list it, a missing member as null.
Value approval_row(std::uint64_t id, const Value& notice) {
  Value entry = Value::object();
  entry["id"] = id;
  for (std::string_view key : {"request", "line", "title", "choices", "session", "chat", "project"})
    entry[std::string(key)] = member_or_null(notice, key);
  return entry;
}

}  // namespace

Value Approvals::rows() const {
  Value out = Value::array();
  for (const auto& [id, notice] : pending()) out.push_back(approval_row(id, notice));
  return out;
}

Value Approvals::questions_of(std::string_view session) const {
  Value out = Value::array();
  for (const auto& [id, notice] : pending())
    if (of_session(notice, session)) out.push_back(approval_row(id, notice));
  return out;
}

void Approvals::close_turn(std::string_view session) {
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Entry>>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (!names_agent(it->second->notice) && of_session(it->second->notice, session)) {
        removed.emplace_back(it->first, std::move(it->second));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, entry] : removed) {
    entry.reset();  // the answer thread wakes, finds the entry gone and sends nothing
    feed_->send(events::event_of(events::ApprovalClosed{.id = id}));
  }
}

Value Notices::kept_questions(const Value& have) const {
  // The tasks whose question is already shown as an open approval (its request names them).
  std::set<std::string, std::less<>> shown;
  if (have.is_array())
    for (const auto& entry : have)
      if (auto request = entry.find("request"); request != entry.end() && request->is_object())
        if (auto task = request->find("task"); task != request->end() && task->is_string())
          shown.insert(task->get<std::string>());

  const vok_turn::labels::Labels labels(parts_.labelers);
  Value out = Value::array();
  for (const auto& orchestrator : parts_.orchestrators.list()) {
    if (!orchestrator) continue;
    Value project;  // read once per orchestrator with questions
    for (const auto& kept : orchestrator->team().questions()) {
      if (shown.contains(kept.task)) continue;
      const auto task = orchestrator->team().task(kept.task);
      if (!kept.question || !task || !task->question || task->question->id != *kept.question)
        continue;  // answered or withdrawn meanwhile
      const auto& request = task->question->request;
      if (project.is_null()) project = project_object(orchestrator->project());
      Value choices = Value::array();
      for (const auto& c : vok_turn::approval::approval_choices(request))
        if (auto v = vok_core::json::to_value(c, vok_core::json::InvalidUtf8::replace))
          choices.push_back(std::move(*v));
      Value entry = Value::object();
      entry["id"] = task->question->id;
      auto request_json = vok_core::json::to_value(request, vok_core::json::InvalidUtf8::replace);
      entry["request"] = request_json ? std::move(*request_json) : Value();
      entry["line"] = vok_core::text::lossy_utf8(labels.approval_line(request));
      entry["title"] = vok_core::text::lossy_utf8(vok_turn::approval::approval_title(request));
      entry["choices"] = std::move(choices);
      entry["session"] = nullptr;
      entry["chat"] = nullptr;
      entry["project"] = project;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

namespace {

// The words of a question's notice: its title and line worded again from its request with the
// credentials scrubbed, so that no key reaches the person's phones, whole or cut short by a
// clip; a question without a readable request gives its own texts, scrubbed before any clip.
std::string notice_words(const Value& question, const vok_turn::labels::Labels& labels) {
  auto text_of = [&](std::string_view key) {
    auto v = question.find(key);
    return v != question.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string body;
  std::optional<vok_runtime::approval::ApprovalRequest> read;
  if (const auto request = question.find("request");
      request != question.end() && request->is_object())
    if (auto r = vok_core::json::from_value<vok_runtime::approval::ApprovalRequest>(*request))
      read = vok_runtime::approval::scrubbed(*r);
  if (read)
    body = vok_turn::approval::approval_title(*read) + " " + labels.approval_line(*read);
  else
    body = text_of("title") + " " + text_of("line");
  body = vok_store::scrub::scrub(body);
  return std::string(vok_core::text::trim_white_space(body));
}

}  // namespace

std::optional<Notice> question_notice(const Value& question,
                                      const vok_turn::labels::Labels& labels) {
  if (names_agent(question)) return std::nullopt;
  auto session = question.find("session");
  if (session == question.end() || !session->is_string()) return std::nullopt;
  const std::string sid = session->get<std::string>();
  std::uint64_t asked = 0;
  if (auto a = question.find("asked_ms"); a != question.end() && a->is_number_unsigned())
    asked = a->get<std::uint64_t>();
  std::string chat = "a chat";
  if (auto c = question.find("chat"); c != question.end() && c->is_string())
    chat = vok_store::scrub::scrub(c->get<std::string>());
  return Notice{fmt::format("chat:{}:{}", sid, asked),
                vok_turn::fmt::clip(chat, 60),
                vok_turn::fmt::clip(notice_words(question, labels), 140),
                "chat:" + sid,
                asked,
                true};
}

std::vector<Notice> Approvals::notices(const vok_turn::labels::Labels& labels) const {
  std::vector<Notice> out;
  for (const auto& [id, notice] : pending())
    if (auto made = question_notice(notice, labels)) out.push_back(std::move(*made));
  return out;
}

void Notices::seen(std::string_view session) {
  // A store that cannot be read leaves the entries for the next look; the page looks anyway.
  if (!session.empty()) (void)vok_interact::attention::seen_chat(*parts_.engine, session);
  parts_.feed->send(events::event_of(events::AttentionChanged{}));
}

void Approvals::answering(std::string_view question) {
  std::lock_guard held(mutex_);
  // More marks than questions anyone waits on: the forwarder missed their "answered"; a
  // question of those closed twice is the worst that follows.
  if (answering_.size() >= kMostAnswering) answering_.clear();
  answering_.emplace(question);
}

void Approvals::left_open(std::string_view question) {
  std::lock_guard held(mutex_);
  if (const auto at = answering_.find(question); at != answering_.end()) answering_.erase(at);
}

bool Approvals::closed_by_answer(std::string_view question) {
  std::lock_guard held(mutex_);
  const auto at = answering_.find(question);
  if (at == answering_.end()) return false;
  answering_.erase(at);
  return true;
}

}  // namespace vok_host
