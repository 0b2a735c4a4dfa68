// The work board's records: state words and the lenient parse, steps, boards with their goal
// test, and work items with the log lines of every change.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_change.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::board {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;

// An id is a two-character prefix followed by eight lowercase hex digits, so "w-00000001" passes
// and "b-1" does not. The digit scan starts at index 2 because the dash of the prefix is not a hex
// digit; a prefix of another length would not fit.
bool is_id(const std::string& id, std::string_view prefix) {
  return id.size() == 10 && id.starts_with(prefix) &&
         id.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

TEST(WorkStateWords, JsonAndParse) {
  EXPECT_EQ(compact(WorkState::Doing), R"("doing")");
  // A state may also come as an object with the word as its one key and null as its value. Any
  // payload there is refused, as the integer below shows.
  EXPECT_EQ(*from_json<WorkState>(R"({"doing":null})"), WorkState::Doing);
  EXPECT_EQ(value_error<WorkState>(R"({"doing":1})"), "invalid type: integer `1`, expected unit");
  // Reading JSON is exact about case, unlike parse_work_state below, which takes "Done" as well as
  // "done".
  EXPECT_EQ(value_error<WorkState>(R"("Done")"),
            "unknown variant `Done`, expected one of `todo`, `doing`, `done`");
  EXPECT_EQ(label(WorkState::Doing), "In progress");
  struct Case {
    std::string_view text;
    std::optional<WorkState> want;
  };
  // The parse trims the ends, ignores case and takes one space, dash or underscore between the
  // words. Separators are not collapsed, so "to  do" with two spaces gives nothing, and neither
  // does an added full stop. Blank text gives nullopt rather than a default state.
  const Case cases[] = {
      {"todo", WorkState::Todo},
      {" To Do ", WorkState::Todo},
      {"to-do", WorkState::Todo},
      {"TO_DO", WorkState::Todo},
      {"Doing", WorkState::Doing},
      {"progress", WorkState::Doing},
      {"In progress", WorkState::Doing},
      {"in_progress", WorkState::Doing},
      {"\tDONE\n", WorkState::Done},
      {"Done", WorkState::Done},
      {"to  do", std::nullopt},
      {"in--progress", std::nullopt},
      {"done.", std::nullopt},
      {"finished", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_work_state(c.text), c.want) << c.text;
}

TEST(WorkStepJson, FormsAndMessages) {
  const WorkStep s{5, " user ", "added it"};
  // The name in by keeps its spaces; a step is written exactly as it was built.
  EXPECT_EQ(compact(s), R"({"at_ms":5,"by":" user ","text":"added it"})");
  EXPECT_EQ(*from_json<WorkStep>(compact(s)), s);
  EXPECT_EQ(*from_json<WorkStep>(R"({"text":"added it","at_ms":5,"by":" user ","x":1})"), s);
  EXPECT_EQ(value_error<WorkStep>(R"({"at_ms":5,"text":"t"})"), "missing field `by`");
  // The array form has no optional places here: two values are refused with the count found and
  // the count expected.
  EXPECT_EQ(value_error<WorkStep>(R"([5,"u"])"),
            "invalid length 2, expected struct WorkStep with 3 elements");
  // Four values are refused too, but the check leaves the wording of that error open.
  EXPECT_NE(value_error<WorkStep>(R"([5,"u","t",1])"), "(read)");
  EXPECT_EQ(value_error<WorkStep>("1"), "invalid type: integer `1`, expected struct WorkStep");
}

TEST(BoardRecord, MakeClipsTheGoalAndDrawsAnId) {
  // Only the ends of the goal are trimmed. The two spaces inside survive, and is_goal has to cope
  // with them when it compares.
  const Board b = Board::make("p", "user", "  \n Ship  the release \t", std::nullopt);
  EXPECT_TRUE(is_id(b.id, "b-")) << b.id;
  EXPECT_EQ(b.goal, "Ship  the release");
  // The id and the time differ on every run, so they are spliced into the expected text. The
  // comparison also fixes the key order and that an absent chat is written as null.
  EXPECT_EQ(compact(b), R"({"id":")" + b.id +
                            R"(","project":"p","goal":"Ship  the release",)"
                            R"("by":"user","chat":null,"created_ms":)" +
                            std::to_string(b.created_ms) + "}");
  // The limit is 120 characters before the ellipsis: 120 pass unchanged, while 121 become the
  // first 120 plus "…", which makes 121 again.
  const std::string g120(120, 'g');
  EXPECT_EQ(Board::make("p", "u", g120, std::nullopt).goal, g120);
  EXPECT_EQ(Board::make("p", "u", g120 + "h", std::nullopt).goal, g120 + "…");
  // Each "é" takes two bytes in UTF-8, so this goal has 240 bytes but 120 characters. It stays
  // whole, which shows that the limit counts characters; a byte limit would cut it in half.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "é";
  EXPECT_EQ(Board::make("p", "u", wide, std::nullopt).goal, wide);
  EXPECT_NE(Board::make("p", "u", "g", std::nullopt).id, b.id);
}

