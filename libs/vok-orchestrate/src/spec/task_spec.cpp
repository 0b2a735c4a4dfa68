// `TaskSpec`: its builders and field table.
#include "vok_orchestrate/spec/task_spec.hpp"

#include <fmt/format.h>

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::spec {

namespace json = vok_core::json;

namespace {

// An optional u64 bounded by kMaxRetryDelayMs.
struct RetryDelay {
  static json::Status write(json::Writer& w, const std::optional<std::uint64_t>& v) {
    return json::Codec<std::optional<std::uint64_t>>::write(w, v);
  }
  static json::Status read(const json::In& in, std::optional<std::uint64_t>& out) {
    VOK_TRY(json::Codec<std::optional<std::uint64_t>>::read(in, out));
    if (out && *out > kMaxRetryDelayMs)
      return std::unexpected(json::invalid_value(
          fmt::format("integer `{}`", *out),
          fmt::format("a retry delay of at most {} ms (one hour)", kMaxRetryDelayMs)));
    return {};
  }
};

constexpr auto kTaskSpec = json::record<TaskSpec>(
    "struct TaskSpec", json::field("objective", &TaskSpec::objective),
    json::field("context", &TaskSpec::context).or_default(),
    json::field("artifacts", &TaskSpec::artifacts).or_default(),
    json::field("after", &TaskSpec::after).or_default(),
    json::field("budget", &TaskSpec::budget).or_default(),
    json::field("max_attempts", &TaskSpec::max_attempts).or_default(),
    json::field("retry_delay_ms", &TaskSpec::retry_delay_ms).with_codec<RetryDelay>().optional(),
    json::field("rules", &TaskSpec::rules).or_default(),
    json::field("item", &TaskSpec::item).optional(),
    json::field("report_to", &TaskSpec::report_to).optional(),
    json::field("work", &TaskSpec::work).optional(),
    json::field("thread", &TaskSpec::thread).optional(),
    json::field("reply", &TaskSpec::reply).optional(),
    json::field("group_turn", &TaskSpec::group_turn).optional(),
    json::field("person", &TaskSpec::person).optional(),
    json::field("images", &TaskSpec::images).optional());

}  // namespace

VOK_JSON_CODEC_FROM(TaskSpec, kTaskSpec)

TaskSpec TaskSpec::with_context(std::string_view text) && {
  context = std::string(text);
  return std::move(*this);
}
TaskSpec TaskSpec::with_artifacts(std::vector<std::string> list) && {
  artifacts = std::move(list);
  return std::move(*this);
}
TaskSpec TaskSpec::with_item(std::string_view text) && {
  item = std::string(text);
  return std::move(*this);
}
TaskSpec TaskSpec::with_report_to(std::string_view text) && {
  report_to = std::string(text);
  return std::move(*this);
}
TaskSpec TaskSpec::with_work(std::string_view text) && {
  work = std::string(text);
  return std::move(*this);
}
TaskSpec TaskSpec::with_thread(std::string_view text) && {
  thread = std::string(text);
  return std::move(*this);
}

}  // namespace vok_orchestrate::spec
