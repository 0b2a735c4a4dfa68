// The field tables a work view and a page of them are written with (`to_json`, work.hpp): each
// member as the view writes it, the ones of records of their own (a target, a question, the
// failures, the outputs) as JSON already written. For whoever declares their JSON shapes (the
// host's page records) beside the writer. Include it from sources: it brings in the record
// codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_interact::work::records {

using vok_core::json::Value;

// A question of a view: the files it shows, the approval it asks (null when none), what an
// answer goes to (a text, a number or an automation's {"run","question","digest"}), its task,
// its words and its choices.
struct WrittenQuestion {
  Value files;
  Value request;
  Value id;
  std::optional<std::string> task;
  std::string title;
  std::string detail;
  Value choices;
};
inline constexpr auto kQuestion = vok_core::json::record<WrittenQuestion>(
    "struct Question", vok_core::json::field("files", &WrittenQuestion::files),
    vok_core::json::field("request", &WrittenQuestion::request),
    vok_core::json::field("id", &WrittenQuestion::id),
    vok_core::json::field("task", &WrittenQuestion::task),
    vok_core::json::field("title", &WrittenQuestion::title),
    vok_core::json::field("detail", &WrittenQuestion::detail),
    vok_core::json::field("choices", &WrittenQuestion::choices));

// A work view; every member always, an absent one as null.
struct WrittenView {
  std::optional<std::string> delivery_error;
  std::optional<std::string> run;
  std::string id;
  std::string project;
  std::string title;
  Value target;
  std::optional<std::string> start_receipt;
  std::optional<std::string> conversation;
  bool conversation_missing = false;
  std::optional<std::string> root_task;
  std::vector<std::string> tasks;
  std::string state;
  std::string status;
  std::optional<std::string> reason;
  Value questions = Value::array();
  std::optional<std::string> summary;
  std::optional<std::string> error;
  Value failures;
  Value outputs;
  std::string origin;
  std::uint64_t updated_ms = 0;
  std::vector<std::string> cancel_tasks;
  bool cancel_conversation = false;
  std::optional<std::string> retry_task;
};
inline constexpr auto kView = vok_core::json::record<WrittenView>(
    "struct WorkView", vok_core::json::field("delivery_error", &WrittenView::delivery_error),
    vok_core::json::field("run", &WrittenView::run), vok_core::json::field("id", &WrittenView::id),
    vok_core::json::field("project", &WrittenView::project),
    vok_core::json::field("title", &WrittenView::title),
    vok_core::json::field("target", &WrittenView::target),
    vok_core::json::field("start_receipt", &WrittenView::start_receipt),
    vok_core::json::field("conversation", &WrittenView::conversation),
    vok_core::json::field("conversation_missing", &WrittenView::conversation_missing),
    vok_core::json::field("root_task", &WrittenView::root_task),
    vok_core::json::field("tasks", &WrittenView::tasks),
    vok_core::json::field("state", &WrittenView::state),
    vok_core::json::field("status", &WrittenView::status),
    vok_core::json::field("reason", &WrittenView::reason),
    vok_core::json::field("questions", &WrittenView::questions),
    vok_core::json::field("summary", &WrittenView::summary),
    vok_core::json::field("error", &WrittenView::error),
    vok_core::json::field("failures", &WrittenView::failures),
    vok_core::json::field("outputs", &WrittenView::outputs),
    vok_core::json::field("origin", &WrittenView::origin),
    vok_core::json::field("updated_ms", &WrittenView::updated_ms),
    vok_core::json::field("cancel_tasks", &WrittenView::cancel_tasks),
    vok_core::json::field("cancel_conversation", &WrittenView::cancel_conversation),
    vok_core::json::field("retry_task", &WrittenView::retry_task));

// A page of views and the cursor of the next page (null at the end).
struct WrittenPage {
  Value items = Value::array();
  std::optional<std::string> next;
};
inline constexpr auto kPage = vok_core::json::record<WrittenPage>(
    "struct Page", vok_core::json::field("items", &WrittenPage::items),
    vok_core::json::field("next", &WrittenPage::next));

}  // namespace vok_interact::work::records