TEST(BoardRecord, IsGoal) {
  const Board b = Board::make("p", "user", "Ship the Release", "chat-1");
  EXPECT_TRUE(b.is_goal("ship the release"));
  // A run of spaces, tabs and newlines counts as one space and the ends are dropped, so this
  // equals "ship the release". Punctuation still counts, as the next two checks show.
  EXPECT_TRUE(b.is_goal("  SHIP\tthe \n release "));
  EXPECT_FALSE(b.is_goal("ship-the release"));
  EXPECT_FALSE(b.is_goal("ship the release."));
  // Lowercasing letter by letter would turn the last capital into the ordinary small sigma, not
  // the word-final form in the argument, and the two would not match.
  EXPECT_TRUE(Board::make("p", "u", "ΟΔΟΣ", std::nullopt).is_goal("οδος"));  // final sigma
  // An empty goal and blank text both reduce to nothing and so match; blank text never matches a
  // goal that has words.
  EXPECT_TRUE(Board::make("p", "u", "", std::nullopt).is_goal("  "));
  EXPECT_FALSE(b.is_goal(" "));
}

TEST(BoardRecord, Reading) {
  // The closing brace is left off so that each check can append its own members before closing the
  // object.
  const std::string base = R"({"id":"b-1","project":"p","goal":"g","created_ms":3)";
  const Board b = *from_json<Board>(base + "}");
  EXPECT_TRUE(b.by.empty());
  EXPECT_FALSE(b.chat);
  // A null chat equals a missing one, and the unknown key updated_ms is skipped, so the result
  // equals the board read from the bare text.
  EXPECT_EQ(*from_json<Board>(base + R"(,"chat":null,"updated_ms":4})"), b);
  EXPECT_EQ(value_error<Board>(R"({"id":"b-1","project":"p","goal":"g"})"),
            "missing field `created_ms`");
  EXPECT_EQ(value_error<Board>(R"({"id":"b-1","project":"p","goal":"g","created_ms":-1})"),
            "invalid value: integer `-1`, expected u64");
  // Keys are case-sensitive: "Goal" is skipped as an unknown key, which leaves goal missing.
  EXPECT_EQ(value_error<Board>(R"({"id":"b-1","project":"p","Goal":"g","created_ms":1})"),
            "missing field `goal`");
  // The array order is id, project, goal, by, chat, created_ms. All six must be there, even by and
  // chat, which the object form may leave out.
  EXPECT_EQ(*from_json<Board>(R"(["b-1","p","g","u",null,3])"),
            (Board{"b-1", "p", "g", "u", {}, 3}));
  EXPECT_EQ(value_error<Board>(R"(["b-1","p","g","u",null])"),
            "invalid length 5, expected struct Board with 6 elements");
  EXPECT_NE(value_error<Board>(R"(["b-1","p","g","u",null,3,4])"), "(read)");
  EXPECT_EQ(text_error<Board>(base + R"(,"id":"x"})"), "duplicate field `id`");
}

