// The operation kinds of a project's chat views: the folder the project's files live in (and
// choosing another one for the chat's project), the chat's working state as the model
// receives it with the project's artifacts, and one tool call of a chat turn with its stored
// invocation and trace entries.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "call_answer.hpp"
#include "conversations.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/inspect/state_view.hpp"
#include "vok_turn/inspect/state_view_records.hpp"
#include "vok_turn/trace/trace.hpp"
#include "window_views.hpp"

namespace vok_host::resource {

namespace {

// The working state shows this many entries of each section, as the model receives it.
constexpr std::size_t kStateEntries = 6;

// "workspace": the chat's folder chosen ("path", none: read only); "call_detail": one call
// ("n") of a turn ("index", none or null: the latest).
struct ChatViewInput {
  std::string path;
  Value index;
  std::optional<std::uint64_t> n;
};
constexpr auto kChatViewInput = params::record<ChatViewInput>(
    params::field("path", &ChatViewInput::path), params::field("index", &ChatViewInput::index),
    params::field("n", &ChatViewInput::n));

// "workspace": the project's working folder and whether the person chose it.
struct WorkspaceShown {
  std::string path;
  bool chosen = false;
};
constexpr auto kWorkspaceShown =
    answers::record<WorkspaceShown>(vok_core::json::field("path", &WorkspaceShown::path),
                                    vok_core::json::field("chosen", &WorkspaceShown::chosen));

Result<Value> workspace_kind(const Context& x, const Call& call, const ChatViewInput& input,
                             const CancelToken& cancel) {
  const std::string path(vok_core::text::trim_white_space(input.path));
  if (!path.empty()) {
    // Pointing the project at a folder is the owner's: a device would then read and write any
    // folder of this computer through the file kinds.
    if (!call.by_owner) return fail(std::string(kDeviceMayNotRun));
    const SharedConv conv =
        VOK_TRY(x.conversations.chat_conv(call.ref.location.session, std::nullopt, true, cancel));
    if (conv->is_running()) return fail("that chat is working");
    auto ix = conv->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    auto set = (**ix).projects().set_workspace(path);
    if (!set) return std::unexpected(host_error(set.error()));
    conv->note(**ix);
  }
  // Read again, so the answer shows a folder just chosen.
  const auto& store = *x.engine->store();
  auto stored = store.projects().get(call.project.id.str());
  if (!stored) return fail(stored.error().message());
  const vok_core::Project project = stored->value_or(call.project);
  auto dir = vok_runtime::workspace::workspace_dir(store, project.id.str());
  if (!dir) return fail(dir.error().message());
  return answers::of(kWorkspaceShown, WorkspaceShown{.path = dir->string(),
                                                     .chosen = project.workspace.has_value()});
}

// The project the chat's work runs in: the chat's execution scope, else the reference's
// project.
Result<std::string> execution_project_of(const Context& x, const Call& call) {
  if (call.ref.location.session.empty()) return call.project.id.str();
  const auto& engine = *x.engine;
  auto opened = vok_runtime::session::open(engine, call.ref.location.session);
  if (!opened) return fail(opened.error().message());
  if (!*opened) return fail("the opening conversation is unavailable");
  auto project = (*opened)->execution_project(engine);
  if (!project) return fail(project.error().message());
  return project->str();
}

// "state": the view as its codec writes it, the research state, the sections' counts left out
// and the artifacts as the page reads them.
constexpr auto kStateViewTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "ResearchState"},
    {.member = "not_sent", .type = "[string, number][]"},
    {.member = "artifacts", .type = "ArtifactSummary[]"},
});

Result<Value> state_kind(const Context& x, const Call& call, const CancelToken&) {
  const std::string project = VOK_TRY(execution_project_of(x, call));
  const auto& store = *x.engine->store();
  auto state = store.research().get_state(project, call.ref.location.session);
  if (!state) return fail(state.error().message());
  auto artifacts = store.projects().list_artifacts(project);
  if (!artifacts) return fail(artifacts.error().message());
  return answers::json_of(vok_turn::inspect::StateView::build(
      state->value_or(vok_core::research::ResearchState{}), kStateEntries, *artifacts));
}

Result<Value> call_detail_kind(const Context& x, const Call& call, const ChatViewInput& input,
                               const CancelToken& cancel) {
  const SharedConv conv =
      VOK_TRY(x.conversations.chat_conv(call.ref.location.session, std::nullopt, true, cancel));
  std::optional<std::uint32_t> index;
  if (!input.index.is_null()) {
    const auto n = params::count_of(input.index);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return fail("invalid turn index");
    index = static_cast<std::uint32_t>(*n);
  }
  const auto& n = input.n;
  if (!n) return fail("invalid call index");
  return x.views().call_of(conv, index, *n, call.project.id.str(), cancel);
}

}  // namespace

std::span<const KindRow> chat_view_rows() {
  // A paired device reads the chat's views and the project's folder; choosing another folder
  // is the owner's (refused in the kind).
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Workspace)
          .device()
          .by(inputs::reads<kChatViewInput, &workspace_kind>)
          .returns(answers::shape<kWorkspaceShown>),
      kind_row(OperationKind::State)
          .device()
          .by(inputs::none<&state_kind>)
          .returns(answers::typed_shape<vok_turn::inspect::records::kStateView, kStateViewTypes>),
      kind_row(OperationKind::CallDetail)
          .device()
          .by(inputs::reads<kChatViewInput, &call_detail_kind>)
          .returns(answers::typed_shape<kCallAnswer, kCallAnswerTypes>),
  });
  return kRows;
}

}  // namespace vok_host::resource
