// Reading a held chat from its runtime, and its questions in the local form (held.hpp).
//
// A read replaces the live entry's summary, running input, events and questions wholesale:
// questions answered there while nobody here listened disappear without being announced as
// closed. A local question id is the runtime's label, ":" and the id text of that runtime's
// question, so two runtimes never share an id and a repeated approval is known again. A chat
// keeps at most kHeldQuestions open questions and every held chat together kHeldQuestionBytes,
// each cut to what its card shows, whatever the runtimes send (`held_question`,
// `keep_question`); its summary, running input and events are cut the same way
// (`held_summary_kept`, `held_input`, `held_events_kept`).
#include <algorithm>
#include <chrono>

#include "../context.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::held {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kMark = "\u2026";
constexpr std::size_t kChoiceTextBytes = 256;
constexpr std::size_t kRequestTextBytes = 256;

std::uint64_t epoch_ms_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// `text` when it has at most `bytes` bytes, else its longest prefix that leaves room for the
// mark, then the mark.
std::string cut_text(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::string out(vok_core::text::prefix_at_boundary(text, bytes - kMark.size()));
  out += kMark;
  return out;
}

// The text of `key` cut to `bytes`; null for a member that is missing or not a text.
Value text_member(const Value& object, std::string_view key, std::size_t bytes) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return Value();
  return cut_text(it->get_ref<const std::string&>(), bytes);
}

// `value` with its keys and texts taking at most `budget` bytes together (each scalar and
// container counts a little too): texts are cut where the budget ends, and the members and
// items after it are left out.
Value cut_value(const Value& value, std::size_t& budget) {
  const auto spend = [&](std::size_t n) { budget -= std::min(budget, n); };
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    Value out = cut_text(text, std::max(budget, kMark.size()));
    spend(text.size());
    return out;
  }
  if (value.is_object()) {
    spend(2);
    Value out = Value::object();
    for (const auto& [key, member] : value.items()) {
      if (budget == 0 || key.size() >= budget) break;
      spend(key.size());
      out[key] = cut_value(member, budget);
    }
    return out;
  }
  if (value.is_array()) {
    spend(2);
    Value out = Value::array();
    for (const auto& item : value) {
      if (budget == 0) break;
      out.push_back(cut_value(item, budget));
    }
    return out;
  }
  spend(8);
  return value;
}

// The call as the card shows it: its action, who asks, the file it writes and its input.
Value cut_request(const Value& request) {
  if (!request.is_object()) return Value();
  Value out = Value::object();
  for (const std::string_view key : {"action"sv, "agent"sv, "task"sv})
    if (request.contains(key)) out[std::string(key)] = text_member(request, key, kRequestTextBytes);
  if (request.contains("target")) out["target"] = text_member(request, "target", kCardLineBytes);
  if (auto input = request.find("input"); input != request.end()) {
    std::size_t budget = kCardInputBytes;
    out["input"] = cut_value(*input, budget);
  }
  return out;
}

Value cut_choices(const Value& choices) {
  if (!choices.is_array()) return Value();
  Value out = Value::array();
  for (const auto& choice : choices) {
    if (out.size() == kCardChoices) break;
    if (!choice.is_object()) continue;
    Value kept = Value::object();
    for (const std::string_view key : {"label"sv, "decision"sv, "hint"sv})
      if (choice.contains(key)) kept[std::string(key)] = text_member(choice, key, kChoiceTextBytes);
    out.push_back(std::move(kept));
  }
  return out;
}

std::size_t written_bytes(const Value& card) {
  vok_core::json::CountingSink sink;
  vok_core::json::TextWriter writer(sink, vok_core::json::InvalidUtf8::replace);
  (void)writer.value(card);  // counting never refuses, and ill-formed text is replaced
  return sink.count();
}

}  // namespace

std::string held_input(std::string_view input) {
  return cut_text(input, kCardLineBytes);
}

Value held_summary_kept(const Value& summary) {
  if (!summary.is_object()) return Value();
  Value out = Value::object();
  std::size_t budget = kHeldSummaryBytes;
  for (const std::string_view key : {"session"sv, "model"sv, "grants"sv})
    if (const auto it = summary.find(key); it != summary.end() && budget > 0)
      out[std::string(key)] = cut_value(*it, budget);
  return out;
}

std::vector<Value> held_events_kept(const Value& live) {
  std::vector<Value> out;
  if (!live.is_array()) return out;
  std::size_t budget = kHeldLiveBytes;
  for (const auto& event : live) {
    if (budget == 0) break;
    out.push_back(cut_value(event, budget));
  }
  return out;
}