TEST(WorkItemRecord, ANewItem) {
  // Trimming comes before clipping: the spaces go first, then the 250 letters are cut to 200 and
  // the ellipsis is added.
  const WorkItem item = WorkItem::make("p", "b-1", "writer", "  " + std::string(250, 't') + " ");
  EXPECT_TRUE(is_id(item.id, "w-")) << item.id;
  EXPECT_EQ(item.title, std::string(200, 't') + "…");
  EXPECT_EQ(item.state, WorkState::Todo);
  ASSERT_EQ(item.log.size(), 1u);
  EXPECT_EQ(item.log[0].text, "added it");
  EXPECT_EQ(item.log[0].by, "writer");
  EXPECT_FALSE(item.done_ms);
  EXPECT_EQ(item.rank, 0);
  // The comparisons allow equality because the three times can fall within the same millisecond.
  EXPECT_LE(item.created_ms, item.log[0].at_ms);
  EXPECT_LE(item.log[0].at_ms, item.updated_ms);
  EXPECT_EQ(WorkItem::make("p", "b", "u", std::string(200, 'x')).title, std::string(200, 'x'));
}

TEST(WorkItemRecord, TheLogKeepsThirtyClippedSteps) {
  WorkItem item = WorkItem::make("p", "b", "u", "t");
  // The new item already holds its "added it" line, so thirty more make 31. The oldest is dropped,
  // which puts "step 0" at the front.
  for (int i = 0; i < 30; ++i) item.step(" agent ", "step " + std::to_string(i));
  ASSERT_EQ(item.log.size(), 30u);
  EXPECT_EQ(item.log.front().text, "step 0");
  EXPECT_EQ(item.log.back().text, "step 29");
  EXPECT_EQ(item.log.back().by, " agent ");
  // One more step pushes out "step 0". Its text is cut at 300 characters, while the name of who
  // did it is stored untrimmed.
  item.step("u", std::string(400, 's'));
  EXPECT_EQ(item.log.back().text, std::string(300, 's') + "…");
  EXPECT_EQ(item.log.front().text, "step 1");
}

TEST(WorkItemRecord, StatesOwnersAndBlockers) {
  WorkItem item = WorkItem::make("p", "b", "user", "t");
  // This copy, like the later ones, is compared whole, so a call that changes nothing must also
  // add no log line.
  const WorkItem before = item;
  item.set_state("user", WorkState::Todo);
  EXPECT_EQ(item, before);  // nothing changes, not even updated_ms

  item.set_blocked("user", "waiting for the key");
  EXPECT_EQ(item.log.back().text, "blocked: waiting for the key");
  const WorkItem blocked = item;
  // The reason is trimmed before it is compared with the stored one, so the same words with extra
  // spaces change nothing.
  item.set_blocked("user", "  waiting for the key ");
  EXPECT_EQ(item, blocked);
  // Moving to Done also clears the blocker and sets done_ms, yet adds a single log line; there is
  // no separate "unblocked" step.
  item.set_state("user", WorkState::Done);
  EXPECT_FALSE(item.blocked);
  EXPECT_TRUE(item.done_ms);
  EXPECT_EQ(item.log.size(), blocked.log.size() + 1);
  EXPECT_EQ(item.log.back().text, "moved it to Done");
  // Leaving Done clears done_ms again, but the blocker removed on the way in does not come back.
  item.set_state("user", WorkState::Doing);
  EXPECT_EQ(item.log.back().text, "moved it to In progress");
  EXPECT_FALSE(item.done_ms);
  EXPECT_FALSE(item.blocked);

  // Taking an item is tested before the special wording for "user": when the actor and the new
  // owner are equal the log says "took it", and only another actor's gift to "user" reads "gave it
  // to the person".
  item.set_owner("user", "user");
  EXPECT_EQ(item.log.back().text, "took it");
  item.set_owner("user", "writer");
  EXPECT_EQ(item.log.back().text, "gave it to writer");
  item.set_owner("writer", "user");
  EXPECT_EQ(item.log.back().text, "gave it to the person");
  const WorkItem owned = item;
  item.set_owner("writer", "user");
  EXPECT_EQ(item, owned);
  item.set_owner("writer", std::nullopt);
  EXPECT_EQ(item.log.back().text, "left it unassigned");
  const WorkItem unowned = item;
  item.set_owner("writer", std::nullopt);
  EXPECT_EQ(item, unowned);

  item.set_blocked("u", "x");
  // A blank reason means unblock. On an item with no blocker it does nothing, as the second blank
  // call shows.
  item.set_blocked("u", "   ");
  EXPECT_EQ(item.log.back().text, "unblocked");
  const WorkItem clear = item;
  item.set_blocked("u", " ");
  EXPECT_EQ(item, clear);
  // The field and the log line are clipped separately. The field keeps 300 letters of the reason;
  // the line is cut at 300 characters including "blocked: ", which takes 9 and leaves 291.
  item.set_blocked("u", std::string(400, 'b'));
  EXPECT_EQ(*item.blocked, std::string(300, 'b') + "…");
  EXPECT_EQ(item.log.back().text, "blocked: " + std::string(291, 'b') + "…");
}

