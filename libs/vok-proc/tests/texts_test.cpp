// The pure parts of the process service and tool, from tables: cleaning terminal output,
// finding a local address, page addresses, the lines the model reads, the desktop-automation
// refusal, folder names, `ps` times, UTF-8 tails and lsof listings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_proc/detail/helpers.hpp"
#include "vok_proc/processes.hpp"
#include "vok_proc/ready.hpp"
#include "vok_proc/serve.hpp"
#include "vok_proc/tool.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_proc {
namespace {

using namespace detail;  // the service's helpers

using vok_core::json::Value;

// Escape sequences vanish whole, not just their ESC byte, and of the control characters used here
// only newline and tab survive, so the `\r` of a `\r\n` pair goes.
TEST(Readiness, PlainDropsControlSequences) {
  EXPECT_EQ(ready::plain("\x1b[32mready\x1b[0m\r\n"), "ready\n");
  // A title sequence may end with BEL, as here, or with ESC and a backslash, as below. The literal
  // is split because `\x07d` would be read as one longer hex escape.
  EXPECT_EQ(ready::plain("\x1b]0;title\x07"
                         "done"),
            "done");
  EXPECT_EQ(ready::plain("\x1b]0;title\x1b\\after"), "after");
  EXPECT_EQ(ready::plain("a\x1b"), "a");
  // The byte pair c2 85 is one UTF-8 control character and is dropped as a unit. ESC 7 is a
  // two-byte sequence, so the 7 goes too and `d` stays.
  EXPECT_EQ(ready::plain("a\tb\x01\x7f\xc2\x85"
                         "c\x1b"
                         "7d"),
            "a\tbcd");
  // A sequence cut off by the end of the text is dropped, so its digits don't show up as output.
  EXPECT_EQ(ready::plain("\x1b[1;3"), "");
}

// Loopback and wildcard hosts are rewritten to `localhost`, the scheme is kept, an absent path
// becomes `/`, and punctuation that closes a sentence or bracket is left out of the address.
TEST(Readiness, FindsTheFirstLocalAddress) {
  using Answer = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    std::string_view text;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"  Local: http://127.0.0.1:5173/app.", Answer{{"http://localhost:5173/app", 5173}}},
      {"listening on http://0.0.0.0:8000,", Answer{{"http://localhost:8000/", 8000}}},
      {"https://[::1]:8443", Answer{{"https://localhost:8443/", 8443}}},
      {"(see http://localhost:3000/)", Answer{{"http://localhost:3000/", 3000}}},
      {"http://localhost:+3000", Answer{{"http://localhost:3000/", 3000}}},
      {"http://[::1]:9000", Answer{{"http://localhost:9000/", 9000}}},
      {"http://192.168.1.7:3000 then http://localhost:4000",
       Answer{{"http://localhost:4000/", 4000}}},
      {"http://localhost:00003000/", Answer{{"http://localhost:3000/", 3000}}},
      {"http://localhost:+0008080/x", Answer{{"http://localhost:8080/x", 8080}}},
      {"http://localhost:000065535", Answer{{"http://localhost:65535/", 65535}}},
      {"http://localhost:0", std::nullopt},
      {"http://localhost:000000", std::nullopt},
      {"http://localhost:0065536", std::nullopt},
      {"http://localhost:12345678901234567890123", std::nullopt},
      {"http://localhost:99999", std::nullopt},
      {"HTTP://LOCALHOST:3000", std::nullopt},
      {"http://localhost:3000:4000", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://192.168.1.7:3000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ready::local_address(c.text), c.answer) << c.text;
}

// The path replaces the one in the address instead of being appended: `/app` with `/home` gives
// `/home`. A missing leading slash is added, a blank path leaves the address as it was, and a full
// URL is taken in its place once trimmed.
TEST(Readiness, PageAddresses) {
  EXPECT_EQ(ready::with_path("http://localhost:5173/app", "/home"), "http://localhost:5173/home");
  EXPECT_EQ(ready::with_path("http://localhost:5173/", "settings"),
            "http://localhost:5173/settings");
  EXPECT_EQ(ready::with_path("http://localhost:3000/", " "), "http://localhost:3000/");
  EXPECT_EQ(ready::with_path("http://localhost:3000/", " https://x.test/a "), "https://x.test/a");
}

TEST(Readiness, AnswersTellsAListenerFromNothing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads back
  // which. A fixed port could clash with another program.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // There is no accept: the kernel completes connections to a listening socket from its backlog,
  // which is enough for the check to succeed.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  EXPECT_TRUE(ready::answers("127.0.0.1", port));
  ::close(fd);
  EXPECT_FALSE(ready::answers("127.0.0.1", port));
  // Text that can't be parsed as an address counts as no answer, not as an error.
  EXPECT_FALSE(ready::answers("not an address", port));
}

TEST(ProcessText, OneLineForEachState) {
  auto p = [](Value v) { return tool::line(v); };
  EXPECT_EQ(p(Value{{"id", "p1"}, {"command", "npm test"}, {"state", "exited"}, {"code", 0}}),
            "p1 npm test: ended, exit 0");
  // An exited process with no recorded code is reported as -1, which keeps it apart from a
  // successful exit 0.
  EXPECT_EQ(p(Value{{"id", "p1"}, {"command", "npm test"}, {"state", "exited"}}),
            "p1 npm test: ended, exit -1");
  EXPECT_EQ(p(Value{{"id", "p2"},
                    {"command", "npm run dev"},
                    {"folder", "web"},
                    {"state", "ready"},
                    {"url", "http://localhost:5173/"}}),
            "p2 npm run dev (in web): ready at http://localhost:5173/");
  // An empty url reads the same as an absent one. With a real url, the wording depends on the
  // state: `ready at` once ready, `address` while still running.
  EXPECT_EQ(p(Value{{"id", "p3"}, {"command", "x"}, {"state", "running"}, {"url", ""}}),
            "p3 x: running");
  EXPECT_EQ(
      p(Value{
          {"id", "p3"}, {"command", "x"}, {"state", "running"}, {"url", "http://localhost:1/"}}),
      "p3 x: running, address http://localhost:1/");
  EXPECT_EQ(p(Value{{"id", "p4"}, {"command", "x"}, {"state", "stopped"}}), "p4 x: stopped");
  // Absent fields fall back to empty text and the state to `running`, so a bare object gives a
  // line instead of failing.
  EXPECT_EQ(p(Value::object()), " : running");
}

TEST(ProcessText, TheDistilledAnswers) {
  const auto d = tool::distill();
  // A tool outside the process family yields no value, which is why the later calls can
  // dereference the result directly.
  EXPECT_FALSE(d("code.run", Value::object()));
  EXPECT_EQ(d("process.list", Value{{"processes", Value::array()}})->first, "no processes");
  const Value two{
      {"processes",
       Value::array(
           {Value{{"id", "p2"},
                  {"command", "npm run dev"},
                  {"folder", "web"},
                  {"state", "ready"},
                  {"url", "http://localhost:5173/"}},
            Value{{"id", "p1"}, {"command", "npm test"}, {"state", "exited"}, {"code", 1}}})}};
  // Lines keep the order of the array, not that of the ids, and no newline follows the last one.
  EXPECT_EQ(d("process.list", two)->first,
            "p2 npm run dev (in web): ready at http://localhost:5173/\np1 npm test: ended, exit 1");
  // The output ends in blank lines to show that they are trimmed: `booting\n  \n` is shown as
  // `booting`.
  const Value running{{"id", "p5"},
                      {"command", "serve"},
                      {"state", "running"},
                      {"already_running", true},
                      {"output", "booting\n  \n"}};
  EXPECT_EQ(d("process.start", running)->first,
            "p5 serve: running (it was already running); no address answers yet (process.list "
            "with its id shows its output later)\noutput:\nbooting");
  // The same value without the hint about a missing address: that advice only makes sense after a
  // start.
  EXPECT_EQ(d("process.stop", running)->first,
            "p5 serve: running (it was already running)\noutput:\nbooting");
  // Given one process instead of a `processes` array, the list answer describes that process.
  // Output that is only whitespace drops the whole `output:` section.
  EXPECT_EQ(d("process.list",
              Value{{"id", "p5"}, {"command", "serve"}, {"state", "running"}, {"output", " \n"}})
                ->first,
            "p5 serve: running");
}

TEST(ProcessText, RecognisesDesktopAutomation) {
  // The program is recognised by its base name in any letter case, after `env` assignments and
  // inside the string given to a shell's `-c`.
  for (auto yes : {"osascript -e 'beep'", "/usr/bin/open -a Safari", "OPEN --application Mail",
                   "env LANG=C open -a Notes", "bash -c 'open -a Safari http://localhost:3000'",
                   "sh -c 'osascript -e beep'"})
    EXPECT_TRUE(tool::direct_reduzuv_automation(yes)) << yes;
  // `open` counts only when it names an application: a plain file, or `-a` with nothing after it,
  // passes. `open.py` is an argument here, and the program is `python`.
  for (auto no : {"open index.html", "open -n", "npm run dev", "env", "env A=1 B=2",
                  "bash -c 'open -a'", "python open.py -a", ""})
    EXPECT_FALSE(tool::direct_reduzuv_automation(no)) << no;
}

TEST(ProcessHelpers, FoldersTimesAndTails) {
  // Surrounding spaces, repeated leading `./` and outer slashes are removed, so an absolute path
  // comes out relative. A lone `.` stays.
  EXPECT_EQ(clean_folder("  ./web/ "), "web");
  EXPECT_EQ(clean_folder("././src"), "src");
  EXPECT_EQ(clean_folder("/abs/dir/"), "abs/dir");
  EXPECT_EQ(clean_folder("."), ".");
  EXPECT_EQ(clean_folder(""), "");

  EXPECT_EQ(elapsed_seconds("05:07"), 307u);
  // Days, hours, minutes and seconds: 86400 + 7200 + 180 + 4 = 93784. At least minutes and seconds
  // are needed, so a bare `42` is refused, as are four colon-separated fields.
  EXPECT_EQ(elapsed_seconds("1-02:03:04"), 93784u);
  EXPECT_EQ(elapsed_seconds("3:4:5:6"), std::nullopt);
  EXPECT_EQ(elapsed_seconds("x-01:02"), std::nullopt);
  EXPECT_EQ(elapsed_seconds("42"), std::nullopt);
  // ps's age of a process started within its last clock tick, wrapped round.
  const std::uint64_t now = 1'797'721'538;
  // This age, some 38 trillion seconds, is larger than `now` itself, so subtracting it would go
  // below zero. It gives the gap of a process that has just started.
  EXPECT_EQ(start_gap(now, *elapsed_seconds("441077234-00:18:40"), now), 0u);
  EXPECT_EQ(start_gap(now - 1, 0, now), 1u);
  // The gap lies between the recorded start and the one worked out from the age: now - 2 against
  // now - 10 is 8.
  EXPECT_EQ(start_gap(now - 10, 2, now), 8u);
  EXPECT_EQ(start_gap(now - 300, 290, now), 10u);

  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(utf8_prefix("plain"), (Split{"plain", ""}));
  // The second part holds the bytes of a character that may still be completed by the next read:
  // c3 needs one more byte, e2 82 one more.
  EXPECT_EQ(utf8_prefix("ab\xc3"), (Split{"ab", "\xc3"}));
  EXPECT_EQ(utf8_prefix("\xe2\x82"), (Split{"", "\xe2\x82"}));
  // ff can't begin any UTF-8 character, so waiting would not help and it becomes U+FFFD at once.
  EXPECT_EQ(utf8_prefix("a\xff"
                        "b"),
            (Split{"a\xef\xbf\xbd"
                   "b",
                   ""}));
  // After e0 the next byte must be a0 or higher, so e0 80 can never be completed. Each byte is
  // replaced and none is held back.
  EXPECT_EQ(utf8_prefix("a\xe0\x80"), (Split{"a\xef\xbf\xbd\xef\xbf\xbd", ""}));

  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  // Paths are compared in full, so a shared prefix isn't a match.
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
}

TEST(ProcessHelpers, InsideKeepsTheFolderInTheProject) {
  using namespace std::string_literals;
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "proj/web");
  std::filesystem::create_directories(dir / "other");
  dir.write("proj/file.txt", "");
  // A link that sits in the project but leads out of it, so a check on the text of the path alone
  // would accept it.
  std::filesystem::create_symlink(dir / "other", dir / "proj/out");
  // The results are resolved paths, and the temporary directory may itself lie behind a link, so
  // the expected root has to be resolved as well.
  const auto root = std::filesystem::canonical(dir / "proj");
  std::filesystem::create_directories(dir / "proj/src");
  EXPECT_EQ(inside(dir / "proj", "web").value(), root / "web");
  EXPECT_EQ(inside(dir / "proj", "").value(), root);
  // A ".." that leads back inside names the folder it leads to.
  EXPECT_EQ(inside(dir / "proj", "src/../web").value(), root / "web");
  EXPECT_EQ(inside(dir / "proj", "web/..").value(), root);
  // Something that exists but lies outside, or is a file, gets one message; a name with nothing
  // behind it gets the other. Both quote the folder as it was given. Treating `out/../other` as
  // plain text would give `proj/other`, which doesn't exist, and so the wrong message.
  for (auto [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"../other", "`../other` is not a folder inside the project"},
           {"web/../../other", "`web/../../other` is not a folder inside the project"},
           // A link is followed before its ".." is: out/.. is the folder that holds other.
           {"out/../other", "`out/../other` is not a folder inside the project"},
           {"src/../nothing", "there is no folder `src/../nothing` in the project"},
           // A NUL byte would end the path early, naming another folder than the text.
           {"web\0/x"s, "`web\0/x` is not a folder inside the project"s},
           {"/etc", "`/etc` is not a folder inside the project"},
           {"out", "`out` is not a folder inside the project"},
           {"file.txt", "`file.txt` is not a folder inside the project"},
           {"missing", "there is no folder `missing` in the project"}})
    EXPECT_EQ(inside(dir / "proj", folder).error().message(), text) << folder;
  // Only the start is compared, because the rest describes the failure of the project folder
  // itself.
  EXPECT_TRUE(inside(dir / "nowhere", "").error().message().starts_with("the project folder: "));
}

