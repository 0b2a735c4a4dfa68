// The router and the host's helpers on an opened host: the order in which a method name is
// routed, feature handlers, the fixed answers of services this program does not include,
// the state helpers, conversations, summaries, attachments and the views; the window's first
// picture made beside the opening.
#include <gtest/gtest.h>
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../../src/roles.hpp"
#include "../../src/window_views.hpp"
#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/state.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_os/log.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

// A tool whose description is not ready at first, as the code tool's waits for what the
// computer's Python has: asked for it on any thread but the opening one, it waits until
// `describe`, and says that it was asked.
class SlowToDescribe final : public vok_tools::Adapter {
 public:
  explicit SlowToDescribe(std::thread::id opening) : opening_(opening) {}

  std::string name() override { return "slow"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    if (std::this_thread::get_id() != opening_) {
      std::unique_lock lock(mutex_);
      asked_elsewhere_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::minutes(1), [&] { return described_; });
    }
    return {vok_tools::ActionDescriptor::create("slow.look", "look", vok_core::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const CancelToken&) override {
    return vok_tools::ActionOutput(Json::object());
  }

  // Whether another thread asked for the description so far.
  bool asked_elsewhere() {
    std::lock_guard lock(mutex_);
    return asked_elsewhere_;
  }
  void describe() {
    std::lock_guard lock(mutex_);
    described_ = true;
    changed_.notify_all();
  }

 private:
  const std::thread::id opening_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_elsewhere_ = false;
  bool described_ = false;
};

// The opening waits for the window's first picture: it asks for the tools' descriptions
// itself (the picture's context view lists them), and once it returns the picture is there,
// holding the preview of the first request.
TEST(HostOpen, TheFirstPictureIsMadeBeforeTheOpeningReturns) {
  auto slow = std::make_shared<SlowToDescribe>(std::this_thread::get_id());
  HostFixture f({step("Hi.")}, {},
                [&](vok_interact::interaction::App& app, const std::filesystem::path&) {
                  app.builder = std::move(*app.builder).tool(slow);
                });
  const auto picture = f.x().picture().snapshot();
  const bool elsewhere = slow->asked_elsewhere();
  slow->describe();  // a description asked on another thread goes on
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(picture.usage);
  EXPECT_TRUE(picture.project);
  ASSERT_TRUE(picture.context);
  const Json context = *call_host(*f.host, "context");
  EXPECT_EQ(context["source"], "preview");
  EXPECT_EQ(vok_core::json::to_value(*f.x().picture().snapshot().context).value(), context);
}

std::string error_of(Host& host, std::string_view method, Json params = Json::object()) {
  auto r = host.call(kOwner, method, std::move(params), CancelToken::never());
  return r ? "answered " + r->dump() : r.error().chain();
}

TEST(HostRouter, RoutesNamesExactlyThenByPrefix) {
  HostSetup setup;
  Json received = "unset";
  setup.handlers["reduzuv.echo"] = WindowHandler(
      [&](const WindowHandlerCtx& ctx, Json params, const CancelToken&) -> Result<Json> {
        received = params;
        ctx.feed.emit("reduzuv:echo", params);
        return Json{{"echoed", params}};
      });
  setup.handlers["reduzuv.design_open"] =
      ProjectHandler([](const ProjectHandlerCtx&, Json, const CancelToken&) -> Result<Json> {
        ADD_FAILURE() << "a project handler ran by name";
        return Json();
      });
  HostFixture f({}, std::move(setup));
  Host& host = *f.host;

  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  for (const auto& [method, params, answer] : std::vector<Case>{
           {"Send", {}, "unknown method `Send`"},
           {"hello ", {}, "unknown method `hello `"},
           {"chat", {}, "unknown method `chat`"},
           {"chat_", {}, "unknown method `chat_`"},
           {"chat_read", {}, "which chat?"},
           {"chat_reads", {}, "unknown method `chat_reads`"},
           {"chat_setup", {}, "no program `` here"},
           {"copy_state", {}, "a chat placed here names where it comes from"},
           {"copy_put", {}, "a chat placed here names where it comes from"},
           {"copy_nothing", {}, "unknown method `copy_nothing`"},
           {"copy_", {}, "unknown method `copy_`"},
           {"project_resource", {}, "invalid type: null, expected struct ResourceRef"},
           {"project_resources", {}, "unknown method `project_resources`"},
           {"project_resourc", {}, "unknown method `project_resourc`"},
           {"place_bring", {}, "unknown method `place_bring`"},
           {"agents", {}, "unknown method `agents`"},
           {"agents", {{"all", "true"}}, "unknown method `agents`"},
           {"ext", Json(), "no handler named ``"},
           {"ext", {{"name", "reduzuv.nothing"}}, "no handler named `reduzuv.nothing`"},
           {"ext",
            {{"name", "reduzuv.design_open"}},
            "`reduzuv.design_open` is a project resource and needs a resource reference"},
           {"ext", {{"name", "reduzuv.echo"}}, R"(answered {"echoed":null})"},
           {"ext",
            {{"name", "reduzuv.echo"}, {"params", {{"a", 1}}}},
            R"(answered {"echoed":{"a":1}})"},
           {"resource", {}, "invalid type: null, expected struct ResourceRef"},
           {"dictation_begin", {}, "dictation needs its chosen computer"},
           {"dictation_begin", {{"place", ""}}, "Dictation is not included in this app."},
           {"computer_stop", {}, "this app does not use the computer"},
           {"computer_context", {}, "answered null"},
       })
    EXPECT_EQ(error_of(host, method, params), answer) << method << " " << params.dump();
  EXPECT_EQ(received, (Json{{"a", 1}}));
  auto last = host.replay_after(0);
  ASSERT_TRUE(last && !last->empty());
  EXPECT_EQ((*last->back())["name"], "reduzuv:echo");
  // A paired device reaches the chat methods, never the feature handlers.
  const vok_server::HostCaller device{};
  EXPECT_EQ(answer_of(host, "send", Json::object(), device), "nothing to send");
  // White space is Unicode's: an ideographic or a no-break space is as blank as a blank.
  for (const char* text : {" \n\t", "\u3000", "\u00a0 \u2003"})
    EXPECT_EQ(answer_of(host, "send", Json{{"text", text}}, device), "nothing to send") << text;
  EXPECT_EQ(answer_of(host, "ext", Json{{"name", "reduzuv.echo"}}, device),
            "a paired device may not call this method");
  EXPECT_EQ(received, (Json{{"a", 1}}));
}

// /help lists the page's nine keys, in their order, under "Keys": the host gives them to the
// conversation when it opens.
TEST(HostState, HelpListsThePagesKeys) {
  HostFixture f({});
  auto reply = f.host->call(kOwner, "command", Json{{"line", "/help"}}, CancelToken::never());
  ASSERT_TRUE(reply) << reply.error().message();
  const Json& blocks = (*reply)["report"]["blocks"];
  auto heading = std::ranges::find(blocks, Json{{"type", "heading"}, {"text", "Keys"}});
  ASSERT_NE(heading, blocks.end()) << reply->dump();
  ASSERT_NE(std::next(heading), blocks.end());
  const Json& table = *std::next(heading);
  ASSERT_EQ(table["type"], "table") << table.dump();
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Json& row : table["rows"]) {
    EXPECT_FALSE(row.contains("command") && !row["command"].is_null()) << row.dump();
    keys.emplace_back(row["cells"][0]["text"], row["cells"][1]["text"]);
  }
  const std::vector<std::pair<std::string, std::string>> nine = {
      {"\u21a9", "send"},
      {"\u21e7\u21a9", "new line"},
      {"\u21a9 while working", "send it into the running turn"},
      {"Ctrl+\u21a9 while working", "queue the message for after the turn"},
      {"esc", "stop the agent"},
      {"Ctrl+K", "commands"},
      {"Ctrl+N", "new session"},
      {"Ctrl+B", "sidebar"},
      {"Ctrl+\\", "side panel"}};
  EXPECT_EQ(keys, nine);
  // A conversation opened beside the first gives the same keys.
  ASSERT_TRUE(f.host->call(kOwner, "new_session", Json::object(), CancelToken::never()));
  auto again = f.host->call(kOwner, "command", Json{{"line", "/help"}}, CancelToken::never());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["report"]["blocks"], blocks);
  // An empty line runs nothing: an empty reply.
  for (const char* empty : {"", "  \n "})
    EXPECT_EQ(f.host->call(kOwner, "command", Json{{"line", empty}}, CancelToken::never())->dump(),
              R"({"report":{"blocks":[]}})");
}

