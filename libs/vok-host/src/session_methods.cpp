// The session and project methods, built on the registry's switching and changes
// (conversations.cpp), and their rows. Each answers the window's summary after the change.
#include <array>

#include <fmt/format.h>

#include "client/api.hpp"
#include "context.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "notify/notices.hpp"
#include "params.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/project.hpp"
#include "vok_core/surface.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/events.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

template <class T>
Status done(vok_core::Expected<T, vok_interact::InteractError> result) {
  if (!result) return std::unexpected(host_error(result.error()));
  return {};
}

// "place" names where the chat runs: another computer's is started by the held-chat relay
// before this, so here it is empty or "here"; "big" (the person agreed to a large first copy of
// the project there) is the relay's too.
struct NewSessionParams {
  std::string project;
  std::string place;
  bool big = false;
};
constexpr auto kNewSessionParams = params::record<NewSessionParams>(
    params::field("project", &NewSessionParams::project),
    params::field("place", &NewSessionParams::place), params::field("big", &NewSessionParams::big));

Result<Value> new_session_method(const Context& context, const NewSessionParams& params,
                                 const CancelToken& cancel) {
  Conversations& host = context.conversations;
  const std::string& project = params.project;
  return host.switch_to(
      std::nullopt,
      [&](Interaction& ix) -> Status {
        if (!project.empty()) VOK_TRY(done(ix.projects().open_project(project)));
        return done(ix.conversation().new_session());
      },
      cancel);
}

struct OpenSessionParams {
  std::string id;
};
constexpr auto kOpenSessionParams =
    params::record<OpenSessionParams>(params::field("id", &OpenSessionParams::id));

Result<Value> open_session_method(const Context& context, const OpenSessionParams& params,
                                  const CancelToken& cancel) {
  Conversations& host = context.conversations;
  std::string id = params.id;
  // A unique start of a stored session id names that session; anything else goes on as
  // given and the resume decides.
  if (auto found = context.engine->store()->sessions().resolve(id); found && *found) {
    auto stored = (*found)->find("id");
    if (stored != (*found)->end() && stored->is_string()) id = stored->get<std::string>();
  }
  auto answer = host.switch_to(
      id,
      [&](Interaction& ix) -> Status {
        auto resumed = ix.conversation().resume(id);
        if (!resumed) return std::unexpected(host_error(resumed.error()));
        if (!*resumed) return fail(fmt::format("no session matches `{}`", id));
        return {};
      },
      cancel);
  if (answer) context.notices().seen(host.session_id());
  return answer;
}

struct RenameSessionParams {
  std::string id;
  std::string title;
};
constexpr auto kRenameSessionParams =
    params::record<RenameSessionParams>(params::field("id", &RenameSessionParams::id),
                                        params::field("title", &RenameSessionParams::title));

Result<Value> rename_session_method(const Context& context, const RenameSessionParams& params,
                                    const CancelToken& cancel) {
  Conversations& host = context.conversations;
  const std::string& id = params.id;
  // The title goes on as sent: the conversation flattens and clips it, and one that flattens
  // to nothing leaves the title as it was.
  const std::string& title = params.title;
  if (!id.empty() && !host.session_id().starts_with(id))
    if (SharedConv other = host.conv_of(id); other && other->is_running())
      return fail("this chat is working; rename it when it finishes");
  return host.change(
      [&](Interaction& ix) -> Status {
        auto renamed = ix.conversation().rename_session(
            id.empty() ? std::nullopt : std::optional<std::string_view>(id), title);
        if (!renamed) return std::unexpected(host_error(renamed.error()));
        // A rename that found no chat is no success.
        if (!*renamed) return fail(fmt::format("no session `{}`", id));
        return {};
      },
      cancel);
}

// "switch_project" names the project ("name"), "open_project" gives its id ("id").
struct ProjectSwitchParams {
  std::string key;
};
constexpr auto kSwitchProjectParams =
    params::record<ProjectSwitchParams>(params::field("name", &ProjectSwitchParams::key));
constexpr auto kOpenProjectParams =
    params::record<ProjectSwitchParams>(params::field("id", &ProjectSwitchParams::key));

template <bool kByName>
Result<Value> project_switch_method(const Context& context, const ProjectSwitchParams& params,
                                    const CancelToken& cancel) {
  Conversations& host = context.conversations;
  const std::string& key = params.key;
  auto answer = host.switch_to(
      std::nullopt,
      [&](Interaction& ix) {
        return done(kByName ? ix.projects().switch_project(key) : ix.projects().open_project(key));
      },
      cancel);
  if (answer) context.notices().seen(host.session_id());
  return answer;
}

