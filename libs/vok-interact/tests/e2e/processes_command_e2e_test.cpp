// /processes through the window's Interaction, with real project processes: the list with
// each state's wording and stop command, one process with the end of its output (whole
// characters, credentials scrubbed), stopping one, and every form of the argument.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_proc/processes.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
using namespace std::chrono_literals;
using vok_turn::report::Tone;

constexpr std::string_view kShownToken = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

// The blocks of a report as (type, tone, text) lines: texts and headings, and a table's rows
// as their cells joined by " | " with the row's command.
std::vector<std::string> lines_of(const vok_turn::report::Report& report) {
  std::vector<std::string> out;
  const auto tone = [](Tone t) {
    auto v = json::to_value(t);
    return v && v->is_string() ? v->get<std::string>() : std::string("?");
  };
  for (const auto& block : report.blocks) {
    if (const auto* t = std::get_if<vok_turn::report::blocks::Text>(&block.kind)) {
      out.push_back(tone(t->tone) + " " + t->text);
    } else if (const auto* h = std::get_if<vok_turn::report::blocks::Heading>(&block.kind)) {
      out.push_back("heading " + h->text);
    } else if (const auto* tb = std::get_if<vok_turn::report::blocks::TableBlock>(&block.kind)) {
      for (const auto& row : tb->table.rows) {
        std::string line = "row";
        for (const auto& cell : row.cells) line += " | " + cell.text + " " + tone(cell.tone);
        line += " -> " + row.command.value_or("(none)");
        out.push_back(line);
      }
    }
  }
  return out;
}

struct ProcessWindow {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::optional<vok_proc::Processes> service;
  std::optional<App::Opened> opened;

  explicit ProcessWindow(bool with_processes = true) {
    std::ofstream(root.path() / "script.json") << "[]";
    clean.env.set("VOK_PROVIDER", "mock")
        .set("VOK_MOCK_SCRIPT", (root.path() / "script.json").string())
        .set("VOK_MOCK_DELAY_MS", "0");
    const auto shell = root.path() / "fake-shell";
    std::ofstream(shell)
        << "#!/bin/sh\nif [ \"$1\" = -i ]; then shift 2; fi\nexec /bin/sh \"$@\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    if (with_processes) {
      service = vok_proc::Processes::open_with(root.path() / "procs", vok_proc::shell::Shell(shell),
                                               VOK_MUST(vok_proc::install::Catalog::parse("[]")));
      service->set_stop_grace(500ms);
      app.builder =
          std::move(*app.builder).features({.processes = {.on = true, .given = *service}});
    }
    opened.emplace(VOK_MUST(
        App::open(std::move(app), Start{}, vok_turn::approval::ChannelApprover::channel().first)));
  }
  Interaction& ix() { return opened->interaction; }
  std::vector<std::string> run(std::string_view line) {
    return lines_of(ix().execute(line).report);
  }
  vok_proc::Info start(std::string command, std::string folder = "") {
    std::filesystem::create_directories(root.path() / "work" / folder);
    return VOK_MUST(
        service->start(root.path() / "work", vok_proc::Start{.command = std::move(command),
                                                             .folder = std::move(folder),
                                                             .open = std::nullopt,
                                                             .port = std::nullopt}));
  }
  vok_proc::Info ended(const vok_proc::Info& info) {
    return *service->wait_end(info.id, 20s, vok_os::sync::CancelToken::never());
  }
};

constexpr std::string_view kUsageLine = "error /processes: usage: /processes [stop <id> | <id>]";
constexpr std::string_view kNothing = "muted Nothing runs. Agents ask before they start a process.";

