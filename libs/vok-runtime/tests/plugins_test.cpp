// The MCP plug-in registry with the fixture server: loading plugins.json, adding, removing
// and restarting plug-ins, the file it writes, path resolution, and that nothing waits for a
// running tool call.
#include "vok_runtime/plugins/plugins.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_runtime::plugins {
namespace {

using vok_os::sync::CancelToken;
using vok_test::TempDir;

// A helper that returns a value cannot use ASSERT, so a missing binary is recorded with EXPECT and
// the bare program name goes back instead. The test then runs on and its plug-in starts fail, next
// to the message that gives the cause.
std::string fixture() {
  auto path = vok_test::mcp_fixture_server();
  EXPECT_TRUE(path) << "the fixture server vok_mcp_fixture_server is not built";
  return path ? path->string() : "vok_mcp_fixture_server";
}

// Keeps the messages in the order they were logged and drops other levels and other targets, so a
// line from another part of the library does not upset an exact comparison.
std::vector<std::string> warnings(const vok_os::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.level == vok_os::log::Level::warn && e.target == "vok_runtime::plugins")
      out.push_back(e.message);
  return out;
}

// A plug-in list as this program writes it: owner-only.
void write_list(const std::filesystem::path& root, std::string_view text) {
  vok_test::write_file(root / "plugins.json", text);
  // The mode is set explicitly because the umask decides what a plain write leaves. A list open to
  // others makes `load` log a warning of its own, which would break the tests that compare the
  // exact warnings.
  std::filesystem::permissions(root / "plugins.json", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
}

// Arguments go straight to the fixture server, whose options (`--record=`,
// `--initialize-together=` and the like) choose how it behaves.
PluginSpec fixture_spec(std::string name, std::vector<std::string> args = {}) {
  return PluginSpec::create(std::move(name), fixture()).with_args(std::move(args));
}

// Comparing the whole status as text also pins the member names and their order, and lets a test
// search every reported member for something that must not be there.
std::string status_json(const PluginStatus& s) {
  return vok_core::json::dump(vok_core::json::to_value(s).value());
}

// Runs a tool of the first adapter; the text of its output.
std::string run_text(Plugins& plugins, std::string_view action, std::string_view input = "{}",
                     const CancelToken& token = CancelToken::never()) {
  // A tool call needs a resolver in its context. This one knows no artifacts: a path lookup yields
  // nothing and a read fails with ArtifactNotFound, so tools run here must manage with their JSON
  // input.
  struct NoBlobs final : vok_tools::BlobResolver {
    std::optional<std::filesystem::path> path(std::string_view) const override {
      return std::nullopt;
    }
    vok_tools::Result<std::string> read(std::string_view id) const override {
      return std::unexpected(
          vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
    }
  } blobs;
  // Entries that failed to start have no adapter, so index 0 here is the first plug-in with one
  // and need not be `list()[0]`.
  auto adapters = plugins.adapters();
  EXPECT_FALSE(adapters.empty());
  // EXPECT above does not leave the function, so this return is what keeps `adapters[0]` from
  // indexing an empty vector.
  if (adapters.empty()) return "";
  auto out = adapters[0]->run(action, Value::parse(input), vok_tools::RunCtx(blobs), token);
  // A failed call gives its error message in place of the output, so tests can compare failures as
  // text too. Where a test expects a number, `std::stoi` throws on such a message and the test
  // fails there.
  if (!out) return out.error().message();
  return out->output->value("text", "");
}

TEST(Plugins, LoadsNothingQuietlyWithoutAFile) {
  TempDir root;
  vok_os::log::Capture capture;
  auto plugins = Plugins::load(root.path());
  EXPECT_TRUE(plugins->list().empty());
  EXPECT_TRUE(plugins->adapters().empty());
  // Checks the raw events rather than `warnings()`, so a captured line of any level or target
  // counts as noise. A missing file is the normal first start.
  EXPECT_TRUE(capture.events().empty());
}

TEST(Plugins, SkipsWhatItCannotReadFromTheFile) {
  struct Case {
    const char* file;
    std::vector<std::string> warnings;
  };
  // Each bad entry costs one warning and does not stop the others from being looked at: the second
  // list holds a number, an empty name, `args` that is not a list, and an array, hence four
  // warnings. An object without a `plugins` member counts as an empty list and is no cause for a
  // warning.
  const Case cases[] = {
      {R"({"plugins":[{"name":"a"}]})",
       {"plugins.json: an entry without a name or command was skipped"}},
      {R"({"plugins":[5,{"name":"","command":"x"},{"name":"b","command":"x","args":"no"},[1]]})",
       std::vector<std::string>(4, "plugins.json: an entry without a name or command was skipped")},
      {R"({"other":1})", {}},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_list(root.path(), c.file);
    vok_os::log::Capture capture;
    auto plugins = Plugins::load(root.path());
    EXPECT_TRUE(plugins->list().empty()) << c.file;
    auto logged = warnings(capture);
    // Must be ASSERT: the loop below indexes `c.warnings` by the size of `logged`.
    ASSERT_EQ(logged.size(), c.warnings.size()) << c.file;
    for (std::size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], c.warnings[i]);
  }
}

// A list that cannot be read is the person's list all the same: the warning at load says why,
// the refusal of every change names it, and nothing writes over it.
TEST(Plugins, AListThatCannotBeReadIsKeptAndNeverRewritten) {
  struct Case {
    std::string file;
    std::string problem;
  };
  // The search for `"x"` with both quotes finds the command, not the end of `"fx"`. Replacing
  // those three characters puts a raw control byte between the quotes and leaves the rest of the
  // list valid.
  const std::string good = R"({"plugins":[{"name":"fx","command":"x"}]})";
  const Case cases[] = {
      // One bad byte in a good list.
      {std::string(good).replace(good.find("\"x\""), 3, "\"\x01\""),
       "not valid JSON: control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"plugins\": [", "not valid JSON: EOF while parsing a list"},
      {"\xff\xfe{}", "not valid JSON: expected value"},
      {R"([{"name":"a","command":"x"}])", "not a JSON object"},
      {R"({"plugins":{"name":"a"}})", "its \"plugins\" member is not a list"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const auto path = root.path() / "plugins.json";
    write_list(root.path(), c.file);
    vok_os::log::Capture capture;
    auto plugins = Plugins::load(root.path());
    EXPECT_TRUE(plugins->list().empty()) << c.file;
    const std::string what =
        fmt::format("the plug-in list {} cannot be read: {}", path.string(), c.problem);
    // The two texts differ on purpose of use: the log line has the short file name and the
    // problem, while a refusal carries the full path and tells the person what to do.
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"plugins.json: " + c.problem}) << c.file;
    const std::string refused = what + "; repair or move it aside, then start again";
    auto added = plugins->add(fixture_spec("two"), {});
    ASSERT_FALSE(added) << c.file;
    EXPECT_EQ(added.error().message(), refused);
    // No plug-in is loaded here, yet the answer is the refusal and not "no plugin named `fx`": the
    // unreadable list is checked before the name is looked up.
    auto removed = plugins->remove("fx");
    ASSERT_FALSE(removed) << c.file;
    EXPECT_EQ(removed.error().message(), refused);
    // Byte for byte the same, and no temporary file beside it, so the refusal comes before any
    // writing starts.
    EXPECT_EQ(vok_test::read_file(path), c.file);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "plugins.json.tmp"));
  }
}