TEST(HostState, HelpersReadTheWindowsConversationAndProject) {
  HostFixture f({});
  Host& host = *f.host;
  auto project = context(host).picture().project();
  ASSERT_TRUE(project);
  EXPECT_EQ(project->name, "vok");
  EXPECT_EQ(top_project(context(host).engine, project->id.str())->id, project->id);
  EXPECT_EQ(top_project(context(host).engine, "nope").error().message(),
            "there is no project `nope` here");

  const auto loc = context(host).views().location_of(registry(host).cur());
  EXPECT_EQ(loc.session, registry(host).session_id());
  EXPECT_EQ(loc.project, project->id.str());
  EXPECT_EQ(loc.runtime.size(), 32U);
  EXPECT_EQ(location_json(loc).dump(), R"({"runtime":")" + loc.runtime + R"(","project":")" +
                                           loc.project + R"(","session":")" + loc.session + "\"}");
  EXPECT_TRUE(context(host).notices().task_project(std::string("t1")).is_null());
  EXPECT_TRUE(context(host).notices().task_project(std::nullopt).is_null());

  // Conversations: unknown sessions fall back to the window's.
  EXPECT_EQ(registry(host).conv_for(Json{{"session", ""}}), registry(host).cur());
  EXPECT_EQ(registry(host).conv_for(Json{{"session", "nobody"}}), registry(host).cur());
  EXPECT_EQ(registry(host).conv_of(registry(host).session_id()), registry(host).cur());
  EXPECT_FALSE(registry(host).take_background("nobody"));
  EXPECT_FALSE(registry(host).cur()->working());

  // A stored chat opened by session id is a sibling conversation of its own.
  EXPECT_EQ(
      registry(host).chat_conv("", std::nullopt, true, CancelToken::never()).error().message(),
      "which chat?");
  EXPECT_EQ(registry(host)
                .chat_conv("missing", std::nullopt, true, CancelToken::never())
                .error()
                .message(),
            "there is no chat `missing` here");
  auto same = registry(host).chat_conv(registry(host).session_id(), "no-such-provider:x", true,
                                       CancelToken::never());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, registry(host).cur());  // an open chat is given unchanged, its model too

  auto summary = *call_host(host, "summary");
  EXPECT_EQ(summary["running"], false);
  EXPECT_EQ(summary["location"]["session"], registry(host).session_id());
  EXPECT_FALSE(summary["session"].contains("participants"));
  EXPECT_EQ(context(host).views().summary_of(registry(host).cur())["session"]["participants"],
            Json::array());
  EXPECT_EQ(*call_host(host, "working"), Json::array());

  // The window's picture and its views.
  EXPECT_TRUE(context(host).picture().snapshot().usage);
  EXPECT_TRUE(registry(host).turns().idle(CancelToken::never()));
  EXPECT_FALSE(
      context(host).views().trace_of(registry(host).cur(), std::nullopt, CancelToken::never()));
  EXPECT_TRUE(host.stop(200, CancelToken::never()));
}