TEST(ProcessesCommand, WithoutProcessesOrWithNoneItSaysSo) {
  ProcessWindow none(false);
  for (const auto* line : {"/processes", "/processes stop p1", "/processes p1"})
    EXPECT_EQ(none.run(line),
              std::vector<std::string>{"muted This app does not let agents start processes."})
        << line;
  ProcessWindow w;
  struct Case {
    std::string_view line;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {"/processes", {std::string(kNothing)}},
      {"/processes   list  ", {std::string(kNothing)}},
      {"/processes list every thing", {std::string(kNothing)}},
      {"/processes stop p9", {"warning No process `p9`.", std::string(kNothing)}},
      {"/processes stop", {std::string(kUsageLine)}},
      {"/processes p9", {std::string(kUsageLine)}},
      // The verb ends at the first blank only: a tab or another white space leaves one word.
      {"/processes stop\tp9", {std::string(kUsageLine)}},
      {"/processes stop\u00a0p9", {std::string(kUsageLine)}},
  };
  for (const auto& c : cases) EXPECT_EQ(w.run(c.line), c.report) << c.line;
}

TEST(ProcessesCommand, TheListWordsEachStateAndOffersStopWhileItRuns) {
  ProcessWindow w;
  const auto exited = w.ended(w.start("sh -c 'exit 3'", "web"));
  const auto quiet = w.ended(w.start("printf '\\n\\n\\n'"));
  const auto running = w.start("sleep 30");
  const std::string work = (w.root.path() / "work").string();
  const auto rows = w.run("/processes");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], "row | " + running.id + " accent | sleep 30 normal | running normal | " +
                         work + " muted -> /processes stop " + running.id);
  EXPECT_EQ(rows[1], "row | " + quiet.id +
                         " accent | printf '\\n\\n\\n' normal | ended, exit 0 muted | " + work +
                         " muted -> (none)");
  EXPECT_EQ(rows[2], "row | " + exited.id +
                         " accent | sh -c 'exit 3' normal | ended, exit 3 muted | " + work +
                         "/web muted -> (none)");
  EXPECT_EQ(w.run("/processes " + quiet.id),
            (std::vector<std::string>{"heading " + quiet.id + " printf '\\n\\n\\n'",
                                      "normal (no output yet)"}));
  // /processes <id> with more words is no show.
  EXPECT_EQ(w.run("/processes " + quiet.id + " again"),
            std::vector<std::string>{std::string(kUsageLine)});

  const auto stopped = w.run("/processes stop " + running.id);
  ASSERT_EQ(stopped.size(), 4U);
  EXPECT_EQ(stopped[0], "success Stopped " + running.id + " `sleep 30`.");
  EXPECT_EQ(stopped[1], "row | " + running.id + " accent | sleep 30 normal | stopped muted | " +
                            work + " muted -> (none)");
  // Stopping an ended process answers it again, unsignalled.
  EXPECT_EQ(w.run("/processes stop " + exited.id)[0],
            "success Stopped " + exited.id + " `sh -c 'exit 3'`.");
}

TEST(ProcessesCommand, AShowGivesTheLast4000CharactersWholeAndScrubbed) {
  ProcessWindow w;
  // 5000 two-byte characters, then a credential on the last line.
  const auto info =
      w.ended(w.start("python3 -c \"import sys; sys.stdout.write('\\u00e9' * 5000 + '\\nkey " +
                      std::string(kShownToken) + "\\n')\""));
  ASSERT_EQ(info.state, vok_proc::State::exited);
  const auto shown = w.run("/processes " + info.id);
  ASSERT_EQ(shown.size(), 2U);
  const std::string text = shown[1].substr(std::string_view("normal ").size());
  EXPECT_TRUE(vok_core::text::valid_utf8(text));
  EXPECT_EQ(text.find(kShownToken.substr(8)), std::string::npos) << "no piece of the credential";
  const std::string tail = "\nkey [redacted]\n";
  ASSERT_TRUE(text.ends_with(tail)) << text.substr(text.size() - 40);
  EXPECT_EQ(vok_core::text::scalar_count(text), 4000U);
  EXPECT_EQ(text.substr(0, text.size() - tail.size()), [&] {
    std::string e;
    for (std::size_t i = 0; i < 4000 - tail.size(); ++i) e += "\u00e9";
    return e;
  }());
}

}  // namespace
}  // namespace vok_interact::interaction
