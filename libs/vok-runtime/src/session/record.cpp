// The JSON forms of the conversation record and its carry policy, and a new conversation's
// record.
#include "vok_runtime/session/record.hpp"

#include "vok_core/json/record.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;

namespace {

// `recent_turns` and `max_gists` bound what push_turn keeps when it folds old turns, and
// `gist_chars` bounds each gist. `recent_turns` also decides how many turn rows load() asks for.
constexpr auto kCarryPolicy = json::record<CarryPolicy>(
    "struct CarryPolicy", json::field("recent_turns", &CarryPolicy::recent_turns),
    json::field("input_chars", &CarryPolicy::input_chars),
    json::field("answer_chars", &CarryPolicy::answer_chars),
    json::field("newest_answer_chars", &CarryPolicy::newest_answer_chars).or_default(),
    json::field("older_answer_chars", &CarryPolicy::older_answer_chars).or_default(),
    json::field("max_gists", &CarryPolicy::max_gists),
    json::field("gist_chars", &CarryPolicy::gist_chars));

// A record that does not read cannot be opened, and list() leaves it out. A field added later
// therefore needs or_default or optional, so that conversations stored without it still open.
constexpr auto kSessionRecord = json::record<SessionRecord>(
    "struct SessionRecord", json::field("id", &SessionRecord::id),
    json::field("project", &SessionRecord::project), json::field("title", &SessionRecord::title),
    json::field("work_item", &SessionRecord::work_item).optional(),
    json::field("execution_scope", &SessionRecord::execution_scope).optional(),
    json::field("execution_managed", &SessionRecord::execution_managed).optional(),
    json::field("background", &SessionRecord::background).optional(),
    json::field("created_at", &SessionRecord::created_at),
    json::field("updated_at", &SessionRecord::updated_at),
    json::field("turn_count", &SessionRecord::turn_count),
    json::field("model", &SessionRecord::model).optional(),
    json::field("gists", &SessionRecord::gists).or_default(),
    json::field("dropped_turns", &SessionRecord::dropped_turns).or_default(),
    json::field("usage", &SessionRecord::usage).or_default(),
    json::field("compactions", &SessionRecord::compactions).or_default(),
    json::field("policy", &SessionRecord::policy).or_default(),
    json::field("posts_read", &SessionRecord::posts_read).or_default(),
    json::field("execution_mode", &SessionRecord::execution_mode).or_default(),
    json::field("execution_mode_revision", &SessionRecord::execution_mode_revision).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(CarryPolicy, kCarryPolicy)
VOK_JSON_CODEC_FROM(SessionRecord, kSessionRecord)

SessionRecord SessionRecord::empty(vok_core::SessionId id, vok_core::ProjectId project,
                                   CarryPolicy policy, std::optional<std::string> model) {
  // The title stays empty on purpose: push_turn takes an empty title as the sign to name the
  // conversation after the input of the turn it records.
  SessionRecord r;
  r.id = std::move(id);
  r.project = std::move(project);
  r.policy = policy;
  r.model = std::move(model);
  r.created_at = vok_core::time::DateTime::now();
  // Copied rather than read from the clock again, so both times are exactly equal in a new record.
  r.updated_at = r.created_at;
  // A new conversation starts in Manual and leaves it through set_execution_mode, which counts
  // each change in the revision.
  r.execution_mode = vok_core::ExecutionMode::Manual;
  return r;
}

}  // namespace vok_runtime::session