// A chat's participants are the owners of the tasks that report to it, and of the tasks
// those delegated: the listing of chats and a chat's own summary show them, and a task record
// that does not read leaves the listing without them and the summary's null, each with its
// warning.
TEST(HostParticipants, AChatWithATaskShowsItsParticipants) {
  HostFixture f({});
  Host& host = *f.host;
  const std::string session = registry(host).session_id();
  const std::string project = f.x().picture().project()->id.str();
  const auto& store = *context(host).engine->store();
  namespace record = vok_orchestrate::record;
  const auto task = [&](std::string id, std::string owner) {
    return record::TaskRecord::queued(std::move(id), project, std::move(owner),
                                      vok_orchestrate::spec::TaskSpec("write it"),
                                      record::Origin::external(), {}, {});
  };
  record::TaskRecord asked = task("t-1", "writer");
  asked.report_to = session;
  record::TaskRecord delegated = task("t-2", "reviewer");
  delegated.parent = "t-1";
  ASSERT_TRUE(record::save_task(store, asked));
  ASSERT_TRUE(record::save_task(store, delegated));

  const auto listed_row = [&]() {
    const Json rows = *call_host(host, "sessions");
    for (const auto& row : rows)
      if (row.value("id", "") == session) return row;
    return Json();
  };
  const auto summary = [&]() {
    return (*call_host(host, "chat_read", Json{{"session", session}}))["summary"];
  };
  EXPECT_EQ(listed_row()["participants"], (Json{"reviewer", "writer"}));
  EXPECT_EQ(summary()["session"]["participants"], (Json{"reviewer", "writer"}));

  ASSERT_TRUE(store.records().put(record::kTaskKind, "t-bad", project,
                                  Json{{"id", "t-bad"}, {"project", project}, {"owner", ""}}));
  vok_os::log::Capture log;
  const Json row = listed_row();
  ASSERT_TRUE(row.is_object());
  EXPECT_FALSE(row.contains("participants")) << row.dump();
  EXPECT_EQ(summary()["session"]["participants"], Json(nullptr));
  std::vector<std::string> warned;
  for (const auto& e : log.events())
    if (e.level == vok_os::log::Level::warn) warned.push_back(e.message);
  EXPECT_NE(std::ranges::find(warned, "could not read chat participants"), warned.end());
  EXPECT_NE(std::ranges::find(warned, "could not read addressed chat participants"), warned.end());
}