struct AddProjectParams {
  std::string name;
  std::string path;
};
constexpr auto kAddProjectParams = params::record<AddProjectParams>(
    params::field("name", &AddProjectParams::name), params::field("path", &AddProjectParams::path));

Result<Value> add_project_method(const Context& context, const AddProjectParams& params,
                                 const CancelToken& cancel) {
  Conversations& host = context.conversations;
  const std::string& name = params.name;
  const std::string path(vok_core::text::trim_white_space(params.path));
  std::optional<std::string> folder;
  if (!path.empty()) folder = path;
  return host.switch_to(
      std::nullopt, [&](Interaction& ix) { return done(ix.projects().add_project(name, folder)); },
      cancel);
}

struct RenameProjectParams {
  std::string id;
  std::string name;
};
constexpr auto kRenameProjectParams =
    params::record<RenameProjectParams>(params::field("id", &RenameProjectParams::id),
                                        params::field("name", &RenameProjectParams::name));

Result<Value> rename_project_method(const Context& context, const RenameProjectParams& params,
                                    const CancelToken& cancel) {
  Conversations& host = context.conversations;
  const std::string& id = params.id;
  const std::string& name = params.name;
  return host.change([&](Interaction& ix) { return done(ix.projects().rename_project(id, name)); },
                     cancel);
}

struct ProjectFolderParams {
  std::string id;
  std::string path;
};
constexpr auto kProjectFolderParams =
    params::record<ProjectFolderParams>(params::field("id", &ProjectFolderParams::id),
                                        params::field("path", &ProjectFolderParams::path));

Result<Value> project_folder_method(const Context& context, const ProjectFolderParams& params,
                                    const CancelToken& cancel) {
  Conversations& host = context.conversations;
  const std::string& id = params.id;
  const std::string_view path = vok_core::text::trim_white_space(params.path);
  return host.change(
      [&](Interaction& ix) { return done(ix.projects().set_project_folder(id, path)); }, cancel);
}

// "project": where the chat is made; the window's project when empty.
struct WindowNewSessionParams {
  std::string project;
};
constexpr auto kWindowNewSessionParams = params::record<WindowNewSessionParams>(
    params::field("project", &WindowNewSessionParams::project));

// The window makes its further chats as a paired device makes one, under a device name of its
// own and a fresh request each time, so every call makes a chat. The window stays where it is:
// the page opens the chat it is answered.
constexpr std::string_view kWindowDevice = "reduzuv-window";

Result<Value> window_new_session_method(const Context& context,
                                        const WindowNewSessionParams& params,
                                        const CancelToken& cancel) {
  std::string project = params.project;
  if (project.empty()) project = VOK_TRY(context.picture().project()).id.str();
  auto made = context.client().create_chat_summary(
      kWindowDevice, project, vok_core::ids::random_uuid(), std::nullopt, cancel);
  if (!made) return std::unexpected(HostError(std::move(made.error().error)));
  return std::move(*made);
}

}  // namespace

// Each of these answers the window's summary after the change.
std::span<const rows::Row> conversation_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("new_session")
          .device()
          .held(rows::Relay::new_session)
          .by(params::reads<kNewSessionParams, &new_session_method>)
          .returns_page("Summary | NewChatAsk"),
      rows::row("open_session")
          .device()
          .held(rows::Relay::open_session)
          .by(params::reads<kOpenSessionParams, &open_session_method>)
          .returns_page("Summary"),
      // The made chat's summary; the window keeps showing its own.
      rows::row("window_new_session")
          .owner()
          .refused_when_held()
          .by(params::reads<kWindowNewSessionParams, &window_new_session_method>)
          .returns_page("Summary"),
      rows::row("rename_session")
          .device()
          .held(rows::Relay::rename)
          .by(params::reads<kRenameSessionParams, &rename_session_method>)
          .returns_page("Summary"),
      rows::row("switch_project")
          .device()
          .leave_first()
          .by(params::reads<kSwitchProjectParams, &project_switch_method<true>>)
          .returns_page("Summary"),
      rows::row("open_project")
          .device()
          .leave_first()
          .by(params::reads<kOpenProjectParams, &project_switch_method<false>>)
          .returns_page("Summary"),
      rows::row("add_project")
          .owner()
          .leave_first()
          .by(params::reads<kAddProjectParams, &add_project_method>)
          .returns_page("Summary"),
      rows::row("rename_project")
          .owner()
          .local()
          .by(params::reads<kRenameProjectParams, &rename_project_method>)
          .returns_page("Summary"),
      rows::row("project_folder")
          .owner()
          .local()
          .by(params::reads<kProjectFolderParams, &project_folder_method>)
          .returns_page("Summary"),
  });
  return kRows;
}

}  // namespace vok_host