// What a caller asks of an item, as the page sends it: keys in any order, a null as absent,
// the seven values by position; anything else refused with the reader's words.
TEST(WorkChangeJson, ReadsTheObjectAndTheArrayForm) {
  WorkChange want;
  want.title = "t";
  want.state = WorkState::Done;
  want.board = "b-1";
  EXPECT_EQ(
      *from_json<WorkChange>(R"({"board":"b-1","x":1,"state":"done","note":null,"title":"t"})"),
      want);
  // By position, title comes first, state third and board seventh, and a null leaves its member
  // unset.
  EXPECT_EQ(*from_json<WorkChange>(R"(["t",null,"done",null,null,null,"b-1"])"), want);
  WorkChange titled;
  titled.title = "t";
  // The array may stop early and the rest reads as absent, unlike the Board and WorkStep arrays.
  // Only more than seven values are refused.
  EXPECT_EQ(*from_json<WorkChange>(R"(["t"])"), titled);
  EXPECT_EQ(*from_json<WorkChange>("{}"), WorkChange{});
  struct Case {
    std::string_view text;
    std::string error;
  };
  // A key given twice is seen in the text; a page's request is read from its parsed value.
  EXPECT_EQ(text_error<WorkChange>(R"({"note":"a","note":"b"})"), "duplicate field `note`");
  const Case refused[] = {
      {R"({"owner":7})", "invalid type: integer `7`, expected a string"},
      {R"({"state":"later"})", "unknown variant `later`, expected one of `todo`, `doing`, `done`"},
      {R"(["t",null,null,null,null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct WorkChange"},
      {R"("t")", "invalid type: string \"t\", expected struct WorkChange"},
  };
  for (const Case& c : refused) EXPECT_EQ(value_error<WorkChange>(c.text), c.error) << c.text;
}

TEST(WorkItemRecord, JsonForms) {
  // make fills in a random id and the current time, so these are overwritten with fixed values
  // before the item is compared with literal text.
  WorkItem item = WorkItem::make("p", "b-1", "user", "t");
  item.log = {WorkStep{1, "user", "added it"}};
  item.created_ms = 1;
  item.updated_ms = 2;
  item.id = "w-00000001";
  EXPECT_EQ(compact(item),
            R"({"id":"w-00000001","project":"p","board":"b-1","title":"t","note":"",)"
            R"("state":"todo","owner":null,"blocked":null,"tasks":[],"rank":0.0,)"
            R"("log":[{"at_ms":1,"by":"user","text":"added it"}],"by":"user","created_ms":1,)"
            R"("updated_ms":2,"done_ms":null})");
  // Without conversation and run and with nobody archiving it, an item has its 15 keys.
  EXPECT_EQ(vok_core::json::to_value(item)->size(), 15u);
  EXPECT_EQ(*from_json<WorkItem>(compact(item)), item);
  // An item stored with those members written as null and [] reads the same.
  EXPECT_EQ(*from_json<WorkItem>(
                R"({"id":"w-00000001","project":"p","board":"b-1","title":"t","note":"",)"
                R"("state":"todo","owner":null,"blocked":null,"tasks":[],"conversation":null,)"
                R"("archived_by":[],"run":null,"rank":0.0,)"
                R"("log":[{"at_ms":1,"by":"user","text":"added it"}],"by":"user",)"
                R"("created_ms":1,"updated_ms":2,"done_ms":null})"),
            item);
  // The first three assignments each add a key to the 15. rank and done_ms are written even when
  // zero or null, so setting them adds none.
  item.conversation = "c";
  item.archived_by = {"me"};
  item.run = "r";
  item.rank = 1.5;
  item.done_ms = 3;
  EXPECT_EQ(vok_core::json::to_value(item)->size(), 18u);
  EXPECT_EQ(*from_json<WorkItem>(compact(item)), item);

  // Only id, project, title and created_ms are needed in the object form; the unknown key x is
  // skipped.
  const WorkItem min =
      *from_json<WorkItem>(R"({"id":"w-1","project":"p","title":"t","created_ms":4,"x":[]})");
  EXPECT_TRUE(min.board.empty() && min.note.empty() && min.by.empty() && min.log.empty());
  // Left out, they read as none.
  EXPECT_TRUE(!min.conversation && min.archived_by.empty() && !min.run);
  // A missing updated_ms reads as 0 and is not filled from created_ms.
  EXPECT_EQ(min.updated_ms, 0u);
  EXPECT_EQ(value_error<WorkItem>(R"({"id":"w-1","project":"p","title":"t"})"),
            "missing field `created_ms`");
  // note may be left out but not given as null, whereas owner and blocked accept null.
  EXPECT_EQ(value_error<WorkItem>(R"({"id":"w-1","project":"p","title":"t","created_ms":4,)"
                                  R"("note":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(text_error<WorkItem>(R"({"id":"w-1","id":"w-2"})"), "duplicate field `id`");
  // These are the first 16 of 18 positions, ending with created_ms and left without the closing
  // bracket. The last two, updated_ms and done_ms, may be missing; with 15 values created_ms
  // itself is gone and the read fails.
  const std::string v16 = R"(["w-1","p","b","t","","todo",null,null,[],null,[],null,0.0,[],"u",4)";
  const WorkItem a16 = *from_json<WorkItem>(v16 + "]");
  EXPECT_EQ(a16.updated_ms, 0u);
  EXPECT_FALSE(a16.done_ms);
  EXPECT_EQ(value_error<WorkItem>(
                R"(["w-1","p","b","t","","todo",null,null,[],null,[],null,0.0,[],"u"])"),
            "invalid length 15, expected struct WorkItem with 18 elements");
  EXPECT_EQ(value_error<WorkItem>(v16 + ",5,null,1]"),
            "invalid length 19, expected fewer elements in array");
  EXPECT_EQ(value_error<WorkItem>("\"w\""),
            R"(invalid type: string "w", expected struct WorkItem)");
}

}  // namespace
}  // namespace vok_orchestrate::board