TEST(HostState, FolderParametersAndUploadIds) {
  struct Case {
    std::optional<Json> value;
    bool reset_when_missing;
    std::string expect;
  };
  for (const auto& [value, reset, expect] : std::vector<Case>{
           {std::nullopt, false, "leave"},
           {std::nullopt, true, "reset"},
           {Json(), false, "reset"},
           {Json("/srv/work"), false, "/srv/work"},
           {Json("~/Documents"), false, "give the folder's full path, starting with /"},
           {Json(3), false, "the folder is a path, or null for the project's"},
       }) {
    auto change = folder_change(value, reset);
    std::string got;
    if (!change)
      got = change.error().message();
    else if (std::holds_alternative<LeaveFolder>(*change))
      got = "leave";
    else if (std::holds_alternative<ResetFolder>(*change))
      got = "reset";
    else
      got = std::get<std::filesystem::path>(*change).string();
    EXPECT_EQ(got, expect);
  }
  // sha256("r-s-") and sha256("r-s-u1")
  const ResourceLocation loc{"r", "p", "s"};
  EXPECT_EQ(scoped_upload(loc, Json::object()),
            "ed6f6ab98905934ab2dc3d0b7a9619578a9062807903fea6b3056117f9038d38");
  EXPECT_EQ(scoped_upload(loc, Json{{"upload", 7}}), scoped_upload(loc, Json::object()));
  EXPECT_EQ(scoped_upload(loc, Json{{"upload", "u1"}}),
            "d40c0a622438a318c4335796f4b504ea722c4f65859986879a54856ddfe057c0");
}

TEST(HostAttachments, ImagesAreReadInTheChatsFolderBeforeTheTurn) {
  HostFixture f({});
  Host& host = *f.host;
  auto conv = registry(host).cur();
  const std::filesystem::path folder =
      VOK_MUST(VOK_MUST(conv->lock(CancelToken::never()))->projects().workspace()).first;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "pic.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\nrest", 12);
  std::ofstream(folder / "notes.txt") << "hello";
  std::filesystem::create_directories(folder / "shots.png");

  // Which "images" a message names is its params' reading (Params.ReadLeniently).
  using Images = std::vector<std::string>;
  auto none = registry(host).turns().attachments(Images{}, conv, CancelToken::never());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->images.empty());
  auto two =
      registry(host).turns().attachments(Images{"pic.png", "pic.png"}, conv, CancelToken::never());
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->images, (std::vector<std::string>{"pic.png", "pic.png"}));
  ASSERT_EQ(two->pictures.size(), 2U);
  EXPECT_EQ(two->pictures[0].media_type, "image/png");

  struct Case {
    Images images;
    std::string error;
  };
  for (const auto& [images, error] : std::vector<Case>{
           {{"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "at most 8 images go with one message"},
           {{"notes.txt"}, "notes.txt is not a PNG, JPEG, GIF or WebP image"},
           {{"gone.png"}, "there is no file gone.png"},
           {{"shots.png"}, "`shots.png` is a folder"},
       })
    EXPECT_EQ(
        registry(host).turns().attachments(images, conv, CancelToken::never()).error().message(),
        error);
}

}  // namespace
}  // namespace vok_host::testing
