// Project processes through the host: the "resource" operations on processes and the process
// forwarder, with real processes in the window's project folder. A chat watches the
// project's processes ("processes" subscribes it) and sees each process's start, output and
// change as "proc" events; output reaches the feed scrubbed of credentials; nobody else's
// process and no unknown process reaches it.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "resource_team.hpp"
#include "vok_host/resources.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProcessToken = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

// The person's shell for the project processes: /bin/sh, which the login capture runs too.
std::string fake_shell(const std::filesystem::path& root) {
  const auto path = root / "fake-shell";
  std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = -i ]; then shift 2; fi\nexec /bin/sh \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// A host whose application has the project processes, on a service of its own.
struct ProcessHost {
  std::optional<vok_proc::Processes> service;
  HostFixture fx;

  explicit ProcessHost(bool with_processes = true, std::initializer_list<std::string> steps = {},
                       bool with_files = false)
      : fx(steps, {},
           [this, with_processes, with_files](vok_interact::interaction::App& app,
                                              const std::filesystem::path& root) {
             if (!with_processes) return;
             service = vok_proc::Processes::open_with(
                 root / "procs", vok_proc::shell::Shell(fake_shell(root)),
                 VOK_MUST(vok_proc::install::Catalog::parse("[]")));
             service->set_stop_grace(500ms);
             app.builder =
                 std::move(*app.builder)
                     .features({.files = with_files, .processes = {.on = true, .given = *service}});
           }) {}

  Host& host() { return *fx.host; }
  Json location() { return (*call_host(host(), "summary"))["location"]; }
  std::string project() { return location()["project"].get<std::string>(); }
  std::filesystem::path folder() {
    return VOK_MUST(vok_runtime::workspace::workspace_dir(*fx.x().engine->store(), project()));
  }
  Json ref(std::string id = "", std::string kind = "process") {
    return Json{{"location", location()}, {"kind", kind}, {"id", std::move(id)}};
  }
  Result<Value> op(std::string_view kind, Json ref_json,
                   const vok_server::HostCaller& caller = kOwner) {
    return call_host(host(), "resource",
                     Json{{"ref", std::move(ref_json)}, {"operation", Json{{"kind", kind}}}},
                     caller);
  }
  vok_proc::Info start(std::string command) {
    return VOK_MUST(service->start(folder(), vok_proc::Start{.command = std::move(command),
                                                             .folder = "",
                                                             .open = std::nullopt,
                                                             .port = std::nullopt}));
  }
};

std::vector<Json> proc_events(const std::vector<Json>& seen, std::string_view id = {}) {
  std::vector<Json> out;
  for (const auto& e : seen)
    if (e.value("kind", "") == "proc" && (id.empty() || e["ref"]["id"] == id)) out.push_back(e);
  return out;
}

bool has_change_to(const std::vector<Json>& seen, std::string_view id, std::string_view state) {
  return std::ranges::any_of(proc_events(seen, id), [&](const Json& e) {
    return e["event"]["type"] == "changed" && e["event"]["process"]["state"] == state;
  });
}

TEST(HostProcesses, AWatchingChatSeesStartOutputAndStopScrubbed) {
  ProcessHost p;
  Subscriber feed(p.host());
  const std::string session = p.location()["session"];
  auto listed = p.op("processes", p.ref());
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(*listed, Json::array());

  const auto info =
      p.start(std::string("echo hello; echo \"key ") + std::string(kProcessToken) + "\"; sleep 30");
  const auto seen = feed.wait([&](const std::vector<Json>& s) {
    std::string out;
    for (const auto& e : proc_events(s, info.id))
      if (e["event"]["type"] == "output") out += e["event"]["data"].get<std::string>();
    return out.find("key [redacted]") != std::string::npos;
  });
  const auto mine = proc_events(seen, info.id);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(keys_of(mine.front()), declared_members("proc"));
  EXPECT_EQ(mine.front()["event"]["type"], "started");
  EXPECT_EQ(mine.front()["session"], session);
  EXPECT_EQ(mine.front()["here"], true);
  EXPECT_EQ(mine.front()["ref"]["kind"], "process");
  EXPECT_EQ(mine.front()["ref"]["location"], p.location());
  for (const auto& e : mine) EXPECT_EQ(e.dump().find(kProcessToken), std::string::npos) << e.dump();

  // The list, the output and the stop, as the page reads them.
  listed = p.op("processes", p.ref());
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0]["id"], info.id);
  EXPECT_EQ(listed->dump().find(kProcessToken), std::string::npos) << listed->dump();
  const auto output = p.op("process_output", p.ref(info.id));
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_EQ((*output)["data"], "hello\nkey [redacted]\n");
  const auto stopped = p.op("process_stop", p.ref(info.id));
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ((*stopped)["state"], "stopped");
  EXPECT_EQ(stopped->dump().find(kProcessToken), std::string::npos) << stopped->dump();
  feed.wait([&](const std::vector<Json>& s) { return has_change_to(s, info.id, "stopped"); });
}

