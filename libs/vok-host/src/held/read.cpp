// Reading a held chat from its runtime, and its questions in the local form (held.hpp).
//
// A read replaces the live entry's summary, running input, events and questions wholesale:
// questions answered there while nobody here listened disappear without being announced as
// closed. A local question id is the runtime's label, ":" and the id text of that runtime's
// question, so two runtimes never share an id and a repeated approval is known again. A chat
// keeps at most kHeldQuestions open questions, whatever its runtime sends (`keep_question`).
#include <chrono>

#include "../context.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::held {

namespace {

constexpr std::string_view kQuestionFields[] = {"id",      "request", "line",    "title",
                                                "choices", "chat",    "asked_ms"};

std::uint64_t epoch_ms_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool whole(const Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

Value held_question(const Context& x, const HeldChat& chat, std::string_view label,
                    const Value& event) {
  Value out = only(event, kQuestionFields);
  const Value id = event.is_object() ? event.value("id", Value()) : Value();
  out["id"] = std::string(label) + ":" + id_text(id);
  out["remote_id"] = id;
  out["session"] = chat.session;
  out["place"] = chat.place;
  if (auto found = x.engine->store()->projects().get(chat.project); found && *found)
    out["project"] = Value{{"id", (*found)->id.str()}, {"name", (*found)->name}};
  if (auto asked = out.find("asked_ms"); asked == out.end() || asked->is_null())
    out["asked_ms"] = epoch_ms_now();
  return out;
}

namespace {

std::string id_of(const Value& question) {
  const auto it = question.find("id");
  return it != question.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> keep_question(std::vector<Value>& questions, Value question) {
  std::vector<std::string> gone;
  while (questions.size() >= kHeldQuestions) {
    gone.push_back(id_of(questions.front()));
    questions.erase(questions.begin());
  }
  questions.push_back(std::move(question));
  return gone;
}

std::vector<Value> held_questions(const Context& x) {
  std::vector<Value> out;
  x.held().with_live([&](auto& live) {
    for (const auto& [session, entry] : live)
      for (const auto& q : entry.questions) out.push_back(q);
  });
  return out;
}

void close_held_question(const Context& x, std::string_view session, std::string_view id) {
  const bool removed = x.held().with_live([&](auto& live) {
    const auto entry = live.find(session);
    if (entry == live.end()) return false;
    auto& questions = entry->second.questions;
    const auto before = questions.size();
    std::erase_if(questions, [&](const Value& q) {
      const auto it = q.find("id");
      return it != q.end() && it->is_string() && it->template get<std::string>() == id;
    });
    return questions.size() != before;
  });
  if (removed) x.feed->send(Value{{"kind", "approval_closed"}, {"id", std::string(id)}});
}

Result<Value> held_read(const Context& x, const HeldChat& chat) {
  Value answer =
      VOK_TRY(on_place(x, chat, "chat_read", Value{{"session", chat.session}, {"limit", 0}}));
  const std::string label = runtime_of(x, chat);
  const Value none;
  const auto member = [&](std::string_view key) -> const Value& {
    if (!answer.is_object()) return none;
    const auto it = answer.find(key);
    return it == answer.end() ? none : *it;
  };
  // The questions are built before the live table is locked: each reads the store once.
  std::vector<Value> questions;
  if (const Value& approvals = member("approvals"); approvals.is_array())
    for (const auto& item : approvals)
      (void)keep_question(questions, held_question(x, chat, label, item));
  x.held().with_live([&](auto& live) {
    HeldLive& entry = live[chat.session];
    entry.summary = member("summary");
    const Value& running = member("running");
    entry.running =
        running.is_string() ? std::optional<std::string>(running.get<std::string>()) : std::nullopt;
    if (!entry.running) entry.followed = false;
    entry.events.clear();
    if (const Value& logged = member("live"); logged.is_array())
      for (const auto& e : logged) entry.events.push_back(e);
    entry.questions = std::move(questions);
  });
  std::string title;
  std::uint32_t turns = 0;
  const Value& summary = member("summary");
  if (summary.is_object())
    if (auto s = summary.find("session"); s != summary.end() && s->is_object()) {
      if (auto t = s->find("title"); t != s->end() && t->is_string()) title = t->get<std::string>();
      if (auto n = s->find("turns"); n != s->end() && whole(*n))
        turns = static_cast<std::uint32_t>(n->get<std::uint64_t>() & 0xffff'ffffU);
    }
  if (title != chat.title || turns != chat.turns) {
    HeldChat changed = chat;
    changed.title = std::move(title);
    changed.turns = turns;
    // A record that cannot be written now is written again by the next read.
    (void)vok_interact::held::keep(*x.engine, changed);
  }
  return answer;
}

}  // namespace vok_host::held
