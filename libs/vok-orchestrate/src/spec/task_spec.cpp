// `TaskSpec`: its builders and its codec, by its field table (task_spec_records.hpp).
#include "vok_orchestrate/spec/task_spec.hpp"

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/spec/task_spec_records.hpp"

namespace vok_orchestrate::spec {

VOK_JSON_CODEC_FROM(TaskSpec, records::kTaskSpec)

TaskSpec TaskSpec::with_context(std::string_view text) && {
  // Replaces any earlier context rather than adding to it; for a scheduled run, start_run later
  // puts its run note in front of this text.
  context = std::string(text);
  return std::move(*this);
}
TaskSpec TaskSpec::with_artifacts(std::vector<std::string> list) && {
  artifacts = std::move(list);
  return std::move(*this);
}
TaskSpec TaskSpec::with_item(std::string_view text) && {
  // An empty text still sets the item, which differs from leaving it unset.
  item = std::string(text);
  return std::move(*this);
}
TaskSpec TaskSpec::with_report_to(std::string_view text) && {
  // start_run clears this on the spec it admits and carries the schedule's value in the occurrence
  // instead.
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
