// Cleared and notified marks, notices, saved texts, the two reports and the list across
// linked runtimes (attention.hpp).
#include <fmt/format.h>

#include <charconv>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::attention {

namespace {

namespace json = vok_core::json;
using vok_turn::report::Report;
using vok_turn::report::Tone;

constexpr std::size_t kNoticeChars = 140;

// The owner gets the text as stored; for a different reader it passes through the scrubber first.
std::string for_reader(std::string text, Reader reader) {
  return reader == Reader::Owner ? text : vok_store::scrub::scrub(text);
}

// Must stay equal to the start of the id that run_items formats in list.cpp, since `text` uses it
// to tell a run's outcome from a task's.
constexpr std::string_view kResultPrefix = "automation-result/";
constexpr std::string_view kAttentionTarget = "vok_interact::attention";

// An unsigned decimal, a leading "+" allowed; none for anything else or past 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped by hand: "+7" gives 7, while "+" alone leaves
  // an empty text and gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checking `end` refuses trailing characters: "12x" parses 12 but stops before the x.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole output or error of the run an automation result names, while that run is still
// the one the item was made from ("automation-result/{run}/{updated_ms}").
std::optional<std::string> run_text(const Engine& engine, std::string_view id, Reader reader) {
  // The caller must have checked the prefix, as `text` does; substr throws on an id shorter than
  // it.
  const std::string_view rest = id.substr(kResultPrefix.size());
  // Split at the last slash, so a slash inside the run id does no harm:
  // "automation-result/a/b/1700" names run "a/b" at 1700.
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto read =
      vok_orchestrate::runs::stored_automation_run(*engine.store(), rest.substr(0, slash));
  // A failed read is told to the reader as text, unlike a run that is gone, which gives none.
  if (!read) {
    vok_os::log::error(kAttentionTarget, "could not read saved work",
                       {{"error", read.error().message()}});
    return "Could not load the saved result";
  }
  // A run updated since the item was made no longer matches its time, and its text would belong to
  // another state. An unreadable number compares unequal too, so it also ends here.
  if (!*read || decimal(rest.substr(slash + 1)) != (*read)->updated_ms) return std::nullopt;
  // Error before output, the same choice run_items makes for the item's line, but not clipped.
  return for_reader((*read)->error.value_or((*read)->output.text), reader);
}

}  // namespace

// Stores a mark under the item's id, which try_list_at then leaves out while the mark lives. Ids
// of outcomes end in their time, so a task that finishes again later gets a new id and is shown
// again.
Status clear_at(const Engine& engine, const Item& item, std::uint64_t now) {
  if (item.kind == Kind::Question)
    return std::unexpected(InteractError("a question leaves when it is answered"));
  json::Value mark = json::Value::object();
  mark["id"] = item.id;
  // live_marks counts the mark's life from this time and deletes a mark that has no usable one.
  mark["at_ms"] = now;
  mark["by"] = nullptr;
  VOK_TRY(engine.store()->records().put(kClearedKind, item.id, item.project, mark));
  return {};
}

Status clear(const Engine& engine, const Item& item) {
  return clear_at(engine, item, now_ms());
}

std::size_t seen_chat_at(const Engine& engine, std::string_view chat, std::uint64_t now) {
  std::size_t cleared = 0;
  for (const Item& item : list_at(engine, Labels(), now))
    if (item.kind != Kind::Question && item.chat == chat && clear_at(engine, item, now)) ++cleared;
  return cleared;
}

std::size_t seen_chat(const Engine& engine, std::string_view chat) {
  return seen_chat_at(engine, chat, now_ms());
}

// The same shape of mark as a cleared one but under its own kind, so being notified of an item
// does not take it off the list.
Status mark_notified_at(const Engine& engine, std::string_view id, std::uint64_t now) {
  json::Value mark = json::Value::object();
  mark["id"] = id;
  mark["at_ms"] = now;
  VOK_TRY(engine.store()->records().put(kNotifiedKind, id, "", mark));
  return {};
}

Status mark_notified(const Engine& engine, std::string_view id) {
  return mark_notified_at(engine, id, now_ms());
}

// The line is scrubbed before it is clipped, since a key cut short might no longer be recognised.
// Each question has a tag of its own, while the outcomes of one project share one: project "p1"
// gives "work/p1".
Notice notice(const Item& item) {
  const bool question = item.kind == Kind::Question;
  return Notice{.id = item.id,
                .place = item.place,
                .line = vok_turn::fmt::clip(vok_store::scrub::scrub(item.line), kNoticeChars),
                .tag = question ? "question/" + item.id : "work/" + item.project,
                .at_ms = item.at_ms,
                .question = question};
}

