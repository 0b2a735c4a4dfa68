// The resource operation kinds as declared rows: every one of the 121 kinds has one row that
// says who may run it, in the kinds' order, and the input readers take a kind's arguments as
// the wire promises.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/resource/call.hpp"

namespace vok_host::resource {
namespace {

using Json = nlohmann::ordered_json;

TEST(ResourceKinds, EveryKindIsDeclaredOnceWithItsScope) {
  std::map<std::size_t, int> declared;
  for (const auto& feature :
       {subscription_rows(),    process_rows(),    file_rows(),      snapshot_rows(),
        terminal_rows(),        upload_rows(),     focus_rows(),     browser_rows(),
        extension_rows(),       board_rows(),      schedule_rows(),  artifact_rows(),
        skill_rows(),           catalog_rows(),    action_rows(),    work_rows(),
        team_view_rows(),       agent_kind_rows(), chat_view_rows(), automation_rows(),
        automation_edit_rows(), webhook_rows()})
    for (const KindRow& row : feature) {
      ++declared[static_cast<std::size_t>(row.kind)];
      EXPECT_TRUE(row.scope.has_value()) << json_name(row.kind);
    }
  for (const KindRow& row : activation_rows()) {
    ++declared[static_cast<std::size_t>(row.kind)];
    EXPECT_TRUE(row.scope.has_value()) << json_name(row.kind);
  }
  for (std::size_t i = 0; i < vok_core::resource::kOperationKinds; ++i)
    EXPECT_EQ(declared[i], 1) << json_name(static_cast<OperationKind>(i));
  ASSERT_EQ(kinds().size(), vok_core::resource::kOperationKinds);
  for (std::size_t i = 0; i < kinds().size(); ++i)
    EXPECT_EQ(kinds()[i].kind, static_cast<OperationKind>(i));
}

// What a paired device may run, kind by kind: it reads and watches the project's files,
// processes and views, changes files as the viewer does, stops processes, drives the team,
// edits and starts automations and operates a chat's browser view; a shell, this computer's
// applications and pictures, installs, actions, extensions, a webhook's set-up and putting an
// automation's grant in force stay the owner's.
TEST(ResourceKinds, APairedDeviceRunsWhatItsScopeAllows) {
  using O = OperationKind;
  const std::pair<O, CallerScope> cases[] = {
      {O::Subscribe, CallerScope::device},
      {O::Unsubscribe, CallerScope::device},
      {O::TerminalOpen, CallerScope::owner},
      {O::TerminalWrite, CallerScope::owner},
      {O::TerminalRead, CallerScope::owner},
      {O::Processes, CallerScope::device},
      {O::ProcessOutput, CallerScope::device},
      {O::ProcessStop, CallerScope::device},
      {O::Files, CallerScope::device},
      {O::FileRead, CallerScope::device},
      {O::FileWrite, CallerScope::device},
      {O::FileEdit, CallerScope::device},
      {O::FileMedia, CallerScope::device},
      {O::FileSnapshotOpen, CallerScope::device},
      {O::FileSnapshotChunk, CallerScope::device},
      {O::FileProbe, CallerScope::device},
      {O::FileVersion, CallerScope::device},
      {O::FileRestore, CallerScope::device},
      {O::FileOpen, CallerScope::owner},
      {O::UploadParts, CallerScope::device},
      {O::Workspace, CallerScope::device},
      {O::State, CallerScope::device},
      {O::CallDetail, CallerScope::device},
      {O::Graph, CallerScope::device},
      {O::TaskTrace, CallerScope::device},
      {O::Task, CallerScope::device},
      {O::TaskCall, CallerScope::device},
      {O::OrchEvents, CallerScope::device},
      {O::Agents, CallerScope::device},
      {O::SpawnAgent, CallerScope::device},
      {O::CreateAgent, CallerScope::device},
      {O::SubmitTask, CallerScope::device},
      {O::SuspendAgent, CallerScope::device},
      {O::TerminateAgent, CallerScope::device},
      {O::MessageAgent, CallerScope::device},
      {O::AgentConversations, CallerScope::device},
      {O::AgentConversationStart, CallerScope::device},
      {O::AgentFolder, CallerScope::device},
      {O::WorkList, CallerScope::device},
      {O::Board, CallerScope::device},
      {O::AutomationSave, CallerScope::device},
      {O::AutomationPause, CallerScope::device},
      {O::AutomationRun, CallerScope::device},
      {O::AutomationPrepare, CallerScope::owner},
      {O::AutomationActivate, CallerScope::owner},
      {O::WebhookSetup, CallerScope::owner},
      {O::WebhookGet, CallerScope::device},
      {O::WebhookProbe, CallerScope::device},
      {O::GrantRemove, CallerScope::device},
      {O::SkillPackageInstall, CallerScope::owner},
      {O::Artifact, CallerScope::device},
      {O::ComputerPicture, CallerScope::owner},
      {O::RunAction, CallerScope::owner},
      {O::Focus, CallerScope::device},
      {O::Extension, CallerScope::owner},
      {O::BrowserOpen, CallerScope::device},
      {O::BrowserSnapshot, CallerScope::device},
      {O::BrowserNavigate, CallerScope::device},
      {O::BrowserResize, CallerScope::device},
      {O::BrowserPointer, CallerScope::device},
      {O::BrowserKey, CallerScope::device},
      {O::BrowserText, CallerScope::device},
      {O::BrowserWheel, CallerScope::device},
      {O::BrowserBack, CallerScope::device},
      {O::BrowserReload, CallerScope::device},
      {O::BrowserStop, CallerScope::device},
      {O::BrowserClose, CallerScope::device},
  };
  for (const auto& [kind, scope] : cases) EXPECT_EQ(row_of(kind).scope, scope) << json_name(kind);
}

// No kind is left without its handler.
TEST(ResourceKinds, EveryKindHasItsHandler) {
  std::vector<std::string> unhandled;
  for (const auto& row : resource::kinds())
    if (!row.handler) unhandled.push_back(std::string(json_name(row.kind)));
  EXPECT_EQ(unhandled, std::vector<std::string>{});
  EXPECT_EQ(resource::no_handler(OperationKind::Files).message(),
            "`files` has no handler in this program");
}

TEST(ResourceKinds, TheBuiltKindsHaveHandlersAndTheOthersWait) {
  for (const auto kind : {OperationKind::Subscribe,
                          OperationKind::Files,
                          OperationKind::FileRead,
                          OperationKind::FileSnapshotChunk,
                          OperationKind::FileRestore,
                          OperationKind::ProcessStop,
                          OperationKind::TerminalOpen,
                          OperationKind::TerminalClose,
                          OperationKind::UploadAdd,
                          OperationKind::Focus,
                          OperationKind::BrowserClose,
                          OperationKind::Board,
                          OperationKind::BoardDelete,
                          OperationKind::Schedules,
                          OperationKind::ScheduleRun,
                          OperationKind::Artifacts,
                          OperationKind::ComputerPicture,
                          OperationKind::Grants,
                          OperationKind::SkillPackageRemove,
                          OperationKind::Tools,
                          OperationKind::Usage,
                          OperationKind::RunAction,
                          OperationKind::WorkList,
                          OperationKind::Graph,
                          OperationKind::OrchEvents,
                          OperationKind::SubmitTask,
                          OperationKind::AgentFolder,
                          OperationKind::CallDetail,
                          OperationKind::Automations,
                          OperationKind::AutomationRun,
                          OperationKind::AutomationSave,
                          OperationKind::AutomationPreview,
                          OperationKind::WebhookSetup,
                          OperationKind::WebhookGet,
                          OperationKind::WebhookProbe})
    EXPECT_NE(row_of(kind).handler, nullptr) << json_name(kind);
  EXPECT_NE(row_of(OperationKind::Profiles).handler, nullptr);
}

// Every built kind reads its input through a declared record, once, before its handler runs:
// the page's wire types name each kind's input, and a member its record does not read never
// reaches a handler.
TEST(ResourceKinds, EveryBuiltKindDeclaresItsInputRecord) {
  for (const KindRow& row : kinds())
    if (row.handler) {
      EXPECT_NE(row.params_shape, nullptr) << json_name(row.kind);
    }
  std::vector<std::string> start;
  for (const auto& m : row_of(OperationKind::AutomationRun).params_shape())
    start.push_back(std::string(m.name));
  EXPECT_EQ(start,
            (std::vector<std::string>{"previous", "automation", "expected", "request", "inputs"}));
}

// The kinds whose answers the page reads as its own types name them, as method rows do; a kind
// that names none is left to the page to read by hand.
TEST(ResourceKinds, KindsNameThePageTypesOfTheirAnswers) {
  using O = OperationKind;
  const std::pair<O, std::string_view> cases[] = {
      {O::Files, "FileListing"},
      {O::FileRead, "FilePage"},
      {O::FileProbe, "FileProbe"},
      {O::FileMedia, ""},
      {O::UploadAdd, "UploadAdded"},
      {O::UploadCancel, ""},
      {O::Processes, "ProcessInfo[]"},
      {O::ProcessOutput, "ProcessOutput"},
      {O::ProcessStop, "ProcessInfo"},
      {O::TerminalRead, "TerminalReadBack"},
      {O::TerminalWrite, "null"},
      {O::FileRestore, "FileRestored"},
      {O::Graph, "Graph"},
      {O::OrchEvents, "FeedRow[]"},
      {O::Artifact, "ArtifactWindow"},
      {O::Profiles, "AgentProfile[]"},
      {O::AutomationActivate, "AutomationDefinition"},
      {O::AutomationPause, "AutomationDefinition"},
      {O::Schedules, "ScheduleView[] | CalendarDocument"},
      {O::Unschedule, "TaskStarted"},
      {O::SchedulePause, "TaskStarted"},
      {O::ScheduleResume, "TaskStarted"},
      {O::BoardRemove, "TaskStarted"},
      {O::BoardGive, "TaskStarted"},
      {O::TerminalOpen, "TerminalOpened"},
      {O::FileEdit, "FilePage"},
      {O::WorkAdmit, "WorkReceipt"},
      {O::WorkReceipt, "WorkReceipt | null"},
      {O::WorkExecute, "WorkReceipt"},
      {O::TaskTrace, "OrchEvent[]"},
      {O::Agents, "AgentRecord[] | AgentRow[]"},
      {O::SpawnAgent, "AgentRecord | Record<string, never>"},
      {O::CreateAgent, "AgentRecord"},
      {O::AutomationStart, "AutomationRun"},
      {O::AutomationPreviewInputs, "InputPreview"},
      {O::ScheduleRun, "TaskStarted | ScheduleRunStarted"},
      {O::BoardAdd, "WorkItem | Record<string, never>"},
      {O::BoardChange, "WorkItem | Record<string, never>"},
      {O::BoardRename, "BoardRecord | Record<string, never>"},
      {O::BoardDelete, "BoardRecord | Record<string, never>"},
      {O::Grants, "StoredGrant[]"},
      {O::Skills, "SkillView[]"},
      {O::SkillPackages, "SkillPackage[] | PackageReview | PackageContents"},
      {O::SkillPackageInstall, "SkillPackage"},
      {O::Artifacts, "ArtifactEntry[]"},
  };
  for (const auto& [kind, type] : cases)
    EXPECT_EQ(row_of(kind).answer_page_type, type) << json_name(kind);
  // A picture of an app is a record of its own: its PNG and its size.
  std::vector<std::string> members;
  for (const auto& m : row_of(O::ComputerPicture).answer_shape()) members.emplace_back(m.name);
  EXPECT_EQ(members, (std::vector<std::string>{"media_type", "data", "width", "height"}));
}

// Every built kind declares its answer, as a page type or a record of its own, so the page's
// wire types leave none unknown; "extension" answers what its handler answers, which the
// program's handler declarations type one by one.
TEST(ResourceKinds, EveryBuiltKindDeclaresItsAnswer) {
  for (const KindRow& row : kinds())
    if (row.handler) {
      EXPECT_TRUE(!row.answer_page_type.empty() || row.answer_shape != nullptr)
          << json_name(row.kind);
    }
  EXPECT_EQ(row_of(OperationKind::Extension).answer_page_type,
            "ProjectHandlers[keyof ProjectHandlers]");
}

// The kinds that write an answer record of their own declare its members, typed as the page
// reads them: the steering of an agent answers {}, an agent's folder its path and whether it
// is the agent's own, a schedule its view and latest runs, a file written its path and
// version, a chat's usage its view and whether a turn runs.
TEST(ResourceKinds, KindsDeclareTheMembersOfTheirAnswerRecords) {
  using O = OperationKind;
  const auto members = [](O kind) {
    std::vector<std::string> out;
    const KindRow& row = row_of(kind);
    if (!row.answer_shape) return std::vector<std::string>{"none"};
    for (const auto& m : row.answer_shape())
      out.push_back(std::string(m.name) + ":" + std::string(m.type) + (m.optional ? "?" : ""));
    return out;
  };
  using Names = std::vector<std::string>;
  for (O kind : {O::SuspendAgent, O::ResumeAgent, O::TerminateAgent})
    EXPECT_EQ(members(kind), Names{}) << json_name(kind);
  EXPECT_EQ(members(O::AgentFolder), (Names{"folder:string", "own_folder:boolean"}));
  EXPECT_EQ(members(O::Schedule), (Names{"schedule:ScheduleView", "runs:RunView[]"}));
  EXPECT_EQ(members(O::FileWrite), (Names{"path:string", "version:string"}));
  EXPECT_EQ(members(O::FileVersion), Names{"version:string"});
  EXPECT_EQ(members(O::Usage), (Names{"usage:UsageView", "running:boolean"}));
  EXPECT_EQ(members(O::ScheduleRun), Names{"none"});
  // The board's snapshot, a page of work and one item in full; a picture of a call and of
  // the person's browser view.
  EXPECT_EQ(members(O::Board), (Names{"boards:BoardRecord[]", "items:WorkItem[]",
                                      "tasks:Record<string, BoardTask>", "agents:BoardAgent[]"}));
  EXPECT_EQ(members(O::WorkList), (Names{"items:ItemView[]", "next:string?"}));
  EXPECT_EQ(
      members(O::WorkGet),
      (Names{"item:ItemView", "transcript:TranscriptTurn[]", "retained:string?",
             "conversations:{ receipt: string; conversation: string; at_ms: number }[]",
             "usage:UsageEntry[]", "template:WorkTemplate | null", "active_receipt:string?"}));
  EXPECT_EQ(members(O::Picture), (Names{"media_type:string", "data:string"}));
  EXPECT_EQ(members(O::BrowserSnapshot),
            (Names{"image:string", "media_type:string", "url:string", "title:string",
                   "loading:boolean", "width:number", "height:number"}));
  EXPECT_EQ(
      members(O::State),
      (Names{"state:ResearchState", "digest:string", "digest_tokens:number", "per_section:number",
             "not_sent:[string, number][]", "frontier:string[]", "artifacts:ArtifactSummary[]"}));
  EXPECT_EQ(members(O::Task),
            (Names{"task:TaskRecord", "timeline:TimelineEntry[]", "feed:FeedRow[]"}));
  // One call of a chat turn or of a task, with its invocation and its trace's entries.
  for (O kind : {O::CallDetail, O::TaskCall})
    EXPECT_EQ(members(kind), (Names{"call:CallView", "invocation:InvocationRecord | null",
                                    "entries:TraceEntry[]"}))
        << json_name(kind);
  EXPECT_EQ(members(O::MessageAgent), Names{"delivered:boolean"});
  EXPECT_EQ(members(O::AgentConversationStart), Names{"conversation:string"});
  // A task still stopping says so; one that stopped answers {}.
  for (O kind : {O::CancelTask, O::RetryTask})
    EXPECT_EQ(members(kind), Names{"stopping:boolean?"}) << json_name(kind);
}

TEST(ResourceInputs, ReadersTakeOnlyWhatTheWirePromises) {
  const Json input = Json::parse(R"({"cols":0,"one":1,"two":2,"big":1000,"over":1001,"far":5000,
      "text":"120","float":120.0,"neg":-3,"max":18446744073709551615,"exp":1e3,
      "blank":"  a  ","empty":"","num":5,"obj":{},"yes":true,"yes_text":"true"})");
  struct Size {
    const char* key;
    std::uint64_t want;
  };
  for (const auto& [key, want] : std::vector<Size>{{"missing", 80},
                                                   {"cols", 2},
                                                   {"one", 2},
                                                   {"two", 2},
                                                   {"big", 1000},
                                                   {"over", 1000},
                                                   {"far", 1000},
                                                   {"text", 80},
                                                   {"float", 80},
                                                   {"neg", 80}})
    EXPECT_EQ(size_param(input, key, 80), want) << key;
  EXPECT_EQ(unsigned_param(input, "cols"), 0U);
  EXPECT_EQ(unsigned_param(input, "max"), 18446744073709551615ULL);
  for (const char* absent : {"float", "neg", "text", "yes", "missing", "exp"})
    EXPECT_FALSE(unsigned_param(input, absent)) << absent;
  EXPECT_EQ(text_param(input, "blank"), "  a  ");
  EXPECT_EQ(text_param(input, "empty"), "");
  for (const char* empty : {"num", "obj", "yes", "missing"})
    EXPECT_EQ(text_param(input, empty), "");
  EXPECT_TRUE(true_param(input, "yes"));
  EXPECT_FALSE(true_param(input, "yes_text"));
  // An input that is not an object has no keys.
  EXPECT_EQ(text_param(Json::array({"path"}), "path"), "");
  EXPECT_EQ(size_param(Json::array({1}), "cols", 24), 24U);

  ResourceRef ref;
  ref.id = "notes/a.md";
  EXPECT_EQ(resource_path(ref, Json{{"path", "b.txt"}}), "notes/a.md");
  ref.id.clear();
  EXPECT_EQ(resource_path(ref, Json{{"path", "b.txt"}}), "b.txt");
  EXPECT_EQ(resource_path(ref, Json{{"path", 3}}), "");
}

}  // namespace
}  // namespace vok_host::resource
