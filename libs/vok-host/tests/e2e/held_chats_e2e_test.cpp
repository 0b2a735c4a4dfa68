// The whole road of a chat held on another computer, between two hosts: `there` served on
// loopback by the client server, `here` following it as "box". A new chat on "box" copies the
// project there first; its message runs a turn there (the scripted model writes a file), the
// turn's question is answered here, the relay brings its events here, the preview shows the
// change and bringing it back applies it; a file changed on both sides waits for the person.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../../src/held/desk.hpp"
#include "../../src/held/held.hpp"
#include "host_fixture.hpp"
#include "linked_hosts.hpp"
#include "resource_team.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing::held_chats_e2e {
namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;

constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210";

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0644);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two hosts: `there` runs the chats, `here` holds them.
struct TwoHosts {
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  HostFixture there;
  HostFixture here{{}, {}, {}, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = followed;
                   }};
  std::optional<vok_server::serve::ClientServer> server;
  vok_test::TempDir dir;
  fs::path folder = dir.path() / "site";
  vok_core::Project project;

  // `there` runs its chats with the file tool.
  explicit TwoHosts(std::initializer_list<std::string> steps)
      : there(steps, {}, [](vok_interact::interaction::App& app, const fs::path&) {
          app.builder = std::move(*app.builder).features({.files = true});
        }) {
    server.emplace(serve_as_box(there, *followed, kToken));

    write_file(folder / "notes.md", "# Notes\n");
    write_file(folder / "shared.txt", "one\n");
    project = vok_core::Project::create("Site", "");
    project.workspace = fs::canonical(folder).string();
    EXPECT_TRUE(here.x().engine->store()->projects().put(project));
    auto opened = call_host(*here.host, "open_project", Json{{"id", project.id.str()}});
    EXPECT_TRUE(opened) << opened.error().chain();
  }
  ~TwoHosts() { followed->set({}); }

  // The chat `there` holds asks its person first: the mode is chosen where the chat runs. A
  // new chat asks first already, so choosing it again changes no revision.
  void ask_first(const std::string& session) {
    auto chosen = call_host(*there.host, "chat_execution_mode",
                            Json{{"session", session}, {"mode", "manual"}, {"revision", 0}});
    ASSERT_TRUE(chosen) << chosen.error().chain();
    EXPECT_EQ((*chosen)["execution_mode"], "manual");
    EXPECT_EQ((*chosen)["execution_mode_revision"], 0);
  }

  // Where `there` holds the copy of the project.
  fs::path copy_there() {
    auto h = vok_host::copy::copy_of(*there.x().engine,
                                     vok_host::copy::origin(*here.x().engine, project));
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->folder : fs::path();
  }
};