TEST(ProcessHelpers, ReadsAnLsofListingForTheGivenGroups) {
  // In lsof's field output `p` starts a process, `f` a descriptor and `n` a name, so each name
  // belongs to the last `p` above it. `localhost:x` has no numeric port, and the bare `p` has no
  // process id, so its port 1 belongs to nobody.
  const std::string listing =
      "p100\nf5\nn*:3000\nn127.0.0.1:5173\np200\nn[::1]:8080\nnlocalhost:x\np300\nn*:9999\np\nn*:"
      "1\n";
  auto group = +[](std::int32_t pid) -> std::optional<std::uint32_t> {
    if (pid == 100) return 100;
    if (pid == 200) return 100;  // a child of the wrapper, in its group
    if (pid == 300) return 300;
    return std::nullopt;
  };
  using Pairs = std::set<std::pair<std::uint16_t, std::uint32_t>>;
  // Port 8080 is opened by process 200 but reported under 100: the pairs hold the group, not the
  // process.
  EXPECT_EQ(serve::parse_listing(listing, {100}, group),
            (Pairs{{3000, 100}, {5173, 100}, {8080, 100}}));
  EXPECT_EQ(serve::parse_listing(listing, {300}, group), (Pairs{{9999, 300}}));
  // With no groups to look for, the answer is an empty set and not an error.
  EXPECT_EQ(serve::listeners({}).value(), Pairs{});
}