// A paired device sees the project's processes and stops one, as the page's Processes panel
// offers; an id it does not know is answered as it is for the owner.
TEST(HostProcesses, APairedDeviceStopsAProcessOfItsProject) {
  const vok_server::HostCaller phone{.via = vok_server::HostCaller::Via::server,
                                     .scope = vok_server::CallerScope::device,
                                     .owner = "web:phone",
                                     .device = "Desk \u203a Phone",
                                     .origin = {}};
  ProcessHost p;
  const auto info = p.start("sleep 30");
  auto listed = p.op("processes", p.ref(), phone);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(p.op("process_stop", p.ref("p42"), phone).error().chain(),
            "there is no process `p42` in this project");
  const auto stopped = p.op("process_stop", p.ref(info.id), phone);
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ((*stopped)["id"], info.id);
  EXPECT_EQ((*stopped)["state"], "stopped");
}

// A key the model writes into a command reaches a paired device neither in the activity line
// of the call's event ("Starting `…`") nor in its result line, nor in the trace's calls and
// entries, nor in one call's view, while the call waits and after the command ran.
TEST(HostProcesses, AKeyInACommandIsScrubbedFromTheActivityLineAndTheCallsDetail) {
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  // The key crosses the label's clip: a label scrubbed after it was clipped would keep a part
  // of the key the scrubber no longer knows.
  const std::string command = "echo " + std::string(40, 'x') + " " + key;
  ProcessHost p(true,
                {step("", vok_sdk::testing::call("process.start", Json{{"command", command}})),
                 step("Started.")});
  Host& host = p.host();
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Start it"}}), R"({"started":true})");
  const auto asked = s.wait_for_kind("approval");
  bool labelled = false;
  for (const Json& e : asked) {
    if (e.value("kind", "") != "event" || !e.contains("activity")) continue;
    if (e["activity"].dump().find("Starting") == std::string::npos) continue;
    labelled = true;
    EXPECT_EQ(e.dump().find("AKIA"), std::string::npos) << e.dump();
    EXPECT_NE(e["activity"].dump().find("[redacted]"), std::string::npos) << e.dump();
  }
  EXPECT_TRUE(labelled);
  const auto device = [&](std::string_view method, Json params) {
    auto r = call_host(host, method, std::move(params), kTeamPhone);
    EXPECT_TRUE(r) << method << ": " << r.error().chain();
    return r ? r->dump() : std::string();
  };
  for (const std::string& seen : {device("trace", Json::object()), device("call", Json{{"n", 1}})})
    EXPECT_EQ(seen.find("AKIA"), std::string::npos) << seen;
  const Json approval = last_of(asked, "approval");
  ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  const auto seen = s.wait_for_kind("turn_finished");
  for (const Json& e : seen) {
    if (e.value("kind", "") == "event") {
      EXPECT_EQ(e.dump().find("AKIA"), std::string::npos) << e.dump();
    }
  }
  for (const std::string& done :
       {device("trace", Json{{"index", 0}}), device("call", Json{{"index", 0}, {"n", 1}})})
    EXPECT_EQ(done.find("AKIA"), std::string::npos) << done;
}