namespace vok_orchestrate::board {
namespace {

TEST(BoardStore, ANewBoardOrItemNeverReplacesAStoredOne) {
  vok_test::TempDir dir;
  // The store is declared after the directory and so is destroyed before it.
  const vok_store::Store store = vok_test::open_store(dir.path());
  const Board first = Board::make("p", "user", "first goal", std::nullopt);
  Board clash = Board::make("p", "user", "second goal", "chat-1");
  clash.id = first.id;  // the same 32 random bits
  const auto stored = store.records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Result<Board> {
        VOK_TRY(insert_board(tx, first));
        // On a taken id the insert neither fails nor overwrites: it stores the board under a new
        // id and returns it. Callers must go on with the returned board, since the one they passed
        // may carry the id of another.
        return insert_board(tx, clash);
      });
  // This has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_NE(stored->id, first.id);
  EXPECT_TRUE(is_id(stored->id, "b-"));
  // The record under the first id must still equal the first board in full, which shows that the
  // clash left it untouched.
  const auto kept = *store.records().get(kBoardKind, first.id);
  EXPECT_EQ(*vok_core::json::from_value<Board>(*kept), first);
  const auto second = *store.records().get(kBoardKind, stored->id);
  EXPECT_EQ(vok_core::json::from_value<Board>(*second)->goal, "second goal");

  WorkItem item = WorkItem::make("p", first.id, "user", "do it");
  WorkItem twin = WorkItem::make("p", first.id, "user", "do that");
  // Items follow the same rule as boards: the twin gets another id within the same transaction.
  twin.id = item.id;
  const auto items = store.records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Result<WorkItem> {
        VOK_TRY(insert_item(tx, item));
        return insert_item(tx, twin);
      });
  ASSERT_TRUE(items);
  EXPECT_NE(items->id, item.id);
  // The row is read straight from the database file, past the record reader, so the stored text
  // must match the item's compact JSON byte for byte.
  EXPECT_EQ(
      vok_test::query(dir / "meta.db", "SELECT json FROM records WHERE kind='orch_work' AND id='" +
                                           item.id + "'")[0],
      testing::compact(item));
}

}  // namespace
}  // namespace vok_orchestrate::board