TEST(ProcessRecords, InfoAndEventJson) {
  Info info{.id = "p1",
            .command = "npm run dev",
            .project = "/w",
            .folder = "",
            .state = State::running,
            .url = std::nullopt,
            .code = std::nullopt,
            .pid = 42,
            .started = "2024-01-02T03:04:05Z"};
  // An unset url or code is left out altogether, while an empty folder is still written. The
  // comparison is on text, so the order of the keys matters too.
  EXPECT_EQ(
      vok_core::json::dump(to_json(info)),
      R"({"id":"p1","command":"npm run dev","project":"/w","folder":"","state":"running","pid":42,"started":"2024-01-02T03:04:05Z"})");
  info.state = State::exited;
  info.code = 3;
  info.url = "http://localhost:1/";
  EXPECT_EQ(
      vok_core::json::dump(to_json(info)),
      R"({"id":"p1","command":"npm run dev","project":"/w","folder":"","state":"exited","url":"http://localhost:1/","code":3,"pid":42,"started":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(vok_core::json::dump(to_json(Event{Event::Output{"p1", "hi"}})),
            R"({"type":"output","id":"p1","data":"hi"})");
  const auto changed = to_json(Event{Event::Changed{info, std::nullopt}});
  // Without an address to open, the `open` key is absent, not null; the next check shows it
  // present.
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_EQ(to_json(Event{Event::Changed{info, "http://localhost:1/home"}})["open"],
            "http://localhost:1/home");
  EXPECT_EQ(to_json(Event{Event::Started{info}})["type"], "started");
  EXPECT_EQ(debug_name(State::exited), "Exited");
}

