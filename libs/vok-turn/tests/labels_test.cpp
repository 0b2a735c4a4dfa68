// Running labels, default labels, the word functions, result lines and the feed line of the
// computer tool, from tables of cases.
#include <string>

#include <gtest/gtest.h>

#include "vok_computer/service.hpp"
#include "vok_core/json/value.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_turn::labels {
namespace {

using vok_core::json::Value;

// A labeler that words one action of its own.
class Words final : public ToolLabeler {
 public:
  std::optional<std::string> call(std::string_view action, const Value&) const override {
    if (action == "files.read") return "Opening the notebook";
    return std::nullopt;
  }
  std::optional<std::string> result(std::string_view action, bool ok,
                                    std::string_view) const override {
    if (action == "files.read") return ok ? "Opened" : "Could not open";
    return std::nullopt;
  }
  std::optional<std::string> approval(const ApprovalRequest&) const override {
    return std::nullopt;
  }
};

TEST(Labels, TheChainAsksLabelersFirst) {
  const Labels plain;
  EXPECT_EQ(plain.call_label("files.read", Value{{"path", " notes.md "}}), "Reading notes.md");
  const Labels chained({std::make_shared<Words>()});
  EXPECT_EQ(chained.call_label("files.read", Value{{"path", "x"}}), "Opening the notebook");
  EXPECT_EQ(chained.call_label("files.write", Value{{"path", "x"}}), "Writing x");
  EXPECT_EQ(chained.result_detail("files.read", false, "boom"), "Could not open");
}

TEST(Labels, RuntimeLabels) {
  const struct {
    const char* action;
    Value input;
    const char* label;
  } cases[] = {
      {"board.add", Value{{"board", "b-12"}, {"items", {{{"title", "Fix the door"}}}}},
       "Adding \"Fix the door\" to the board"},
      {"board.add", Value{{"board", "Home"}, {"items", {Value::object(), Value::object()}}},
       "Adding 2 items to \"Home\""},
      {"board.add", Value{{"board", ""}}, "Adding to the board"},
      {"work.later", Value::object(), "Looking into it"},
      {"board.update", Value{{"item", "t1"}, {"state", "doing"}}, "Moving t1 to In progress"},
      {"board.update", Value{{"item", "t1"}, {"state", "done"}}, "Marking t1 done"},
      {"board.update", Value{{"item", "t1"}, {"state", "todo"}}, "Moving t1 to To do"},
      {"board.update", Value{{"item", "t1"}, {"state", "Doing"}, {"blocked", "waiting"}},
       "Marking t1 blocked"},
      {"board.update", Value{{"item", "t1"}, {"state", "Doing"}}, "Updating t1 on the board"},
      {"agents.delegate", Value{{"to", "researcher"}, {"objective", "find the plans"}},
       "Delegating to researcher: find the plans"},
      {"agents.delegate", Value{{"to", "researcher"}}, "Delegating to researcher"},
      {"agents.schedule", Value{{"schedule", "s-1"}}, "Changing schedule s-1"},
      {"agents.schedule", Value{{"objective", "water the plants"}, {"at", "8:00"}},
       "Scheduling water the plants every day at 08:00"},
      {"agents.schedule", Value{{"objective", "report"}, {"to", "bob"}, {"at", "25:00"}},
       "Scheduling bob to report"},
      {"agents.unschedule", Value{{"pause", true}}, "Pausing a scheduled task"},
      {"agents.unschedule", Value{{"pause", "yes"}}, "Stopping a scheduled task"},
      {"program.run", Value{{"title", "  Deploy site "}}, "Deploy site"},
      {"program.files", Value::object(), "Looking at what changed in the folder"},
      {"code.run", Value{{"purpose", "test the parser"}}, "Test the parser"},
      {"code.run", Value{{"runtime", "python"}}, "Running Python"},
      {"code.run", Value::object(), "Running code"},
      {"files.list", Value{{"path", "./"}}, "Looking in the project folder"},
      {"files.list", Value{{"path", "./src/"}}, "Looking in src"},
      {"files.read", Value{{"path", "b.xlsx"}, {"sheet", "Q1"}, {"range", "A1:B2"}},
       "Reading b.xlsx \u203a Q1 A1:B2"},
      {"files.read", Value{{"path", "b.xlsx"}, {"sheet", "Q1"}}, "Reading b.xlsx \u203a Q1"},
      {"files.read", Value{{"path", "b.xlsx"}, {"range", "A1"}}, "Reading b.xlsx A1"},
      {"files.search", Value{{"query", "todo"}}, "Searching for \"todo\""},
      {"computer.type", Value{{"app", "Mail"}, {"text", "hi"}, {"name", "\u201cTo\u201d"}},
       "Typing \"hi\" into \u201cTo\u201d in Mail"},
      {"computer.click",
       Value{{"app", "Mail"}, {"right", true}, {"double", true}, {"ref", "[e12]"}},
       "Right-clicking element e12 in Mail"},
      {"computer.click", Value{{"app", "Mail"}, {"double", true}, {"ref", 7}},
       "Double-clicking element 7 in Mail"},
      {"computer.point", Value{{"app", "Maps"}}, "Clicking a spot in Maps"},
      {"computer.scroll", Value{{"app", "Mail"}, {"direction", "left"}}, "Scrolling down in Mail"},
      {"computer.menu", Value{{"app", "Mail"}, {"path", "File>  Save \u203a As"}},
       "Choosing File \u203a Save \u203a As in Mail"},
      {"computer.menu", Value{{"app", "Mail"}}, "Reading the menus of Mail"},
      {"process.list", Value::object(), "Checking the processes"},
      {"process.list", Value{{"id", "p1"}}, "Reading the output of p1"},
      {"process.start", Value{{"command", "npm  run\ndev"}, {"folder", "././web/"}},
       "Starting `npm run dev` in web"},
      {"diagram.create", Value{{"title", "Flow"}}, "Drawing \"Flow\""},
      {"diagram.create", Value::object(), "Drawing a diagram"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime_label(c.action, c.input).value_or("(none)"), c.label) << c.action;
  EXPECT_FALSE(runtime_label("program.run", Value::object()));
  EXPECT_FALSE(runtime_label("mail.send", Value::object()));
}

TEST(Labels, DefaultLabels) {
  const struct {
    const char* action;
    Value input;
    const char* label;
  } cases[] = {
      {"github.search_issues", Value::object(), "Searching github"},
      {"mail.thread_summary", Value::object(), "Summarizing mail"},
      {"notes.reread", Value::object(), "Reading notes"},
      {"ls", Value::object(), "Listing ls"},
      {"web.search", Value{{"query", 5}}, "Searching \"5\""},
      {"weather.forecast", Value{{"city", "Oslo"}}, "Weather forecast"},
      {"weather.forecast", Value{{"target", "Oslo"}}, "Weather forecast \u00b7 Oslo"},
      {"disk_usage.scan", Value{{"path", "/home"}, {"query", "big"}}, "Analyzing /home"},
      {"my-tool.list", Value::object(), "Listing my tool"},
      {"", Value::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(default_label(c.action, c.input), c.label) << c.action;
  EXPECT_EQ(default_label("web.fetch", Value{{"url", std::string(70, 'u')}}),
            "Fetching " + std::string(59, 'u') + "\u2026");
}

TEST(Labels, WordFunctions) {
  EXPECT_EQ(humanize("files.read_all"), "Files read all");
  EXPECT_EQ(one_line("  a \n b  "), "a b");
  EXPECT_EQ(row_line(Value::array({"a", 1, nullptr, Value::array({2})})), "a | 1 | null | [2]");
  EXPECT_EQ(row_line(Value{{"x", 1}}), R"({"x":1})");
  EXPECT_EQ(folder(Value{{"folder", "././a/b/"}}), "a/b");
  EXPECT_EQ(element(Value{{"name", "\"Send\""}}), "\u201cSend\u201d");
  EXPECT_EQ(element(Value::object()), "an element");
  EXPECT_EQ(purpose(Value{{"purpose", "  "}}), std::nullopt);
  EXPECT_EQ(runtime_name(Value{{"runtime", "python"}}), "Python ");
  EXPECT_EQ(runtime_name(Value{{"runtime", ""}}), "");
  EXPECT_EQ(person_error("the model's reply could not be used: missing field"),
            "The model's reply could not be used.");
  EXPECT_EQ(person_error("The model's reply could not be used"),
            "The model's reply could not be used");
  EXPECT_EQ(person_error(""), "");
  // Every other error is the service's or the system's own words, unchanged: a model service
  // that cannot be reached, refuses the key, is busy or failed on its side among them.
  for (const std::string_view error :
       {"http: Failed to connect to 127.0.0.1 port 18555 after 0 ms: Couldn't connect to server",
        "openai returned 401: invalid key", "provider: openai returned 500: boom",
        "openai returned 503", "openai returned 429: slow down", "openai returned 5000 tokens"})
    EXPECT_EQ(person_error(error), error);
  EXPECT_EQ(person_error("openai returned 400: bad field"), "openai returned 400: bad field");
}

// Running labels, result lines and failure lines are worded from what they were given
// scrubbed of credentials, so a clip never keeps a key's first part the scrubber would no
// longer know.
TEST(Labels, LinesAreWordedFromScrubbedInput) {
  const Labels labels;
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  const std::string pad(40, 'x');
  EXPECT_EQ(labels.call_label("process.start", Value{{"command", "echo " + key}}),
            "Starting `echo [redacted]`");
  EXPECT_EQ(labels.call_label("process.start", Value{{"command", "echo " + pad + " " + key}}),
            "Starting `echo " + pad + " [redacted]`");
  EXPECT_EQ(labels.call_label("weather.get", Value{{"query", "token " + key}}),
            "Fetching \"token [redacted]\"");
  // Scrubbed text is scrubbed once (the scrubber is idempotent).
  EXPECT_EQ(labels.call_label("process.start", Value{{"command", "[redacted] KEY=[redacted]"}}),
            "Starting `[redacted] KEY=[redacted]`");
  EXPECT_EQ(labels.result_detail("web.fetch", true, "saw " + key + "\nmore"), "saw [redacted]");
}

TEST(Labels, ScheduleWords) {
  const struct {
    Value input;
    const char* words;
  } cases[] = {
      {Value{{"at", " 9:5 "}, {"days", {"Monday", "weekend"}}},
       "every Sunday, Monday, Saturday at 09:05"},
      {Value{{"at", "08:30"}, {"days", {"weekdays"}}}, "every weekday at 08:30"},
      {Value{{"at", "10:00"}, {"days", {"sat", "sun"}}}, "every weekend day at 10:00"},
      {Value{{"at", "08:00"}, {"days", {"weekdays", "sat", "sun"}}}, "every day at 08:00"},
      {Value{{"at", "09:00"}, {"date", "2026-10-15"}}, "once on 15 Oct 2026 at 09:00"},
      {Value{{"at", "+9:+5"}, {"once", true}}, "once at 09:05"},
      {Value{{"at", "07:00"}, {"days", {"mon"}}, {"once", true}},
       "once, on the next Monday at 07:00"},
      {Value{{"every_minutes", 60}}, "every hour"},
      {Value{{"every_minutes", 1440}}, "every day"},
      {Value{{"every_minutes", 1500}}, "every 25 hours"},
      {Value{{"every_minutes", 90}}, "every 90 minutes"},
      {Value{{"every_minutes", 60}, {"once", true}}, "once, in 1 hour"},
      {Value{{"cron", " 0  9 * * 1 "}}, "on Monday at 09:00"},
      {Value{{"cron", "15 9 * * 1"}, {"tz", "UTC"}}, "on Monday at 09:15 (UTC)"},
      {Value{{"cron", "15 * * * *"}}, "on the times `15 * * * *` gives"},
      {Value{{"cron", "*/2 * * * *"}}, ""},
      {Value{{"cron", "0 9 30 2 *"}}, ""},
      {Value{{"at", "08:00"}, {"tz", " Europe/Oslo "}}, "every day at 08:00 (Europe/Oslo)"},
      {Value{{"every_minutes", 4}}, ""},
      {Value{{"at", "24:00"}}, ""},
      {Value{{"at", "09:30:00"}}, ""},
      {Value{{"at", "09:00"}, {"every_minutes", 10}}, ""},
      {Value{{"at", "09:00"}, {"date", "2026-10-15"}, {"days", {"mon"}}}, ""},
      {Value{{"every_minutes", 10}, {"date", "2026-10-15"}}, ""},
      {Value{{"at", "09:00"}, {"tz", "Mars/Olympus"}}, ""},
      {Value{{"at", "09:00"}, {"days", {"someday"}}}, ""},
      {Value{{"at", "09:00"}, {"once", nullptr}}, ""},
      {Value::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(when_words(c.input), c.words) << c.input.dump();
}

TEST(Labels, ResultLines) {
  const Labels l;
  EXPECT_EQ(l.result_detail("code.run", true, "exit 0\nwrote out.png"), "Wrote out.png");
  EXPECT_EQ(l.result_detail("code.run", true, "exit 1\nwrote out.png"), "exit 1; wrote out.png");
  EXPECT_EQ(l.result_detail("code.run", true, "exit 0"), "Done");
  EXPECT_EQ(l.result_detail("code.run", false, "exit 1\nboom"), "exit 1");
  EXPECT_EQ(l.result_detail("process.start", true, "started: web on port 3000\nmore"),
            "Web on port 3000");
  EXPECT_EQ(l.result_detail("process.start", true, ""), "");
  EXPECT_EQ(l.result_detail("files.write", true, "saved report.docx (version 3)"),
            "saved report.docx");
  EXPECT_EQ(l.result_detail("web.fetch", true, "first\r\nsecond"), "first");
  // Any other tool's line is its first line as it is: the words of the tools' own answers are
  // a labeler's.
  const struct {
    const char* action;
    const char* text;
    const char* line;
  } plain[] = {
      {"memory.suggest", "id=c8c9, state=active, review=/memory show c8c9",
       "id=c8c9, state=active, review=/memory show c8c9"},
      {"files.list", "notes.txt\nplan.md", "notes.txt"},
      {"x.prepare", "ready=true, version=3.2.3", "ready=true, version=3.2.3"},
      {"acquire_capability", "nothing matches `cad`.", "nothing matches `cad`."},
      {"a.b", "invalid input for `a.b`: bad (a.b)", "invalid input for `a.b`: bad (a.b)"},
  };
  for (const auto& c : plain) EXPECT_EQ(l.result_detail(c.action, true, c.text), c.line) << c.text;
}

TEST(Labels, ComputerActivityLines) {
  using vok_computer::ActivityPhase;
  const auto line = [](ActivityPhase phase) {
    vok_computer::ComputerActivity activity;
    activity.app = "Mail";
    activity.phase = phase;
    return computer_activity_line(activity);
  };
  EXPECT_EQ(line(ActivityPhase::waiting_permission), "Allow VOK to use Mail");
  EXPECT_EQ(line(ActivityPhase::waiting_person), "Waiting for you to finish");
  EXPECT_EQ(line(ActivityPhase::acting), "Using Mail");
  EXPECT_EQ(line(ActivityPhase::verifying), "Checking Mail");
  EXPECT_EQ(line(ActivityPhase::hazardous), "A draft in Mail needs attention");
  EXPECT_EQ(line(ActivityPhase::refused), "That action was not allowed");
  EXPECT_EQ(line(ActivityPhase::failed), "Could not use Mail");
  EXPECT_EQ(line(ActivityPhase::submitted_unconfirmed), "The message may have sent. Check Mail");
  EXPECT_EQ(line(ActivityPhase::confirmed), "Confirmed in Mail");
  EXPECT_EQ(line(ActivityPhase::stopped), "Stopped");
  EXPECT_EQ(line(ActivityPhase::idle), "");
}

}  // namespace
}  // namespace vok_turn::labels