// The prefix is tested first because a run's outcome has no task and would otherwise return its
// clipped line. Other items without a task have only that line; the rest are read again from the
// task record, giving the unclipped error or result.
std::optional<std::string> text(const Engine& engine, const Item& item, Reader reader) {
  if (item.id.starts_with(kResultPrefix)) return run_text(engine, item.id, reader);
  if (!item.task) return for_reader(item.line, reader);
  auto task = vok_orchestrate::record::get_task(*engine.store(), *item.task);
  if (!task) {
    vok_os::log::error(kAttentionTarget, "could not read retained tasks",
                       {{"error", task.error().message()}});
    return std::nullopt;
  }
  if (!*task) return std::nullopt;
  switch (item.kind) {
    case Kind::Question:
      return std::nullopt;
    case Kind::Failed:
      return for_reader((*task)->error.value_or("It stopped."), reader);
    case Kind::Finished:
      if (!(*task)->result) return std::nullopt;
      return for_reader(*(*task)->result, reader);
  }
  return std::nullopt;
}

// `n` is the item's number in the list, counted from one, and is put into the answer command.
// Questions return early; other items add their saved text, if there is one, and their chat.
Report opened(const Engine& engine, const Item& item, std::size_t n, Reader reader) {
  Report report(item.line);
  report.field_toned("Where", item.place, Tone::Normal);
  if (item.kind == Kind::Question) {
    std::string labels;
    for (const auto& choice : item.choices) {
      if (!labels.empty()) labels += ", ";
      labels += choice.label;
    }
    // With the choices Approve and Deny and n = 2 this reads "Approve, Deny. Answer: /waiting 2
    // once|session|always|deny".
    report.say(Tone::Muted,
               fmt::format("{}. Answer: /waiting {} once|session|always|deny", labels, n));
    return report;
  }
  if (auto saved = text(engine, item, reader))
    report.say(item.kind == Kind::Failed ? Tone::Error : Tone::Normal, std::move(*saved));
  if (item.chat) report.say(Tone::Muted, "Its chat: /resume " + item.chat->substr(0, 8));
  return report;
}

// Rows are numbered by position from one, and the same number goes into the row's command, so it
// holds only for this order of items.
Report report_with(const std::vector<Item>& items, const std::vector<std::string>& notes) {
  if (items.empty()) {
    Report report;
    report.say(Tone::Muted, "Nothing is waiting for you.");
    for (const auto& note : notes) report.say(Tone::Muted, note);
    return report;
  }
  Report report("Waiting for you");
  auto table = vok_turn::report::Table::plain(3).align_right(0);
  bool questions = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    questions = questions || item.kind == Kind::Question;
    const Tone tone = item.kind == Kind::Question ? Tone::Warning
                      : item.kind == Kind::Failed ? Tone::Error
                                                  : Tone::Success;
    table.push(vok_turn::report::Row{.cells = {{std::to_string(i + 1), Tone::Muted},
                                               {item.line, tone},
                                               {item.place, Tone::Muted}},
                                     .tone = Tone::Normal,
                                     .command = fmt::format("/waiting {}", i + 1)});
  }
  report.table(std::move(table));
  if (questions)
    report.say(Tone::Muted, "Answer a question: /waiting <n> once|session|always|deny");
  report.say(Tone::Muted, "Open one: /waiting <n>. Clear what is done or failed: /waiting clear");
  for (const auto& note : notes) report.say(Tone::Muted, note);
  return report;
}

// Linked items are sorted in with the local ones: questions first, then the newest. The sort is
// stable, so on equal times local items come first. A local read failure shows up as an item, and
// the linked ones still appear.
std::vector<Item> everywhere_at(const Engine& engine, const Labels& labels,
                                const links::Links& links, std::uint64_t now) {
  std::vector<Item> items = list_at(engine, labels, now);
  for (auto& linked : links.items()) items.push_back(std::move(linked));
  sort_items(items);
  return items;
}

std::vector<Item> everywhere(const Engine& engine, const Labels& labels,
                             const links::Links& links) {
  return everywhere_at(engine, labels, links, now_ms());
}

// Unlike everywhere_at, a failed local read is returned as the error and no linked items are
// given.
Result<std::vector<Item>> try_everywhere(const Engine& engine, const Labels& labels,
                                         const links::Links& links) {
  std::vector<Item> items = VOK_TRY(try_list(engine, labels));
  for (auto& linked : links.items()) items.push_back(std::move(linked));
  sort_items(items);
  return items;
}

// A link that is down but holds no items is left out, as nothing shown could be out of date.
std::vector<std::string> away(const links::Links& links) {
  std::vector<std::string> out;
  for (const auto& shown : links.shown())
    if (shown.state == links::State::Down && shown.has_items) out.push_back(shown.id);
  return out;
}

// `down` governs only the notes on links that don't answer; too old and refused ones are noted
// either way.
std::vector<std::string> link_notes(const links::Links& links, bool down) {
  std::vector<std::string> out;
  for (const auto& shown : links.shown()) {
    switch (shown.state) {
      case links::State::TooOld:
        out.push_back(shown.id + " runs an older version: what waits there is not shown here.");
        break;
      case links::State::Refused:
        out.push_back(shown.id + " signed this computer out: pair again.");
        break;
      case links::State::Down:
        if (down && shown.has_items)
          out.push_back(shown.id + " is not answering; its items may be out of date.");
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace vok_interact::attention