TEST(HeldChats, AChatOnAnotherComputerRunsThereIsAnsweredHereAndItsChangeComesBack) {
  // The turn's write waits for the person here.
  TwoHosts t({step("", call("files.write", Json{{"path", "plan.md"}, {"text", "# Plan\n"}})),
              step("I wrote the plan.")});
  Host& here = *t.here.host;
  Subscriber seen(here);

  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ((*made)["place"], (Json{{"name", "box"}, {"state", "ok"}}));
  EXPECT_EQ((*made)["copy"]["sent"], 2);
  EXPECT_EQ((*made)["session"]["project"], t.project.id.str());
  const std::string session = (*made)["session"]["id"];
  EXPECT_EQ(read_file(t.copy_there() / "notes.md"), "# Notes\n");
  auto record = vok_interact::held::get(*t.here.x().engine, session);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->place, "box");
  EXPECT_EQ(record->runtime, *t.followed->runtime_id("box"));
  ASSERT_NO_FATAL_FAILURE(t.ask_first(session));

  ASSERT_EQ(answer_of(here, "send",
                      Json{{"text",
                            "Remember that plans are markdown, then write the plan into plan.md"}}),
            R"({"started":true})");
  auto asked = seen.wait([](const auto& e) {
    return Subscriber::count(e, "approval") + Subscriber::count(e, "turn_finished") > 0;
  });
  const Json approval = last_of(asked, "approval");
  ASSERT_FALSE(approval.is_null()) << last_of(asked, "turn_finished").dump();
  EXPECT_EQ(approval["session"], session);
  EXPECT_EQ(approval["place"], "box");
  EXPECT_TRUE(approval["id"].get<std::string>().starts_with(record->runtime + ":"));
  EXPECT_EQ(last_of(asked, "turn_started")["session"], session);
  EXPECT_EQ(answer_of(here, "approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}}),
            "{}");

  auto done = seen.wait_for_kind("place_changes");
  const Json finished = last_of(done, "turn_finished");
  EXPECT_EQ(finished["session"], session);
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["answer"], "I wrote the plan.");
  EXPECT_EQ(finished["summary"]["session"]["id"], session);
  EXPECT_EQ(last_of(done, "place_changes")["count"], 1);
  EXPECT_EQ(read_file(t.copy_there() / "plan.md"), "# Plan\n");
  EXPECT_FALSE(fs::exists(t.folder / "plan.md"));

  // The preview names the change; the bring applies it here.
  auto preview = call_host(here, "place_changes", Json{{"session", session}});
  ASSERT_TRUE(preview) << preview.error().chain();
  EXPECT_EQ((*preview)["count"], 1);
  auto brought = call_host(here, "place_bring", Json{{"session", session}});
  ASSERT_TRUE(brought) << brought.error().chain();
  EXPECT_EQ((*brought)["written"], (Json{"plan.md"}));
  EXPECT_EQ(read_file(t.folder / "plan.md"), "# Plan\n");

  // The chat is listed here with its place, and its turn was counted.
  auto rows = call_host(here, "sessions");
  ASSERT_TRUE(rows);
  bool listed = false;
  for (const auto& r : *rows)
    if (r["id"] == session) {
      listed = true;
      EXPECT_EQ(r["current"], true);
      EXPECT_GE(r["turns"], 1);
    }
  EXPECT_TRUE(listed) << rows->dump();
  // The transcript is read from there.
  auto transcript = call_host(here, "transcript", Json::object());
  ASSERT_TRUE(transcript) << transcript.error().chain();
  ASSERT_TRUE(transcript->is_array());
  EXPECT_FALSE(transcript->empty());
}

// After a held turn ends, a thread of the host reads the chat again from its place, holding the
// host while it does. The stop waits for it (here it is kept past its read, and the grace runs
// out on it), so that it never tears the host down after the program's `main` returned.
TEST(HeldChats, TheStopWaitsForAHeldTurnsFollowUp) {
  TwoHosts t({step("Nothing to change.")});
  Host& here = *t.here.host;
  auto gate = std::make_shared<ThreadGate>();
  registry(here).threads().hold_ends([gate] { gate->hold(); });
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  const std::string session = (*made)["session"]["id"];
  ASSERT_NO_FATAL_FAILURE(t.ask_first(session));
  ASSERT_EQ(answer_of(here, "send", Json{{"text", "Look at the notes"}}), R"({"started":true})");
  gate->wait_reached(1);

  EXPECT_FALSE(here.stop(300, CancelToken::never()));
  gate->release();
  EXPECT_TRUE(here.stop(30000, CancelToken::never()));
}