TEST(ProcessRecords, RefusalTexts) {
  auto text = [](ProcError::Missing m) { return ProcError{std::move(m)}.message(); };
  EXPECT_EQ(text({"npx", "node", std::nullopt}),
            "`npx` is not installed on this computer. Call acquire_capability with need \"node\": "
            "it asks the person to install it. Then start the process again.");
  // The reason already ends with a full stop and is inserted as it stands, with the advice not to
  // retry following it.
  EXPECT_EQ(
      text({"npx", "node", "it ended with exit 1."}),
      "`npx` is not installed on this computer. VOK tried to install it and it failed: it "
      "ended with exit 1. Do not retry it on your own: tell the person what failed and what "
      "is missing. Call acquire_capability again only if the person says the cause is fixed.");
  // Without a known need there is nothing to pass to acquire_capability, so the text doesn't
  // mention that call and sends the model to the person instead.
  EXPECT_EQ(text({"zig", std::nullopt, std::nullopt}),
            "`zig` is not installed on this computer, and VOK does not know how to install it. "
            "Tell the person what is missing.");
  EXPECT_EQ(ProcError{ProcError::Busy{8}}.message(),
            "8 processes run already; stop one first (process.list)");
  EXPECT_EQ(ProcError{ProcError::NoCommand{}}.message(), "`command` is the command line to run");
}

}  // namespace
}  // namespace vok_proc