// Keys the model writes into a command or a path reach a paired device in none of the last
// turn's trace entries once the turn ended: not in a call's detail, its approval's preview, its
// result line or its failure line, for a command that succeeds, one that fails and a file that
// is not there; nor in the previews of the turn's events on the feed.
TEST(HostProcesses, KeysInTheCallsReachNoEntryOfTheLastTurnsTrace) {
  const std::string keys = "AKIAZ7Q3M5N2P8R4T6V1 ghp_Ab1" + std::string(33, 'c');
  ProcessHost p(
      true,
      {step("", vok_sdk::testing::call("process.start",
                                       Json{{"command", "echo key " + keys}, {"wait", 2}})),
       step("", vok_sdk::testing::call(
                    "process.start", Json{{"command", "echo " + keys + "; exit 3"}, {"wait", 2}})),
       step("", vok_sdk::testing::call("files.read", Json{{"path", "no/" + keys + ".txt"}})),
       step("Done.")},
      true);
  Host& host = p.host();
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Run them"}}), R"({"started":true})");
  // Each command is allowed once as it asks.
  for (std::size_t answered = 0;; ++answered) {
    const auto seen = s.wait([&](const std::vector<Json>& e) {
      return Subscriber::count(e, "turn_finished") > 0 ||
             Subscriber::count(e, "approval") > answered;
    });
    if (Subscriber::count(seen, "turn_finished") > 0) break;
    std::size_t n = 0;
    for (const Json& e : seen)
      if (e.value("kind", "") == "approval" && n++ == answered) {
        ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", e["id"]}}),
                  "{}");
      }
  }
  const auto events = s.wait_for_kind("turn_finished");
  const Json finished = last_of(events, "turn_finished");
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  // The turn's events on the feed word the approvals' previews from the scrubbed input too.
  for (const Json& e : events) {
    if (e.value("kind", "") == "event") {
      EXPECT_EQ(e.dump().find("ghp_"), std::string::npos) << e.dump();
    }
  }
  const auto device = [&](std::string_view method, Json params) {
    auto r = call_host(host, method, std::move(params), kTeamPhone);
    EXPECT_TRUE(r) << method << ": " << r.error().chain();
    return r ? *r : Json();
  };
  const Json trace = device("trace", Json::object());
  ASSERT_EQ(trace["calls"].size(), 3U) << trace.dump();
  std::size_t results = 0;
  for (const Json& entry : trace["entries"]) {
    if (entry["kind"] == "tool_result") ++results;
    if (entry["kind"] == "tool_call" || entry["kind"] == "tool_result") {
      EXPECT_NE(entry.dump().find("[redacted]"), std::string::npos) << entry.dump();
    }
  }
  EXPECT_EQ(results, 3U) << trace["entries"].dump();
  std::vector<std::string> seen{trace.dump()};
  for (int n = 1; n <= 3; ++n) seen.push_back(device("call", Json{{"n", n}}).dump());
  for (const std::string& text : seen) {
    EXPECT_EQ(text.find("AKIA"), std::string::npos) << text;
    EXPECT_EQ(text.find("ghp_"), std::string::npos) << text;
  }
}

TEST(HostProcesses, OnlyWatchedAndKnownProcessesReachTheFeed) {
  ProcessHost p;
  Subscriber feed(p.host());
  ASSERT_TRUE(p.op("processes", p.ref()));  // watches every process of the project
  auto& host = p.fx.resources();
  // Output of a process the service does not know, and a process of no stored project's
  // folder: dropped.
  host.processes().forward(vok_proc::Event{vok_proc::Event::Output{"p999", "lost\n"}});
  vok_proc::Info elsewhere;
  elsewhere.id = "px";
  elsewhere.project = "/nowhere";
  host.processes().forward(vok_proc::Event{vok_proc::Event::Started{elsewhere}});
  const auto watched = p.start("echo after");
  feed.wait([&](const std::vector<Json>& s) { return has_change_to(s, watched.id, "exited"); });
  // Unwatched, the same process's output goes nowhere; watched by its id, it arrives once.
  ASSERT_TRUE(p.op("unsubscribe", p.ref()));
  host.processes().forward(vok_proc::Event{vok_proc::Event::Output{watched.id, "unheard\n"}});
  ASSERT_TRUE(p.op("subscribe", p.ref(watched.id)));
  host.processes().forward(vok_proc::Event{vok_proc::Event::Output{watched.id, "again\n"}});
  const auto seen = feed.wait([&](const std::vector<Json>& s) {
    return std::ranges::any_of(proc_events(s, watched.id), [](const Json& e) {
      return e["event"].value("data", "") == "again\n";
    });
  });
  EXPECT_TRUE(proc_events(seen, "p999").empty());
  EXPECT_TRUE(proc_events(seen, "px").empty());
  std::vector<std::string> types;
  for (const auto& e : proc_events(seen, watched.id)) {
    types.push_back(e["event"]["type"]);
    EXPECT_NE(e["event"].value("data", ""), "unheard\n");
  }
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(std::ranges::count(types, "started"), 1);
  EXPECT_EQ(types.back(), "output");
}

// A process may print bytes that are not UTF-8: its output is answered with each ill-formed
// sequence replaced, so the answer can be written as JSON and keeps its text around them.
TEST(HostProcesses, OutputThatIsNotUtf8IsAnsweredRepaired) {
  ProcessHost p;
  Subscriber feed(p.host());
  ASSERT_TRUE(p.op("processes", p.ref()));
  const auto info = p.start("printf 'caf\\351 ok\\n'");
  feed.wait([&](const std::vector<Json>& s) { return has_change_to(s, info.id, "exited"); });
  const auto output = p.op("process_output", p.ref(info.id));
  ASSERT_TRUE(output) << output.error().chain();
  std::string written;
  ASSERT_NO_THROW(written = output->dump());
  EXPECT_EQ(written, "{\"data\":\"caf\xEF\xBF\xBD ok\\n\"}");
}

