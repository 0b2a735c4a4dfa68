// The operation kinds: their names, the resource kinds they accept and the JSON form of an
// operation.
#include "vok_core/resource_operation.hpp"

#include <array>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"

namespace vok_core::resource {

namespace {

using K = OperationKind;

// Each row ties the word used in JSON to its enumerator, and both directions of the codec go
// through this one table. json_name uses an enumerator's number as an index into texts(), so a
// word has to sit at its enumerator's position. accepts leans on the same declaration order, which
// makes the place of a new kind as important as its name.
constexpr auto kOperationWords = json::vocabulary<OperationKind>({
    {"subscribe", K::Subscribe},
    {"unsubscribe", K::Unsubscribe},
    {"terminal_open", K::TerminalOpen},
    {"terminal_read", K::TerminalRead},
    {"terminal_write", K::TerminalWrite},
    {"terminal_resize", K::TerminalResize},
    {"terminal_close", K::TerminalClose},
    {"processes", K::Processes},
    {"process_output", K::ProcessOutput},
    {"process_stop", K::ProcessStop},
    {"files", K::Files},
    {"file_read", K::FileRead},
    {"file_write", K::FileWrite},
    {"file_edit", K::FileEdit},
    {"file_media", K::FileMedia},
    {"file_snapshot_open", K::FileSnapshotOpen},
    {"file_snapshot_status", K::FileSnapshotStatus},
    {"file_snapshot_cancel", K::FileSnapshotCancel},
    {"file_snapshot_chunk", K::FileSnapshotChunk},
    {"file_snapshot_close", K::FileSnapshotClose},
    {"file_probe", K::FileProbe},
    {"file_version", K::FileVersion},
    {"file_restore", K::FileRestore},
    {"upload_parts", K::UploadParts},
    {"upload_add", K::UploadAdd},
    {"upload_cancel", K::UploadCancel},
    {"file_open", K::FileOpen},
    {"workspace", K::Workspace},
    {"state", K::State},
    {"call_detail", K::CallDetail},
    {"graph", K::Graph},
    {"task_trace", K::TaskTrace},
    {"task", K::Task},
    {"task_call", K::TaskCall},
    {"orch_events", K::OrchEvents},
    {"agents", K::Agents},
    {"spawn_agent", K::SpawnAgent},
    {"create_agent", K::CreateAgent},
    {"submit_task", K::SubmitTask},
    {"automations", K::Automations},
    {"automation_get", K::AutomationGet},
    {"automation_history", K::AutomationHistory},
    {"automation_preview", K::AutomationPreview},
    {"automation_start", K::AutomationStart},
    {"webhook_setup", K::WebhookSetup},
    {"webhook_get", K::WebhookGet},
    {"webhook_probe", K::WebhookProbe},
    {"automation_revoke", K::AutomationRevoke},
    {"automation_save", K::AutomationSave},
    {"automation_layout", K::AutomationLayout},
    {"automation_prepare", K::AutomationPrepare},
    {"automation_activate", K::AutomationActivate},
    {"automation_pause", K::AutomationPause},
    {"automation_run", K::AutomationRun},
    {"automation_cancel_start", K::AutomationCancelStart},
    {"automation_validate", K::AutomationValidate},
    {"automation_preview_inputs", K::AutomationPreviewInputs},
    {"automation_begin_start", K::AutomationBeginStart},
    {"automation_acknowledge_start", K::AutomationAcknowledgeStart},
    {"automation_execution", K::AutomationExecution},
    {"work_admit", K::WorkAdmit},
    {"work_receipt", K::WorkReceipt},
    {"work_execute", K::WorkExecute},
    {"work_list", K::WorkList},
    {"work_get", K::WorkGet},
    {"work_answer", K::WorkAnswer},
    {"work_cancel", K::WorkCancel},
    {"work_archive", K::WorkArchive},
    {"work_resolve", K::WorkResolve},
    {"cancel_task", K::CancelTask},
    {"retry_task", K::RetryTask},
    {"schedules", K::Schedules},
    {"schedule", K::Schedule},
    {"unschedule", K::Unschedule},
    {"schedule_pause", K::SchedulePause},
    {"schedule_resume", K::ScheduleResume},
    {"schedule_run", K::ScheduleRun},
    {"board", K::Board},
    {"board_add", K::BoardAdd},
    {"board_change", K::BoardChange},
    {"board_remove", K::BoardRemove},
    {"board_give", K::BoardGive},
    {"board_rename", K::BoardRename},
    {"board_delete", K::BoardDelete},
    {"suspend_agent", K::SuspendAgent},
    {"resume_agent", K::ResumeAgent},
    {"terminate_agent", K::TerminateAgent},
    {"message_agent", K::MessageAgent},
    {"agent_conversations", K::AgentConversations},
    {"agent_conversation_start", K::AgentConversationStart},
    {"agent_folder", K::AgentFolder},
    {"profiles", K::Profiles},
    {"grants", K::Grants},
    {"grant_remove", K::GrantRemove},
    {"skills", K::Skills},
    {"skill_packages", K::SkillPackages},
    {"skill_package_install", K::SkillPackageInstall},
    {"skill_package_remove", K::SkillPackageRemove},
    {"tools", K::Tools},
    {"models", K::Models},
    {"usage", K::Usage},
    {"artifacts", K::Artifacts},
    {"artifact", K::Artifact},
    {"invocation", K::Invocation},
    {"picture", K::Picture},
    {"computer_picture", K::ComputerPicture},
    {"run_action", K::RunAction},
    {"focus", K::Focus},
    {"extension", K::Extension},
    {"browser_open", K::BrowserOpen},
    {"browser_snapshot", K::BrowserSnapshot},
    {"browser_navigate", K::BrowserNavigate},
    {"browser_resize", K::BrowserResize},
    {"browser_pointer", K::BrowserPointer},
    {"browser_key", K::BrowserKey},
    {"browser_text", K::BrowserText},
    {"browser_wheel", K::BrowserWheel},
    {"browser_back", K::BrowserBack},
    {"browser_reload", K::BrowserReload},
    {"browser_stop", K::BrowserStop},
    {"browser_close", K::BrowserClose},
});
// A kind inserted before BrowserClose raises its number, and the build stops until kOperationKinds
// agrees again. The check compares that one number only, so the order of the rows above rests with
// whoever edits the table.
static_assert(static_cast<std::size_t>(K::BrowserClose) + 1 == kOperationKinds);

// Wraps the vocabulary in a type, which with_codec needs as a template argument. The free
// json_write and json_read at the end go through it as well, so a kind standing alone and a kind
// inside an operation use the same words.
struct OperationKindCodec {
  static json::Status write(json::Writer& w, OperationKind v) {
    return kOperationWords.write(w, v);
  }
  static json::Status read(const json::In& in, OperationKind& out) {
    return kOperationWords.read(in, out);
  }
};

// Only "input" may be left out, in which case it takes its default; {"kind":"agents"} is therefore
// a complete operation, while an object without "kind" is refused.
constexpr auto kOperationRecord = json::record<ResourceOperation>(
    "struct ResourceOperation",
    json::field("kind", &ResourceOperation::kind).with_codec<OperationKindCodec>(),
    json::field("input", &ResourceOperation::input).or_default());

// The number serves two purposes: an index into the word table for json_name and a position to
// compare against family bounds in accepts.
std::size_t index_of(OperationKind k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

// The kind must be a declared enumerator, because its number goes straight into the subscript.
std::string_view json_name(OperationKind kind) {
  return kOperationWords.texts()[index_of(kind)];
}

namespace {

// Turns a JSON word into a joined name by dropping underscores and raising the letter after each:
// "file_snapshot_open" becomes "FileSnapshotOpen". The flag starts out true so that the first
// letter is raised too.
std::string capitalised_words(std::string_view json) {
  std::string out;
  bool upper = true;
  for (const char c : json) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are shifted, by plain character arithmetic that no locale can affect. A digit
    // after an underscore is copied as it is and still uses up the flag, so "a_1b" would give
    // "A1b".
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace

// Derived from the JSON word and not stored separately, so changing a word in the table also
// changes the messages that show it.
std::string display_name(OperationKind kind) {
  return capitalised_words(json_name(kind));
}

std::string display_name(ResourceKind kind) {
  return capitalised_words(text(kind));
}

// The bounds are tested in ascending order, and each test relies on the earlier ones having
// returned. FileRead lies past Unsubscribe, TerminalClose and ProcessStop and stops at FileOpen,
// so it accepts File. A new kind takes the answer of the range it is declared in, without any
// compile error if that is the wrong family.
bool accepts(OperationKind op, ResourceKind kind) {
  // The kinds are declared family by family; each family's range accepts one resource kind.
  const std::size_t i = index_of(op);
  // Subscribe and Unsubscribe are the only operations that accept more than one resource kind.
  if (i <= index_of(K::Unsubscribe))
    return kind == ResourceKind::Terminal || kind == ResourceKind::File ||
           kind == ResourceKind::Process;
  if (i <= index_of(K::TerminalClose)) return kind == ResourceKind::Terminal;
  if (i <= index_of(K::ProcessStop)) return kind == ResourceKind::Process;
  if (i <= index_of(K::FileOpen)) return kind == ResourceKind::File;
  if (i <= index_of(K::Usage)) return kind == ResourceKind::Project;
  if (i <= index_of(K::Artifact)) return kind == ResourceKind::Artifact;
  if (i <= index_of(K::Invocation)) return kind == ResourceKind::Invocation;
  if (i <= index_of(K::ComputerPicture)) return kind == ResourceKind::Picture;
  // Project appears a second time because RunAction and Focus are declared after the picture
  // operations, outside the long Project range that ends at Usage.
  if (i <= index_of(K::Focus)) return kind == ResourceKind::Project;
  if (i <= index_of(K::Extension)) return kind == ResourceKind::Extension;
  // Everything after Extension lands here, so a kind appended at the end of the enum counts as a
  // browser operation until it gets a bound of its own.
  return kind == ResourceKind::Browser;
}

// Words the refusal without checking the pair; whether the operation really is refused is for
// accepts to say.
std::string not_valid_for(OperationKind op, ResourceKind kind) {
  return fmt::format("operation {} is not valid for {}", display_name(op), display_name(kind));
}

json::Status json_write(json::Writer& w, const OperationKind& v) {
  return OperationKindCodec::write(w, v);
}
json::Status json_read(const json::In& in, OperationKind& out) {
  return OperationKindCodec::read(in, out);
}

// The record has internal linkage, so this line outside the unnamed namespace is what gives
// ResourceOperation its JSON form.
VOK_JSON_CODEC_FROM(ResourceOperation, kOperationRecord)

}  // namespace vok_core::resource