// The holding runtime takes this computer's answers as its owner's: a paired device here may
// not allow a held chat's change in ".git", which the owner here allows.
TEST(HeldChats, APairedDeviceHereMayNotAllowAHeldChatsChangeInAProtectedFolder) {
  TwoHosts t(
      {step("", call("files.write", Json{{"path", ".git/hooks/pre-commit"}, {"text", "exit 0\n"}})),
       step("Hooked.")});
  Host& here = *t.here.host;
  Subscriber seen(here);
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  ASSERT_EQ(answer_of(here, "send", Json{{"text", "Add a pre-commit hook"}}),
            R"({"started":true})");
  const Json approval = last_of(seen.wait_for_kind("approval"), "approval");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(answer_of(here, "approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}},
                      kTeamPhone),
            "a paired device may not change .git/hooks/pre-commit: files in .git and the other "
            "protected folders are changed on this computer");
  EXPECT_FALSE(fs::exists(t.copy_there() / ".git/hooks/pre-commit"));
  ASSERT_EQ(answer_of(here, "approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}}),
            "{}");
  const Json finished = last_of(seen.wait_for_kind("place_changes"), "turn_finished");
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(read_file(t.copy_there() / ".git/hooks/pre-commit"), "exit 0\n");
}

TEST(HeldChats, AFileChangedOnBothSidesWaitsForThePersonsChoice) {
  TwoHosts t({step("", call("files.write", Json{{"path", "shared.txt"}, {"text", "there\n"}})),
              step("Changed it.")});
  Host& here = *t.here.host;
  Subscriber seen(here);
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  const std::string session = (*made)["session"]["id"];
  ASSERT_NO_FATAL_FAILURE(t.ask_first(session));
  ASSERT_EQ(answer_of(here, "send", Json{{"text", "Change shared.txt so that it says there"}}),
            R"({"started":true})");
  const Json approval = last_of(seen.wait_for_kind("approval"), "approval");
  ASSERT_FALSE(approval.is_null());
  ASSERT_EQ(answer_of(here, "approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}}),
            "{}");
  seen.wait_for_kind("place_changes");
  write_file(t.folder / "shared.txt", "here\n");

  auto preview = call_host(here, "place_changes", Json{{"session", session}});
  ASSERT_TRUE(preview) << preview.error().chain();
  EXPECT_EQ((*preview)["both"], (Json{"shared.txt"}));
  EXPECT_EQ(answer_of(here, "place_bring", Json{{"session", session}}),
            R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":["shared.txt"]})");
  EXPECT_EQ(read_file(t.folder / "shared.txt"), "here\n");
  EXPECT_EQ(answer_of(here, "place_bring",
                      Json{{"session", session}, {"choices", {{"shared.txt", "theirs"}}}}),
            R"({"written":["shared.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(read_file(t.folder / "shared.txt"), "there\n");
}

TEST(HeldChats, AHostOpenedAgainRelaysItsHeldChatsPlaceAtOnce) {
  TwoHosts t({step("Hello from there.")});
  Host& here = *t.here.host;
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  const auto x = t.here.x();
  EXPECT_EQ(x.held().relay_places(), (std::vector<std::string>{"box"}));
  // A second relay for the place is the same one.
  auto ready = vok_host::held::spawn_relay(x, "box");
  EXPECT_TRUE(ready.borrow());
  EXPECT_EQ(x.held().relay_places(), (std::vector<std::string>{"box"}));
  // Leaving the held chat shows this computer's own chat again.
  ASSERT_TRUE(call_host(here, "new_session", Json{{"place", ""}}));
  auto summary = call_host(here, "summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["location"]["runtime"], vok_interact::held::runtime_id(*x.engine));
  EXPECT_NE((*summary)["session"]["id"], (*made)["session"]["id"]);
  EXPECT_FALSE(x.held().shown());
}

TEST(HeldChats, AHeldChatsResourceIsOperatedThereUnderTheChatsAuthority) {
  TwoHosts t({step("Ready.")});
  Host& here = *t.here.host;
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  const Json location = (*made)["location"];
  const auto ref = [&](std::string id) {
    return Json{{"location", location}, {"kind", "file"}, {"id", std::move(id)}};
  };
  auto read = call_host(here, "resource",
                        Json{{"ref", ref("notes.md")}, {"operation", {{"kind", "file_read"}}}});
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ((*read)["text"], "# Notes\n");
  // The file there, not the one here.
  write_file(t.folder / "notes.md", "# Changed here\n");
  read = call_host(here, "resource",
                   Json{{"ref", ref("notes.md")}, {"operation", {{"kind", "file_read"}}}});
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ((*read)["text"], "# Notes\n");
  // The holding side refuses a reference of another of its chats.
  Json other = ref("notes.md");
  other["location"]["session"] = "someone-else";
  EXPECT_EQ(answer_of(*t.there.host, "chat_resource",
                      Json{{"session", location["session"]},
                           {"ref", other},
                           {"operation", {{"kind", "file_read"}}}}),
            "the resource belongs to another chat");
  EXPECT_EQ(answer_of(*t.there.host, "chat_forget_resources", Json{{"session", "x"}}),
            R"({"forgotten":true})");
}

// A device paired with this computer reaches a held chat's resources there as it reaches this
// computer's own: what only the owner may run is refused here, and the protected folders are
// refused there, whatever the path resolves to on that computer; the owner still may.
TEST(HeldChats, APairedDeviceRunsOnAHeldChatOnlyWhatItMayRunHere) {
  TwoHosts t({step("Ready.")});
  Host& here = *t.here.host;
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  const Json location = (*made)["location"];
  const vok_server::HostCaller phone{.via = vok_server::HostCaller::Via::server,
                                     .scope = vok_server::CallerScope::device,
                                     .owner = "web:phone",
                                     .device = "Phone",
                                     .origin = {}};
  const auto op = [&](std::string_view kind, std::string_view id, std::string_view op_kind,
                      Json input, const vok_server::HostCaller& caller) {
    return answer_of(here, "resource",
                     Json{{"ref", {{"location", location}, {"kind", kind}, {"id", id}}},
                          {"operation", {{"kind", op_kind}, {"input", std::move(input)}}}},
                     caller);
  };
  const fs::path there = t.copy_there();
  write_file(there / ".git/config", "[core]\n");
  EXPECT_EQ(op("file", "notes.md", "file_open", Json::object(), phone),
            "a paired device may not run this resource operation");
  EXPECT_EQ(op("project", "", "workspace", {{"path", "/tmp"}}, phone),
            "box: a paired device may not run this resource operation");
  EXPECT_EQ(op("file", ".git/config", "file_write", {{"text", "[user]\n"}}, phone),
            "box: a paired device may not change .git/config: files in .git and the other "
            "protected folders are changed on this computer");
  EXPECT_EQ(read_file(there / ".git/config"), "[core]\n");
  // What a device may do here it does there.
  EXPECT_EQ(Json::parse(op("file", "notes.md", "file_read", Json::object(), phone))["text"],
            "# Notes\n");
  EXPECT_NE(op("file", "notes.md", "file_write", {{"text", "# Phone\n"}}, phone).find("\"path\""),
            std::string::npos);
  EXPECT_EQ(read_file(there / "notes.md"), "# Phone\n");
  // The owner may change the protected folders and run what is the owner's.
  EXPECT_NE(
      op("file", ".git/config", "file_write", {{"text", "[user]\n"}}, kOwner).find("\"path\""),
      std::string::npos);
  EXPECT_EQ(read_file(there / ".git/config"), "[user]\n");
  EXPECT_NE(op("project", "", "workspace", Json::object(), kOwner).find("\"chosen\""),
            std::string::npos);
}

// An agent program signed in on the other computer for a chat held here: "place_setup" opens
// the set-up Terminal there ("chat_setup"), and this computer reads and types into it through
// the held chat's resource road; leaving the computer's resources closes it there.
TEST(HeldChats, ASetUpTerminalThereIsDrivenFromHere) {
  vok_test::TempDir bin;
  bin.write("claude", "#!/bin/sh\necho \"signing in: $*\"\nexec cat\n", 0755);
  vok_test::EnvGuard env;
  env.set("VOK_CLAUDE_BIN", (bin / "claude").string());
  TwoHosts t({step("Ready.")});
  Host& here = *t.here.host;
  auto made = call_host(here, "new_session", Json{{"place", "box"}});
  ASSERT_TRUE(made) << made.error().chain();
  const std::string session = (*made)["session"]["id"];
  auto opened = call_host(here, "place_setup", Json{{"program", "claude"}, {"step", "sign_in"}});
  ASSERT_TRUE(opened) << opened.error().chain();
  const Json ref = (*opened)["ref"];
  EXPECT_EQ(ref["location"], (*made)["location"]);
  EXPECT_EQ(resources(*t.there.host).terminals().size(), 1U);
  const auto op = [&](std::string_view kind, Json input) {
    return call_host(here, "resource",
                     Json{{"ref", ref}, {"operation", {{"kind", kind}, {"input", input}}}});
  };
  ASSERT_TRUE(op("terminal_write", {{"data", "from-here\n"}}));
  std::string text;
  for (int i = 0; i < 300 && text.find("from-here") == std::string::npos; ++i) {
    auto read = op("terminal_read", {{"generation", (*opened)["generation"]}});
    ASSERT_TRUE(read) << read.error().chain();
    text = (*read)["data"].get<std::string>();
    if (text.find("from-here") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find("signing in: auth login"), std::string::npos) << text;
  EXPECT_NE(text.find("from-here"), std::string::npos) << text;
  EXPECT_EQ(answer_of(*t.there.host, "chat_forget_resources", Json{{"session", session}}),
            R"({"forgotten":true})");
  EXPECT_EQ(resources(*t.there.host).terminals().size(), 0U);
}

}  // namespace
}  // namespace vok_host::testing::held_chats_e2e