namespace {

std::string id_of(const Value& question) {
  const auto it = question.find("id");
  return it != question.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool whole(const Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::optional<Value> held_question(const Context& x, const HeldChat& chat, std::string_view label,
                                   const Value& event) {
  const Value none = Value::object();
  const Value& from = event.is_object() ? event : none;
  const Value id = from.value("id", Value());
  const std::string id_texts = id_text(id);
  if (id_texts.size() > kCardIdBytes) return std::nullopt;
  Value out = Value::object();
  out["id"] = std::string(label) + ":" + id_texts;
  if (from.contains("request")) out["request"] = cut_request(from["request"]);
  if (from.contains("line")) out["line"] = text_member(from, "line", kCardLineBytes);
  if (from.contains("title")) out["title"] = text_member(from, "title", kCardTitleBytes);
  if (from.contains("choices")) out["choices"] = cut_choices(from["choices"]);
  if (from.contains("chat")) out["chat"] = text_member(from, "chat", kCardChatBytes);
  // A time that is no whole number would key and time the question's notice at 0, which the
  // notifier takes for a question too old to send; it gets its time of arrival instead.
  const Value asked = from.value("asked_ms", Value());
  out["asked_ms"] = whole(asked) ? asked : Value(epoch_ms_now());
  out["remote_id"] = id;
  out["session"] = chat.session;
  out["place"] = chat.place;
  if (auto found = x.engine->store()->projects().get(chat.project); found && *found)
    out["project"] = Value{{"id", (*found)->id.str()}, {"name", (*found)->name}};
  return out;
}

std::vector<std::string> keep_question(std::map<std::string, HeldLive, std::less<>>& live,
                                       std::string_view session, Value question) {
  std::vector<std::string> gone;
  const auto let_go_oldest = [&](std::vector<HeldQuestion>& questions) {
    gone.push_back(id_of(questions.front().card));
    questions.erase(questions.begin());
  };
  auto& own = live[std::string(session)].questions;
  while (own.size() >= kHeldQuestions) let_go_oldest(own);
  const std::size_t bytes = written_bytes(question);
  while (true) {
    std::size_t total = 0;
    std::vector<HeldQuestion>* most = nullptr;
    std::size_t most_bytes = 0;
    for (auto& [other, entry] : live) {
      std::size_t held = 0;
      for (const auto& q : entry.questions) held += q.bytes;
      total += held;
      if (!entry.questions.empty() && held > most_bytes) {
        most = &entry.questions;
        most_bytes = held;
      }
    }
    if (total + bytes <= kHeldQuestionBytes || !most) break;
    let_go_oldest(*most);
  }
  own.push_back(HeldQuestion{.card = std::move(question), .bytes = bytes});
  return gone;
}

std::vector<Value> held_questions(const Context& x) {
  return x.held().questions();
}

void close_held_question(const Context& x, std::string_view session, std::string_view id) {
  const bool removed = x.held().with_live([&](auto& live) {
    const auto entry = live.find(session);
    if (entry == live.end()) return false;
    auto& questions = entry->second.questions;
    const auto before = questions.size();
    std::erase_if(questions, [&](const HeldQuestion& q) {
      const auto it = q.card.find("id");
      return it != q.card.end() && it->is_string() && it->template get<std::string>() == id;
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
  std::vector<std::string> gone;
  // The question records are built under the live table's lock (each reads the store once), so
  // the entry is replaced from one read whole.
  x.held().with_live([&](auto& live) {
    std::vector<Value> questions;
    if (const Value& approvals = member("approvals"); approvals.is_array())
      for (const auto& item : approvals)
        if (auto question = held_question(x, chat, label, item)) {
          if (questions.size() == kHeldQuestions) questions.erase(questions.begin());
          questions.push_back(std::move(*question));
        }
    HeldLive& entry = live[chat.session];
    entry.summary = held_summary_kept(member("summary"));
    const Value& running = member("running");
    entry.running =
        running.is_string()
            ? std::optional<std::string>(held_input(running.get_ref<const std::string&>()))
            : std::nullopt;
    if (!entry.running) entry.followed = false;
    entry.events = held_events_kept(member("live"));
    entry.questions.clear();
    for (auto& question : questions) {
      auto let_go = keep_question(live, chat.session, std::move(question));
      gone.insert(gone.end(), let_go.begin(), let_go.end());
    }
  });
  // The chat's own questions of before were replaced without a word; those of other chats
  // let go for room are closed.
  for (const auto& id : gone) x.feed->send(Value{{"kind", "approval_closed"}, {"id", id}});
  std::string title;
  std::uint32_t turns = 0;
  const Value& summary = member("summary");
  if (summary.is_object())
    if (auto s = summary.find("session"); s != summary.end() && s->is_object()) {
      if (auto t = s->find("title"); t != s->end() && t->is_string())
        title = cut_text(t->get_ref<const std::string&>(), kCardTitleBytes);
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
