// The report document: how its builders group blocks and the exact JSON it is written as.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::report {
namespace {

namespace json = vok_core::json;

std::string text_of(const Report& r) {
  return *json::to_text(r);
}

// A record whose JSON form cannot be written (its text is not UTF-8).
struct Unwritable {
  std::string text = "\xff";
};
json::Status json_write(json::Writer& w, const Unwritable& v) {
  return w.string(v.text);
}

TEST(Report, EmptyAndTitledReports) {
  EXPECT_EQ(text_of(Report()), R"({"blocks":[]})");
  EXPECT_EQ(text_of(Report("Usage")), R"({"title":"Usage","blocks":[]})");
}

TEST(Report, FieldsAndActionsJoinOnlyTheirOwnLastBlock) {
  Report r = Report().field("a", "1").field_toned("b", "2", Tone::Muted);
  EXPECT_EQ(r.blocks.size(), 1U);
  r = std::move(r).say(Tone::Normal, "x").field("c", "3");
  EXPECT_EQ(r.blocks.size(), 3U);
  r = std::move(r).action("go", "/go").action("stay", "/stay").action("quit", "/quit");
  EXPECT_EQ(r.blocks.size(), 4U);
  r.block(Block{blocks::Actions{}}).action("more", "/more");
  EXPECT_EQ(r.blocks.size(), 5U);
  EXPECT_EQ(text_of(r),
            R"({"blocks":[{"type":"fields","fields":[{"label":"a","value":"1"},)"
            R"({"label":"b","value":"2","tone":"muted"}]},{"type":"text","text":"x"},)"
            R"({"type":"fields","fields":[{"label":"c","value":"3"}]},)"
            R"({"type":"actions","actions":[{"label":"go","command":"/go"},)"
            R"({"label":"stay","command":"/stay"},{"label":"quit","command":"/quit"}]},)"
            R"({"type":"actions","actions":[{"label":"more","command":"/more"}]}]})");
}

TEST(Report, EveryBlockKindWithItsKeys) {
  Table t = Table::plain(2).align_right(1).align_right(5);
  t = std::move(t).row("Instructions", Cell("1.2k", Tone::Muted));
  t.push(Row{.cells = {"x"}, .tone = Tone::Muted, .command = "/resume 01234567"});
  const Report r = Report("T")
                       .heading("H")
                       .text("plain")
                       .warning("careful")
                       .say(Tone::Normal, "same as text")
                       .table(std::move(t))
                       .code("a\nb")
                       .meter("of the budget", 0, 0)
                       .table(Table::with_header({"Name", ""}).row("n", "v"));
  EXPECT_EQ(text_of(r),
            R"({"title":"T","blocks":[{"type":"heading","text":"H"},)"
            R"({"type":"text","text":"plain"},{"type":"text","text":"careful","tone":"warning"},)"
            R"({"type":"text","text":"same as text"},)"
            R"({"type":"table","columns":[{"title":"","align":"left"},)"
            R"({"title":"","align":"right"}],"rows":[{"cells":[{"text":"Instructions"},)"
            R"({"text":"1.2k","tone":"muted"}]},{"cells":[{"text":"x"}],"tone":"muted",)"
            R"("command":"/resume 01234567"}]},{"type":"code","text":"a\nb"},)"
            R"({"type":"meter","label":"of the budget","used":0,"total":0},)"
            R"({"type":"table","columns":[{"title":"Name","align":"left"},)"
            R"({"title":"","align":"left"}],"rows":[{"cells":[{"text":"n"},{"text":"v"}]}]}]})");
}

TEST(Report, DataIsReplacedAndAnUnwritableRecordIsNull) {
  Report r = Report().with_data("first", 1).with_data("second", std::string("two"));
  EXPECT_EQ(text_of(r), R"({"blocks":[],"data":{"view":"second","value":"two"}})");
  r.with_data("broken", Unwritable{});
  EXPECT_EQ(text_of(r), R"({"blocks":[],"data":{"view":"broken","value":null}})");
}

TEST(Report, TonesAreReadByNameOrAsAUnitObject) {
  EXPECT_EQ(*json::from_text<Tone>(R"("muted")"), Tone::Muted);
  EXPECT_EQ(*json::from_text<Tone>(R"({"error":null})"), Tone::Error);
  EXPECT_EQ(json::from_text<Tone>(R"("Muted")").error().message(),
            "unknown variant `Muted`, expected one of `normal`, `muted`, `accent`, `success`, "
            "`warning`, `error`");
  EXPECT_FALSE(json::from_text<Tone>(R"({})"));
  EXPECT_FALSE(json::from_text<Tone>(R"({"muted":null,"error":null})"));
  EXPECT_EQ(json::from_text<Tone>("1").error().message(),
            "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace vok_turn::report