// Two stored projects in one folder: a process there belongs to the newer one.
TEST(HostProcesses, AProcessOfAFolderTwoProjectsShareBelongsToTheNewest) {
  ProcessHost p;
  Subscriber feed(p.host());
  const auto& store = *p.fx.x().engine->store();
  const auto newer = VOK_MUST(vok_runtime::workspace::create_project(store, "twin", ""));
  VOK_MUST(vok_runtime::workspace::set_workspace(store, newer.id.str(), p.folder()));
  auto& subscribers = p.fx.resources().subscribers();
  auto watcher = VOK_MUST(vok_core::json::from_value<vok_core::resource::ResourceRef>(p.ref()));
  subscribers.subscribe(ResourceSubscribers::ResourceKind::Process, p.project(), "*", watcher);
  watcher.location.project = newer.id.str();
  watcher.location.session = "twin-chat";
  subscribers.subscribe(ResourceSubscribers::ResourceKind::Process, newer.id.str(), "*", watcher);
  const auto info = p.start("echo twin");
  const auto seen =
      feed.wait([&](const std::vector<Json>& s) { return has_change_to(s, info.id, "exited"); });
  const auto mine = proc_events(seen, info.id);
  ASSERT_FALSE(mine.empty());
  for (const auto& e : mine) {
    EXPECT_EQ(e["session"], "twin-chat");
    EXPECT_EQ(e["ref"]["location"]["project"], newer.id.str());
  }
}

// The forwarder holds the host weakly: once the host is gone, the processes it watched go on
// and their events find nobody.
TEST(HostProcesses, TheForwarderEndsWithItsHost) {
  ProcessHost p;
  ASSERT_TRUE(p.op("processes", p.ref()));
  const auto folder = p.folder();
  p.fx.host.reset();
  const auto info =
      VOK_MUST(p.service->start(folder, vok_proc::Start{.command = "echo after the host",
                                                        .folder = "",
                                                        .open = std::nullopt,
                                                        .port = std::nullopt}));
  const auto ended = p.service->wait_end(info.id, 10s, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, vok_proc::State::exited);
  EXPECT_EQ(p.service->output(info.id, 100), "after the host\n");
}

TEST(HostProcesses, TheResourceEntryRefusesWhatItCannotServe) {
  ProcessHost p;
  struct Case {
    std::string_view op;
    Json ref;
    std::string error;
  };
  Json elsewhere = p.ref();
  elsewhere["location"]["runtime"] = "0123456789abcdef0123456789abcdef";
  Json no_chat = p.ref();
  no_chat["location"]["session"] = "";
  Json other_project = p.ref();
  other_project["location"]["project"] = "nope";
  const Case cases[] = {
      {"processes", p.ref("", "file"), "operation Processes is not valid for File"},
      {"process_stop", p.ref("x", "artifact"), "operation ProcessStop is not valid for Artifact"},
      {"subscribe", p.ref("", "browser"), "operation Subscribe is not valid for Browser"},
      // Another runtime's resource is a held chat's, and no held chat owns this one.
      {"processes", elsewhere, "no linked chat owns that resource"},
      {"processes", no_chat, "the resource has no opening chat"},
      {"processes", other_project, "the resource's project does not match its chat"},
      {"process_output", p.ref("p42"), "there is no process `p42` in this project"},
      {"process_stop", p.ref("p42"), "there is no process `p42` in this project"},
  };
  for (const auto& c : cases) {
    auto r = p.op(c.op, c.ref);
    ASSERT_FALSE(r) << c.op << ": " << r->dump();
    EXPECT_EQ(r.error().chain(), c.error) << c.op;
  }
  EXPECT_EQ(answer_of(p.host(), "resource", Json{{"ref", p.ref()}}),
            "invalid type: null, expected struct ResourceOperation");
}

TEST(HostProcesses, AHostWithoutProcessesSaysSoAndForwardsNothing) {
  ProcessHost p(false);
  EXPECT_EQ(p.op("processes", p.ref()).error().chain(), "this app does not start processes");
  // The refused list watches nothing.
  EXPECT_TRUE(p.fx.resources()
                  .subscribers()
                  .aliases(ResourceSubscribers::ResourceKind::Process, p.project(), "*")
                  .empty());
  EXPECT_EQ(p.op("process_stop", p.ref("p1")).error().chain(), "this app does not start processes");
  EXPECT_EQ(p.op("process_output", p.ref("p1")).error().chain(),
            "there is no process `p1` in this project");
}

}  // namespace
}  // namespace vok_host::testing
