// One operation on one resource: what to do, from a closed list of 121 kinds, and its input,
// an arbitrary JSON value the kind reads its parameters from. It travels beside the
// resource's reference ("ref") in every resource call, from the page, a paired client or
// another runtime, so the kinds' names are a wire format: their order is fixed (the index is
// the kind's number), and new kinds are never inserted.
//
// Each kind applies to one kind of resource (the two subscription kinds to terminals, files
// and processes); `accepts` tells which, and the router refuses a kind that does not fit
// before it looks at anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/resource.hpp"

namespace vok_core::resource {

enum class OperationKind : std::uint8_t {
  Subscribe,
  Unsubscribe,
  TerminalOpen,
  TerminalRead,
  TerminalWrite,
  TerminalResize,
  TerminalClose,
  Processes,
  ProcessOutput,
  ProcessStop,
  Files,
  FileRead,
  FileWrite,
  FileEdit,
  FileMedia,
  FileSnapshotOpen,
  FileSnapshotStatus,
  FileSnapshotCancel,
  FileSnapshotChunk,
  FileSnapshotClose,
  FileProbe,
  FileVersion,
  FileRestore,
  UploadParts,
  UploadAdd,
  UploadCancel,
  FileOpen,
  Workspace,
  State,
  CallDetail,
  Graph,
  TaskTrace,
  Task,
  TaskCall,
  OrchEvents,
  Agents,
  SpawnAgent,
  CreateAgent,
  SubmitTask,
  Automations,
  AutomationGet,
  AutomationHistory,
  AutomationPreview,
  AutomationStart,
  WebhookSetup,
  WebhookGet,
  WebhookProbe,
  AutomationRevoke,
  AutomationSave,
  AutomationLayout,
  AutomationPrepare,
  AutomationActivate,
  AutomationPause,
  AutomationRun,
  AutomationCancelStart,
  AutomationValidate,
  AutomationPreviewInputs,
  AutomationBeginStart,
  AutomationAcknowledgeStart,
  AutomationExecution,
  WorkAdmit,
  WorkReceipt,
  WorkExecute,
  WorkList,
  WorkGet,
  WorkAnswer,
  WorkCancel,
  WorkArchive,
  WorkResolve,
  CancelTask,
  RetryTask,
  Schedules,
  Schedule,
  Unschedule,
  SchedulePause,
  ScheduleResume,
  ScheduleRun,
  Board,
  BoardAdd,
  BoardChange,
  BoardRemove,
  BoardGive,
  BoardRename,
  BoardDelete,
  SuspendAgent,
  ResumeAgent,
  TerminateAgent,
  MessageAgent,
  AgentConversations,
  AgentConversationStart,
  AgentFolder,
  Profiles,
  Grants,
  GrantRemove,
  Skills,
  SkillPackages,
  SkillPackageInstall,
  SkillPackageRemove,
  Tools,
  Models,
  Usage,
  Artifacts,
  Artifact,
  Invocation,
  Picture,
  ComputerPicture,
  RunAction,
  Focus,
  Extension,
  BrowserOpen,
  BrowserSnapshot,
  BrowserNavigate,
  BrowserResize,
  BrowserPointer,
  BrowserKey,
  BrowserText,
  BrowserWheel,
  BrowserBack,
  BrowserReload,
  BrowserStop,
  BrowserClose,
};

inline constexpr std::size_t kOperationKinds = 121;

// The JSON name: "file_snapshot_open".
std::string_view json_name(OperationKind kind);
// The name in messages: "FileSnapshotOpen" (every word of the JSON name capitalised).
std::string display_name(OperationKind kind);
// The name in messages of a resource kind: "Terminal", "File", ...
std::string display_name(ResourceKind kind);
// Whether an operation of `op` may act on a resource of kind `kind`.
bool accepts(OperationKind op, ResourceKind kind);
// "operation TerminalRead is not valid for File".
std::string not_valid_for(OperationKind op, ResourceKind kind);

// The kind on its own reads and writes as its JSON name (or {"name": null}).
VOK_JSON_CODEC(OperationKind);

struct ResourceOperation {
  OperationKind kind = OperationKind::Subscribe;
  json::BoxedValue input;  // null when the sender left it out
};

// {"kind", "input"}: "input" is always written (null when null) and may be left out when
// read; the array form is [kind] or [kind, input].
VOK_JSON_CODEC(ResourceOperation);

}  // namespace vok_core::resource
