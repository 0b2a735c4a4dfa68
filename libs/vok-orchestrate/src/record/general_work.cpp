// The field tables of General work's records and of the failure records, and their small
// helpers.
#include "vok_orchestrate/record/general_work.hpp"

#include <unistd.h>

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_orchestrate/record/work_failure_records.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;

namespace {

constexpr auto kGeneralOwner = json::record<GeneralOwner>(
    "struct GeneralOwner", json::field("token", &GeneralOwner::token),
    json::field("pid", &GeneralOwner::pid), json::field("pid_start", &GeneralOwner::pid_start));

constexpr auto kGeneralSlot =
    json::record<GeneralSlot>("struct GeneralSlot", json::field("receipt", &GeneralSlot::receipt),
                              json::field("owner", &GeneralSlot::owner));

// This table serves both the JSON codec and as_str, so changing a word here changes the stored
// form and the displayed text together.
constexpr auto kGeneralWorkState = json::vocabulary<GeneralWorkState>({
    {"pending", GeneralWorkState::Pending},
    {"starting", GeneralWorkState::Starting},
    {"running", GeneralWorkState::Running},
    {"completed", GeneralWorkState::Completed},
    {"failed", GeneralWorkState::Failed},
    {"cancelled", GeneralWorkState::Cancelled},
    {"interrupted", GeneralWorkState::Interrupted},
    {"deleted", GeneralWorkState::Deleted},
});

constexpr auto kGeneralWorkResult = json::record<GeneralWorkResult>(
    "struct GeneralWorkResult", json::field("receipt", &GeneralWorkResult::receipt),
    json::field("conversation", &GeneralWorkResult::conversation),
    json::field("turn", &GeneralWorkResult::turn), json::field("state", &GeneralWorkResult::state),
    json::field("answer", &GeneralWorkResult::answer),
    json::field("error", &GeneralWorkResult::error),
    json::field("outputs", &GeneralWorkResult::outputs),
    json::field("at_ms", &GeneralWorkResult::at_ms));

// A reference admits its tag and its one id key, nothing else.
constexpr json::Policy kRefPolicy{.refuse_unknown_keys = true};

// The value of "kind" selects the alternative, and each has its own id key:
// {"kind":"task","task":"t1"} reads as a Task whose id() is "t1". Under kRefPolicy an extra "run"
// key beside it is refused.
constexpr auto kWorkRunRef = json::tagged<WorkRunRef::Kind>(
    "internally tagged enum WorkRunRef", "kind",
    json::variant<WorkRunRef::Automation>(
        "automation",
        json::record<WorkRunRef::Automation>("struct variant WorkRunRef::Automation", kRefPolicy,
                                             json::field("run", &WorkRunRef::Automation::run))),
    json::variant<WorkRunRef::Task>(
        "task", json::record<WorkRunRef::Task>("struct variant WorkRunRef::Task", kRefPolicy,
                                               json::field("task", &WorkRunRef::Task::task))),
    json::variant<WorkRunRef::General>(
        "general",
        json::record<WorkRunRef::General>("struct variant WorkRunRef::General", kRefPolicy,
                                          json::field("receipt", &WorkRunRef::General::receipt))));

constexpr auto kResolution = json::record<Resolution>(
    "struct Resolution", json::field("work", &Resolution::work),
    json::field("user", &Resolution::user), json::field("run", &Resolution::run),
    json::field("digest", &Resolution::digest), json::field("at_ms", &Resolution::at_ms));

}  // namespace

VOK_JSON_CODEC_FROM(GeneralOwner, kGeneralOwner)
VOK_JSON_CODEC_FROM(GeneralSlot, kGeneralSlot)
VOK_JSON_CODEC_FROM(GeneralWorkState, kGeneralWorkState)
VOK_JSON_CODEC_FROM(GeneralWorkResult, kGeneralWorkResult)
VOK_JSON_CODEC_FROM(WorkFailure, records::kWorkFailure)
VOK_JSON_CODEC_FROM(Resolution, kResolution)

json::Status json_write(json::Writer& w, const WorkRunRef& v) {
  // WorkRunRef is a struct around a variant, and the table describes the variant, so both codec
  // functions are written by hand and pass on `kind` alone.
  return kWorkRunRef.write(w, v.kind);
}
json::Status json_read(const json::In& in, WorkRunRef& out) {
  return kWorkRunRef.read(in, out.kind);
}

// Records the calling process as owner, so it must be called in the process that will do the work;
// after a fork the child has a different pid.
GeneralOwner GeneralOwner::self(std::string token) {
  return GeneralOwner{std::move(token), static_cast<std::uint32_t>(::getpid()),
                      vok_runtime::process::own_start()};
}

// The start value goes along with the pid because the system can give an ended process's pid to a
// new one, and the number alone could not tell the two apart.
bool GeneralOwner::alive() const {
  return vok_runtime::process::writer_alive(pid, pid_start);
}

// Joins the two parts with a slash, so conversation "c1" and turn 3 give "c1/3". The turn is
// written without padding, so ids sorted as text put "c1/10" before "c1/3".
std::string slot_id(std::string_view conversation, std::uint64_t turn) {
  return std::string(conversation) + "/" + std::to_string(turn);
}

std::string_view as_str(GeneralWorkState state) {
  return kGeneralWorkState.text(state);
}

// Interrupted counts as final, but Deleted does not, so a caller that wants to skip deleted work
// must test for it separately. The switch names each state and has no default, which lets the
// compiler warn when a new state is added without a choice here.
bool is_final(GeneralWorkState state) {
  switch (state) {
    case GeneralWorkState::Completed:
    case GeneralWorkState::Failed:
    case GeneralWorkState::Cancelled:
    case GeneralWorkState::Interrupted:
      return true;
    case GeneralWorkState::Pending:
    case GeneralWorkState::Starting:
    case GeneralWorkState::Running:
    case GeneralWorkState::Deleted:
      break;
  }
  return false;
}

// Returns a reference into the held alternative, valid only while this object lives and `kind` is
// not reassigned. The lambda's explicit return type matters: with a deduced one it would return a
// copy, and the reference would dangle.
const std::string& WorkRunRef::id() const {
  return std::visit(
      [](const auto& v) -> const std::string& {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes whatever is neither Automation nor Task, which today is General; a
        // further alternative needs its own branch unless it too has a `receipt`.
        if constexpr (std::is_same_v<V, Automation>)
          return v.run;
        else if constexpr (std::is_same_v<V, Task>)
          return v.task;
        else
          return v.receipt;
      },
      kind);
}

}  // namespace vok_orchestrate::general
