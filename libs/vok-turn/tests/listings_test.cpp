// Conversation and project summaries, the order of merged listings, and the sessions report.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_turn/inspect/listings.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {
namespace {

namespace json = vok_core::json;
using vok_core::time::DateTime;

const DateTime kNow{1'700'000'000, 0, 0};

SessionSummary summary(int i, std::string title = "", bool current = false) {
  return SessionSummary{.participants = std::nullopt,
                        .id = ::fmt::format("0123456{}-aaaa", i),
                        .short_id = ::fmt::format("0123456{}", i),
                        .title = std::move(title),
                        .project = "p",
                        .project_name = "demo",
                        .created_at = DateTime{kNow.unix_seconds - 90000, 0, 0},
                        .updated_at = DateTime{kNow.unix_seconds - 7200, 0, 0},
                        .turns = static_cast<std::uint32_t>(i),
                        .tokens = 10,
                        .current = current};
}

std::vector<std::vector<std::string>> rows_of(const report::Report& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : r.blocks)
    if (const auto* t = std::get_if<report::blocks::TableBlock>(&b.kind))
      for (const auto& row : t->table.rows) {
        std::vector<std::string> cells;
        for (const auto& c : row.cells) cells.push_back(c.text);
        cells.push_back(row.command.value_or("-"));
        out.push_back(cells);
      }
  return out;
}

TEST(SessionSummary, MadeFromAStoredRecord) {
  auto record = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId("abcdef12-3456-4789-8abc-def012345678"), vok_core::ProjectId("p1"), {},
      std::nullopt);
  record.title = "Trip planning";
  record.turn_count = 4;
  record.usage.prompt_tokens = 1000;
  record.usage.completion_tokens = 234;
  record.usage.cached_tokens = 900;
  const auto s = SessionSummary::of(record, "Travel", true);
  EXPECT_EQ(s.short_id, "abcdef12");
  EXPECT_EQ(s.tokens, 1234U);
  EXPECT_EQ(s.turns, 4U);
  const auto text = *json::to_text(s);
  EXPECT_TRUE(
      text.starts_with(R"({"id":"abcdef12-3456-4789-8abc-def012345678","short":"abcdef12",)"
                       R"("title":"Trip planning","project":"p1","project_name":"Travel",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"turns":4,"tokens":1234,"current":true})")) << text;

  vok_core::Project project = vok_core::Project::create("House", "the house");
  EXPECT_TRUE(
      json::to_text(ProjectSummary::of(project, false))
          ->ends_with(R"("name":"House","target":"the house","current":false,"workspace":null})"));
}

TEST(SessionsReport, NoSessions) {
  EXPECT_EQ(*json::to_text(sessions_report({}, kNow)),
            R"({"blocks":[{"type":"text","text":"No sessions yet.","tone":"muted"}]})");
}

TEST(SessionsReport, RowsOfTheFirstTwentyAndTheRestCounted) {
  std::vector<SessionSummary> list;
  list.push_back(summary(1, "", true));
  list.push_back(summary(0, "  a\n  title   with breaks  "));
  list.push_back(summary(2, std::string(51, 't')));
  for (int i = 3; i < 21; ++i) list.push_back(summary(i, "t"));
  const auto r = sessions_report(list, kNow);
  const auto rows = rows_of(r);
  ASSERT_EQ(rows.size(), 20U);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"\u203a", "01234561", "(empty)",
                                               "1 turn \u00b7 2h ago", "/resume 01234561"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{" ", "01234560", "a title with breaks",
                                               "0 turns \u00b7 2h ago", "/resume 01234560"}));
  std::string clipped(49, 't');
  clipped += "\u2026";
  EXPECT_EQ(rows[2][2], clipped);
  const auto* table = std::get_if<report::blocks::TableBlock>(&r.blocks[0].kind);
  EXPECT_EQ(table->table.rows[0].cells[2].tone, report::Tone::Muted);
  EXPECT_EQ(table->table.rows[1].cells[2].tone, report::Tone::Normal);
  EXPECT_EQ(table->table.rows[0].cells[0].tone, report::Tone::Accent);
  EXPECT_EQ(table->table.columns.size(), 4U);
  EXPECT_EQ(*json::to_text(r.blocks[1]), R"({"type":"text","text":"… 1 more","tone":"muted"})");
  EXPECT_EQ(
      *json::to_text(r.blocks[2]),
      R"({"type":"actions","actions":[{"label":"switch to a session","command":"/resume <id>"}]})");
  EXPECT_EQ(r.data->view, "sessions");
  EXPECT_EQ(r.data->value->size(), 21U);

  list.pop_back();
  EXPECT_EQ(sessions_report(list, kNow).blocks.size(), 2U);  // no line about more
}

TEST(SessionsReport, MergedListsAreOrderedByInstantKeepingTies) {
  std::vector<SessionSummary> merged = {summary(1), summary(2), summary(3)};
  merged[0].updated_at = DateTime{100, 0, 0};
  merged[1].updated_at = DateTime{200, 0, 3600};  // the offset is no part of the order
  merged[2].updated_at = DateTime{200, 0, 0};
  newest_first(merged);
  EXPECT_EQ(merged[0].short_id, "01234562");
  EXPECT_EQ(merged[1].short_id, "01234563");
  EXPECT_EQ(merged[2].short_id, "01234561");
}

}  // namespace
}  // namespace vok_turn::inspect