TEST(Plugins, AFileSpoiledAfterLoadingIsNotWrittenOver) {
  TempDir root;
  const auto path = root.path() / "plugins.json";
  auto plugins = Plugins::load(root.path());
  ASSERT_TRUE(plugins->add(fixture_spec("one"), {}));
  // The list was good at load and after the first `add`, so the refusals below can come only from
  // reading the file again at the time of the change.
  vok_test::write_file(path, "{\"plugins\": [");
  auto added = plugins->add(fixture_spec("two"), {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            fmt::format("the plug-in list {} cannot be read: not valid JSON: EOF while parsing a "
                        "list; repair or move it aside, then start again",
                        path.string()));
  // An unreadable file stops the removal before it takes effect, so "one" stays listed. This
  // differs from a failed write, where the entry is dropped in memory although `remove` reports an
  // error.
  EXPECT_FALSE(plugins->remove("one"));
  EXPECT_EQ(vok_test::read_file(path), "{\"plugins\": [");
  EXPECT_EQ(plugins->list().size(), 1u);
}

TEST(Plugins, EntriesItCannotReadStayInTheFile) {
  TempDir root;
  const auto path = root.path() / "plugins.json";
  write_list(root.path(),
             R"({"plugins":[{"name":"a"},5,{"name":"fx","command":")" + fixture() + R"("}]})");
  auto plugins = Plugins::load(root.path());
  ASSERT_EQ(plugins->list().size(), 1u);
  ASSERT_TRUE(plugins->add(fixture_spec("two"), {}));
  ASSERT_TRUE(plugins->remove("fx"));
  auto file = vok_core::json::parse(vok_test::read_file(path)).value();
  // Readable entries are written first and the unreadable ones follow in their old order. From [a
  // without command, 5, fx], adding "two" and removing "fx" gives [two, a without command, 5].
  // Dropping the skipped entries on a rewrite would lose what the person wrote.
  EXPECT_EQ(vok_core::json::dump(file["plugins"]),
            R"([{"name":"two","command":")" + fixture() + R"("},{"name":"a"},5])");
}

TEST(Plugins, AListOthersCanReadIsMadeOwnerOnlyWithAWarning) {
  TempDir root;
  const auto path = root.path() / "plugins.json";
  vok_test::write_file(path, R"({"plugins":[]})");
  // Sets the mode outright so that the 0644 in the expected warning does not depend on the umask
  // of whoever runs the tests.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  vok_os::log::Capture capture;
  auto plugins = Plugins::load(root.path());
  EXPECT_EQ(
      warnings(capture),
      std::vector<std::string>{fmt::format(
          "{} was open to other users (mode 0644): it is now owner-only (0600)", path.string())});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves out the file type bits that `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An owner-only list loads without a word.
  vok_os::log::Capture quiet;
  // Loads the same file again: silence here shows that the first load changed the mode on disk and
  // did not just report it.
  Plugins::load(root.path());
  EXPECT_TRUE(warnings(quiet).empty());
}

TEST(Plugins, StartsEveryStoredPluginAndKeepsTheOnesThatFail) {
  TempDir root;
  Value file = Value::object();
  file["plugins"] = Value::array();
  file["plugins"].push_back(vok_core::json::to_value(fixture_spec("fx")).value());
  file["plugins"].push_back(
      vok_core::json::to_value(PluginSpec::create("broken", "vok-no-such-program")).value());
  // The same name a second time. `add` refuses a duplicate, but a list read from the file may hold
  // one, and `load` keeps both entries.
  file["plugins"].push_back(vok_core::json::to_value(fixture_spec("fx")).value());
  write_list(root.path(), vok_core::json::dump(file));

  // Successful starts are logged at info level, so the filter is opened for this target while the
  // list loads.
  vok_os::log::set_filter(*vok_os::log::Filter::parse("vok_runtime::plugins=info"));
  vok_os::log::Capture capture;
  auto plugins = Plugins::load(root.path());
  auto events = capture.events();
  // Put back before the first ASSERT, which leaves the test when it fails and would otherwise
  // carry this filter into later tests.
  vok_os::log::set_filter(vok_os::log::Filter());
  // One event for each entry, in file order: fx loaded, broken failed, fx loaded.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, vok_os::log::Level::info);
  EXPECT_EQ(events[0].message, "loaded MCP plugin `fx`");
  EXPECT_EQ(events[1].message,
            "MCP plugin `broken` failed to load: tool error: spawn MCP server "
            "`vok-no-such-program`: not found");

  // Two plug-ins of one name both start and both are listed.
  auto list = plugins->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].running);
  // A plug-in's tools are listed under its name and a dot, so `echo` of "fx" becomes `fx.echo`.
  EXPECT_EQ(list[0].tools.at(0), "fx.echo");
  EXPECT_EQ(list[0].error, std::nullopt);
  // A plug-in that failed at load stays in the list with its command and the reason, so it can
  // still be shown, restarted or removed.
  EXPECT_EQ(status_json(list[1]),
            R"({"name":"broken","command":"vok-no-such-program","args":[],"env_keys":[],)"
            R"("running":false,"tools":[],"error":"tool error: spawn MCP server )"
            R"(`vok-no-such-program`: not found"})");
  EXPECT_TRUE(list[2].running);
  // Three entries are listed but two are running, and only those supply adapters.
  EXPECT_EQ(plugins->adapters().size(), 2u);

  // `remove` takes away both entries of the name.
  ASSERT_TRUE(plugins->remove("fx"));
  ASSERT_EQ(plugins->list().size(), 1u);
  EXPECT_EQ(plugins->list()[0].name, "broken");
}

// Plug-ins start one after another in file order: "a" answers "initialize" only once a
// second server has received its own (and fails after 10 s otherwise), which "b", started
// after it, never is in time; "b" answers at once.
TEST(Plugins, StartsThePluginsOneAfterAnother) {
  TempDir root;
  // Both servers get the same path and so share one count of arrivals. The number before the colon
  // is how many arrivals a server waits for before it answers: 2 for "a", 1 for "b".
  const std::string arrived = (root.path() / "arrived").string();
  Value file = Value::object();
  file["plugins"] = Value::array();
  file["plugins"].push_back(
      vok_core::json::to_value(fixture_spec("a", {"--initialize-together=2:" + arrived})).value());
  file["plugins"].push_back(
      vok_core::json::to_value(fixture_spec("b", {"--initialize-together=1:" + arrived})).value());
  write_list(root.path(), vok_core::json::dump(file));
  auto plugins = Plugins::load(root.path());
  auto list = plugins->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  // This failure is the proof of the order. Were the two started together, "b" would arrive while
  // "a" waits, the count would reach 2 and "a" would be running.
  EXPECT_FALSE(list[0].running);
  EXPECT_EQ(list[1].name, "b");
  EXPECT_TRUE(list[1].running) << list[1].error.value_or("");
}

TEST(Plugins, AddChecksTheNameFirst) {
  TempDir root;
  auto plugins = Plugins::load(root.path());
  // One character over the limit; the 40-character name further down is accepted.
  const std::string long_name(41, 'a');
  // One case for each rule: empty, upper case, a dot, letters outside ASCII, a space, and too
  // long. The dot matters most, since it separates plug-in and tool in names such as `fx.echo`.
  const std::vector<std::string> refused = {"",    "Abc",    "a.b", "\xC3\xA9t\xC3\xA9",
                                            "a b", long_name};
  for (const auto& name : refused) {
    // The command is a working one, so the name alone can cause the refusal.
    auto r = plugins->add(PluginSpec::create(name, fixture()), {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(),
              "`" + name + "` is not a plugin name (lower-case letters, digits, - and _)");
  }
  const std::vector<std::string> reserved = {"web", "files"};
  auto own = plugins->add(PluginSpec::create("files", fixture()), reserved);
  EXPECT_EQ(own.error().message(), "`files` is already the name of the app's own tools");
  // A command of nothing but blanks counts as none.
  auto blank = plugins->add(PluginSpec::create("blank", " \t "), {});
  EXPECT_EQ(blank.error().message(), "a plugin needs a command");
  auto missing = plugins->add(PluginSpec::create("nf", "vok-no-such-program"), {});
  EXPECT_EQ(missing.error().message(),
            "`nf` did not start: tool error: spawn MCP server `vok-no-such-program`: not found");
  // Unlike `load`, `add` keeps no entry for a plug-in that does not start. None of the refusals
  // above left anything in the list or created the file.
  EXPECT_TRUE(plugins->list().empty());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "plugins.json"));

  for (const std::string& name : std::vector<std::string>{"a", "a-1_b", std::string(40, 'z')}) {
    auto r = plugins->add(fixture_spec(name), {});
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_TRUE(r->running);
  }
  EXPECT_EQ(plugins->list().size(), 3u);
}

TEST(Plugins, AddingANameTwiceStartsNoSecondServer) {
  TempDir root;
  const auto record = root.path() / "received";
  auto plugins = Plugins::load(root.path());
  ASSERT_TRUE(plugins->add(fixture_spec("fx", {"--record=" + record.string()}), {}));
  auto again = plugins->add(fixture_spec("fx", {"--record=" + record.string()}), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "there is already a plugin named `fx`");
  // One server alone ever received an "initialize".
  const std::string received = vok_test::read_file(record);
  // The first and last occurrence are at the same place, so there is no second one. A duplicate
  // found only after starting its server would have left another "initialize" in the shared
  // record.
  EXPECT_EQ(received.find(R"("method":"initialize")"), received.rfind(R"("method":"initialize")"));
}

TEST(Plugins, WritesTheFileOwnerOnlyKeepingMembersItDoesNotKnow) {
  TempDir root;
  // `version`, `z` and `extra` mean nothing to the registry. `extra` stands before `args` here on
  // purpose, to show where it ends up after a rewrite.
  write_list(root.path(), R"({"version":3,"plugins":[{"name":"one","command":")" + fixture() +
                              R"(","extra":{"k":[1,2]},"args":["--noise"]}],"z":true})");
  auto plugins = Plugins::load(root.path());
  ASSERT_EQ(plugins->list().size(), 1u);
  auto added = plugins->add(PluginSpec::create("two", fixture()), {});
  ASSERT_TRUE(added) << added.error().message();
  // The top-level members keep their order. Within an entry the known members come first, so
  // `extra` moves behind `args`. Empty members are left out: "two" has neither `args` nor `env`.
  // The exact text also fixes the two-space indent and the final newline.
  EXPECT_EQ(vok_test::read_file(root.path() / "plugins.json"),
            "{\n"
            "  \"version\": 3,\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"name\": \"one\",\n"
            "      \"command\": \"" +
                fixture() +
                "\",\n"
                "      \"args\": [\n"
                "        \"--noise\"\n"
                "      ],\n"
                "      \"extra\": {\n"
                "        \"k\": [\n"
                "          1,\n"
                "          2\n"
                "        ]\n"
                "      }\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"two\",\n"
                "      \"command\": \"" +
                fixture() +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"z\": true\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "plugins.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The list is written by way of this temporary file, which must be gone once the write has
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "plugins.json.tmp"));
}

TEST(Plugins, ReportsEnvironmentNamesNeverValues) {
  TempDir root;
  auto plugins = Plugins::load(root.path());
  PluginSpec spec = fixture_spec("fx");
  // Given as B then A and expected back as A then B. Both values share the word "secret", so one
  // search finds either of them.
  spec.env = {{"B", "secret-b"}, {"A", "secret-a"}};
  // In place before `add`, so that everything logged while the server starts is searched as well.
  vok_os::log::Capture capture;
  auto status = plugins->add(spec, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->env_keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(status_json(*status).find("secret"), std::string::npos);
  EXPECT_EQ(status_json(plugins->list().at(0)).find("secret"), std::string::npos);
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("secret"), std::string::npos);
  // The server gets them; the file keeps them, readable by the owner alone.
  EXPECT_EQ(run_text(*plugins, "fx.env", R"({"name":"A"})"), "secret-a");
  EXPECT_NE(vok_test::read_file(root.path() / "plugins.json").find("secret-a"), std::string::npos);
}

TEST(Plugins, RemoveDropsTheEntryAndEndsItsServer) {
  TempDir root;
  auto plugins = Plugins::load(root.path());
  ASSERT_TRUE(plugins->add(fixture_spec("fx"), {}));
  const std::string before = vok_test::read_file(root.path() / "plugins.json");
  auto unknown = plugins->remove("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no plugin named `nope`");
  // A removal that finds nothing leaves the file as it was.
  EXPECT_EQ(vok_test::read_file(root.path() / "plugins.json"), before);

  // Taken while the server runs; after the removal there is nobody left to ask.
  const pid_t pid = std::stoi(run_text(*plugins, "fx.pid"));
  ASSERT_TRUE(plugins->remove("fx"));
  EXPECT_TRUE(plugins->list().empty());
  // Removing the last plug-in leaves a file with an empty list and does not delete the file.
  EXPECT_EQ(vok_test::read_file(root.path() / "plugins.json"), "{\n  \"plugins\": []\n}\n");
  // Signal 0 sends nothing and just tests whether the process exists. A process that has ended but
  // was not yet waited for would still be found, so ESRCH means that `remove` returned after the
  // server had ended and been reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// When the file cannot be written the operation fails, and the running program still does
// what was asked: an added plug-in runs, a removed one is gone. The file keeps its last
// written list.
TEST(Plugins, AFailedWriteKeepsTheAddedEntryAndTheRemovedOnesDropped) {
  TempDir root;
  auto plugins = Plugins::load(root.path());
  ASSERT_TRUE(plugins->add(fixture_spec("fx"), {}));
  const std::string written = vok_test::read_file(root.path() / "plugins.json");
  // The temporary file cannot be made where a folder stands.
  std::filesystem::create_directory(root.path() / "plugins.json.tmp");
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : plugins->list()) out.push_back(s.name);
    return out;
  };

  auto added = plugins->add(fixture_spec("gx"), {});
  ASSERT_FALSE(added);
  // The `io: ` prefix tells the failed write from a failed start, which would read "did not start"
  // and keep no entry.
  EXPECT_TRUE(added.error().message().starts_with("io: ")) << added.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{"fx", "gx"}));
  // "gx" has an adapter as well as an entry, so its tools can be used in spite of the error.
  EXPECT_EQ(plugins->adapters().size(), 2U);

  const pid_t pid = std::stoi(run_text(*plugins, "fx.pid"));
  auto removed = plugins->remove("fx");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message().starts_with("io: ")) << removed.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{"gx"}));
  EXPECT_EQ(::kill(pid, 0), -1);
  // The file still lists "fx" alone although the running program now has "gx" alone. Memory and
  // file differ until a later write succeeds.
  EXPECT_EQ(vok_test::read_file(root.path() / "plugins.json"), written);
}

TEST(Plugins, RestartStartsTheServerAnewAndReportsAFailedStartInTheStatus) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "bin");
  // A copy of its own can be deleted later to make a start fail, without touching the server the
  // other tests use. `copy_file` carries the permissions over, so the copy can be executed.
  std::filesystem::copy_file(fixture(), root.path() / "bin/server");
  auto plugins = Plugins::load(root.path());
  // A command with a "/" is taken from the store folder when it lies there.
  auto added = plugins->add(PluginSpec::create("fx", "bin/server"), {});
  ASSERT_TRUE(added) << added.error().message();

  // The server exits: the status says so and still lists the tools.
  vok_os::fs::File pidfd(
      static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(run_text(*plugins, "fx.pid")), 0)));
  // The pidfd is opened while the server is alive, so the wait below refers to this very process
  // even if its number is used again.
  ASSERT_TRUE(pidfd.is_open());
  EXPECT_EQ(run_text(*plugins, "fx.exit"),
            "tool error: MCP server closed the stream during `tools/call`");
  // The closed stream can be seen before the process has ended. Without this wait the status below
  // could be read too early.
  ASSERT_EQ(vok_os::sync::wait_child_exit(pidfd.fd(), CancelToken::never()).value(),
            vok_os::sync::FdWait::ready);
  auto stopped = plugins->list().at(0);
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.error, "the server stopped");
  EXPECT_FALSE(stopped.tools.empty());

  auto restarted = plugins->restart("fx");
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->running);
  EXPECT_EQ(restarted->error, std::nullopt);

  std::filesystem::remove(root.path() / "bin/server");
  // Two rounds, because a restart that failed must leave an entry that can be restarted again and
  // reports the same.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = plugins->restart("fx");
    // `restart` succeeds as an operation even when the server does not start; the failure is in
    // the returned status. An error is kept for cases such as an unknown name, checked at the end.
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->running);
    EXPECT_TRUE(failed->tools.empty());
    // The message has the command as it was given: with the file gone, the relative path is no
    // longer resolved against the store folder.
    EXPECT_EQ(failed->error, "tool error: spawn MCP server `bin/server`: not found");
  }
  EXPECT_TRUE(plugins->adapters().empty());
  EXPECT_EQ(plugins->restart("nope").error().message(), "no plugin named `nope`");
}

// Two restarts at once: the one that finishes last decides. Its failed start leaves the entry
// failed, without the server the other restart started meanwhile.
TEST(Plugins, TheRestartThatFinishesLastDecides) {
  TempDir root;
  const std::filesystem::path dir = root.path();
  // Opening a FIFO blocks until the other end is opened too. That makes "in" and "go" a handshake
  // between the script and the test, with no sleeping or polling.
  ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  // Once armed, the first start says it is under way, waits for "go" and fails; every other
  // start is the fixture server.
  const std::string script = fmt::format(
      "cd '{}' && if [ -e arm ] && mkdir first 2>/dev/null; then "
      "echo started > in; read line < go; exit 1; fi; exec '{}'",
      dir.string(), fixture());
  auto plugins = Plugins::load(dir);
  // Added before "arm" exists, so this start skips the failing branch and runs the fixture server.
  ASSERT_TRUE(plugins->add(PluginSpec::create("fx", "/bin/sh").with_args({"-c", script}), {}));
  vok_test::write_file(dir / "arm", "");

  // Needs a thread of its own: this restart does not return until "go" is written below.
  auto failing = std::async(std::launch::async, [&] { return plugins->restart("fx"); });
  vok_test::read_file(dir / "in");  // the failing start is under way
  // The folder "first" exists by now, so `mkdir` fails and the script goes on to the fixture
  // server. That this returns while the other restart is still waiting shows that a restart does
  // not block others during its start.
  auto started = plugins->restart("fx");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->running);
  // Releases the first start, which reads the line and exits with 1, so the failing restart
  // finishes last.
  vok_test::write_file(dir / "go", "now\n");

  auto failed = failing.get();
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_FALSE(failed->running);
  ASSERT_TRUE(failed->error);
  // The listed status carries the very error that the failed restart returned. The server started
  // in between is no longer offered, as the empty adapter list confirms.
  const auto listed = plugins->list().at(0);
  EXPECT_FALSE(listed.running);
  EXPECT_EQ(listed.error, failed->error);
  EXPECT_TRUE(plugins->adapters().empty());
}

TEST(Plugins, ResolvesRelativePathsAgainstTheStoreFolder) {
  TempDir root;
  vok_test::write_file(root.path() / "server.py", "");
  std::filesystem::create_directories(root.path() / "dir");
  vok_test::write_file(root.path() / "dir/tool", "");
  auto plugins = Plugins::load(root.path());
  const std::string r = root.path().string();
  struct Case {
    const char* value;
    // True for the command itself, false for one of its arguments.
    bool command;
    std::string resolved;
  };
  // An argument is resolved when the store folder holds such a file, with or without a "/". A
  // command also needs the "/": `server.py` exists, yet as a command it stays as it is, like
  // `node`. Absolute paths, flags and names with no file behind them come back unchanged.
  const Case cases[] = {
      {"server.py", false, r + "/server.py"},
      {"server.py", true, "server.py"},
      {"dir/tool", true, r + "/dir/tool"},
      {"dir/tool", false, r + "/dir/tool"},
      {"missing/x", true, "missing/x"},
      {"/bin/sh", true, "/bin/sh"},
      {"--flag", false, "--flag"},
      {"v1.2", false, "v1.2"},
      {"node", true, "node"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugins->resolve(c.value, c.command), c.resolved) << c.value;
}

TEST(Plugins, NothingWaitsForACallTheServerNeverAnswers) {
  TempDir root;
  vok_test::LineFeed feed;
  auto plugins = Plugins::load(root.path());
  ASSERT_TRUE(plugins->add(fixture_spec("fx", {feed.option()}), {}));
  // Declared before the future, whose destructor waits for its task, so the token and the plug-ins
  // outlive the call that refers to them.
  CancelToken token;
  auto hung =
      std::async(std::launch::async, [&] { return run_text(*plugins, "fx.hang", "{}", token); });
  // Waits until the server has received the call. Otherwise the checks below might run before
  // anything is hanging and prove nothing.
  ASSERT_TRUE(feed.wait_for(R"("name":"hang")"));

  // Were a lock held for the length of a tool call, these two lines would block and the test would
  // hang here.
  EXPECT_TRUE(plugins->list().at(0).running);
  EXPECT_EQ(plugins->adapters().at(0)->health(CancelToken::never()).ok, true);
  // A restart replaces the server while the old one still holds the waiting call.
  auto restarted = plugins->restart("fx");
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->running);
  // A wait of zero seconds just asks for the state: the call is still pending, so the restart
  // neither answered it nor cut it off.
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  token.cancel();
  // The call ends through its own token, and the message reports a cancellation, not a closed
  // stream.
  EXPECT_EQ(hung.get(), "tool error: join: operation cancelled");
}

}  // namespace
}  // namespace vok_runtime::plugins
