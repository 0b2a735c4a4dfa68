// The board tool a chat's agent uses: its three actions with their descriptors, inputs,
// results and refusals; board.add keeping the board and the items before a refused item; the
// listing's limits; and the text the model reads of each result.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/tools/board_tools.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_runtime/workspace/store_blobs.hpp"

namespace vok_orchestrate::tools {
namespace {

using testing::GeneralFixture;
using vok_core::json::Value;

Value board_json(std::string_view text) {
  return Value::parse(text);
}

// The members are built in the order they are declared, and both the tool set and the blobs take
// their arguments from `f`. It has to stay first, or they would read a core and a store that do
// not exist yet.
struct BoardToolsFixture {
  GeneralFixture f;
  BoardToolSet set = board_tools(f.c.core);
  vok_runtime::workspace::StoreBlobs blobs{f.c.folder.store};

  // Runs one action in a fresh context. The default work key puts the call in chat `c-1`: the
  // tests that look at a board's chat depend on that value, while the work number after the slash
  // plays no part in it.
  vok_tools::Result<vok_tools::ActionOutput> call(
      std::string_view action, Value input, std::optional<std::string> work = "session:c-1/0") {
    vok_tools::RunCtx ctx(blobs);
    ctx.work = std::move(work);
    return set.tool->run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
  }
  // For calls that must succeed. EXPECT does not end the test, so after a failure the caller goes
  // on with a null Value and its own checks may fail as well.
  Value ok(std::string_view action, Value input) {
    auto out = call(action, std::move(input));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out->output : Value();
  }
  // For calls that must fail. A call that succeeds is recorded as a failure and gives an empty
  // text, which matches none of the expected messages, so the caller's comparison fails too.
  std::string refused(std::string_view action, Value input) {
    auto out = call(action, std::move(input));
    EXPECT_FALSE(out) << action;
    return out ? "" : out.error().message();
  }
};

TEST(BoardTools, OffersThreeObservingActionsAndTheListNamesTheBoardsOfTheMoment) {
  BoardToolsFixture t;
  EXPECT_EQ(t.set.tool->name(), "board");
  auto actions = t.set.tool->actions();
  // The lines below index three entries, so a shorter list has to end the test here.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].name, "board.list");
  EXPECT_EQ(actions[1].name, "board.add");
  EXPECT_EQ(actions[2].name, "board.update");
  for (const auto& a : actions) EXPECT_EQ(a.risk, vok_core::RiskTier::Observe) << a.name;
  // The listing's answer changes with calls of the other two actions, even when its own input is
  // the same; its reuse mark differs from that of `board.add` accordingly.
  EXPECT_EQ(actions[0].reuse, vok_core::Reuse::Volatile);
  EXPECT_EQ(actions[1].reuse, vok_core::Reuse::Auto);
  EXPECT_TRUE(actions[0].summary.ends_with("There are no boards yet."));
  EXPECT_EQ((*actions[1].input_schema)["required"], (Value::array({"board", "items"})));
  EXPECT_EQ((*actions[2].input_schema)["properties"]["state"]["enum"],
            (Value::array({"todo", "doing", "done"})));

  // Kept while the boards stay the same, made again once they change.
  const vok_tools::ActionList kept = t.set.tool->action_list();
  EXPECT_EQ(t.set.tool->action_list(), kept);
  // The JSON escapes become plain quotes in the goal. The summary puts that goal between its own
  // quotes without escaping it, so the text checked below contains `"Ship "it""`.
  t.ok("board.add", board_json(R"({"board": "Ship \"it\"", "items": [{"title": "Write"}]})"));
  EXPECT_NE(t.set.tool->action_list(), kept);
  // The list fetched at the start describes the time before the add, so it is fetched again.
  actions = t.set.tool->actions();
  EXPECT_TRUE(
      actions[0].summary.ends_with("Boards: \"Ship \"it\"\" (1 to do, 0 in progress, 0 done)."))
      << actions[0].summary;
  // An action the tool does not have is refused without the `invalid input for` prefix that
  // refused inputs carry.
  EXPECT_EQ(t.refused("board.remove", Value::object()), "unknown action: board.remove");
}

TEST(BoardTools, AddingFindsOrMakesTheBoardAndAFailedItemKeepsWhatCameBefore) {
  BoardToolsFixture t;
  // An owner has to be the name of an existing agent, so `writer` must be there before an item
  // names it. The `ghost` case further down shows the refusal.
  t.f.c.spawn("writer");
  const std::string long_note(400, 'n');
  // The spaces around the board's goal and the first title are there to be trimmed. The blank note
  // and the empty owner of the second item must count as not given.
  Value input = board_json(R"({"board": "  Ship it ", "items": [
      {"title": " Write the notes ", "owner": "writer"},
      {"title": "Review", "note": "  ", "owner": ""}]})");
  // The raw literal cannot hold a computed text, so the long note is put in after parsing.
  input["items"][0]["note"] = long_note;
  const Value added = t.ok("board.add", input);
  const std::string board_id = added["board"].get<std::string>();
  EXPECT_EQ(added["goal"], "Ship it");
  ASSERT_EQ(added["added"].size(), 2u);
  const Value& first = added["added"][0];
  EXPECT_EQ(first["title"], "Write the notes");
  EXPECT_EQ(first["state"], "todo");
  EXPECT_EQ(first["owner"], "writer");
  // The note of 400 characters keeps its first 300, and the ellipsis comes on top of them.
  EXPECT_EQ(first["note"], std::string(300, 'n') + "…");
  // Comparing whole dumps also catches a key that should not be there, which looking up single
  // keys would miss. The item's id is made by the call, so the expected value borrows it from the
  // result.
  EXPECT_EQ(added["added"][1].dump(),
            Value({{"item", added["added"][1]["item"]}, {"title", "Review"}, {"state", "todo"}})
                .dump());  // no owner, blocker or note keys

  // The same goal, or the board's id, is the same board.
  EXPECT_EQ(
      t.ok("board.add", board_json(R"({"board": "Ship it", "items": [{"title": "A"}]})"))["board"],
      board_id);
  // The board's id is known only once the board is made, so it cannot stand in the literal.
  Value by_id = board_json(R"({"items": [{"title": "B"}]})");
  by_id["board"] = board_id;
  EXPECT_EQ(t.ok("board.add", by_id)["board"], board_id);
  const std::size_t items_before = board::board_items(*t.f.c.core).size();
  // Two items from the first call and one from each of the next two calls make 4. The refused
  // calls below are measured against this number, and the last message in the table quotes it as
  // `4 to do`.
  ASSERT_EQ(items_before, 4u);

  struct Case {
    std::string input;
    std::string error;
  };
  const std::string prefix = "invalid input for `board.add`: ";
  // Three shapes of missing items come first: no key, an empty array, and a single object, which
  // is not taken as a list of one here. Then come three boards that name nothing: no key, a
  // number, and a blank text. The last board has the form of an id, so it is looked up and refused
  // when unknown instead of becoming the goal of a new board.
  const std::vector<Case> cases = {
      {R"({"board": "New goal"})", "name at least one item"},
      {R"({"board": "New goal", "items": []})", "name at least one item"},
      {R"({"board": "New goal", "items": {"title": "x"}})", "name at least one item"},
      {R"({"items": [{"title": "x"}]})",
       "name the goal this work is for in `board`: an existing board's goal or id, or a new goal"},
      {R"({"board": 7, "items": [{"title": "x"}]})",
       "name the goal this work is for in `board`: an existing board's goal or id, or a new goal"},
      {R"({"board": " ", "items": [{"title": "x"}]})",
       "name the goal this work is for in `board`: an existing board's goal or id, or a new goal"},
      {R"({"board": "b-0000ABCD", "items": [{"title": "x"}]})",
       "no board `b-0000ABCD`; Boards: \"Ship it\" (4 to do, 0 in progress, 0 done)."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.refused("board.add", board_json(c.input)), prefix + c.error) << c.input;
  // `New goal` is a usable goal, yet no board of that name was made: an input without items is
  // refused before anything is written.
  EXPECT_EQ(board::boards(*t.f.c.core).size(), 1u);
  EXPECT_EQ(board::board_items(*t.f.c.core).size(), items_before);

  // A refused item ends the call: the board it made and the items before it stay, the items
  // after it are not added.
  const std::vector<Case> later = {
      {R"({"board": "Goal one", "items": [{"title": "fine"}, {"title": "x", "owner": "ghost"},
          {"title": "after"}]})",
       "no agent named `ghost`"},
      {R"({"board": "Goal two", "items": [{"title": "fine"}, {"note": "no title"}]})",
       "an item needs a title"},
      {R"({"board": "Goal three", "items": [{"title": "fine"}, "just text"]})",
       "an item needs a title"},
  };
  // Each case uses a goal of its own, so the items found for it can come only from its own call.
  for (const Case& c : later) {
    SCOPED_TRACE(c.input);
    const Value input = board_json(c.input);
    EXPECT_EQ(t.refused("board.add", input), prefix + c.error);
    const auto boards = board::boards(*t.f.c.core);
    const auto made = std::find_if(boards.begin(), boards.end(), [&](const board::Board& b) {
      return b.goal == input["board"].get<std::string>();
    });
    // The board has to exist although its call was refused. `made` is dereferenced below, so a
    // missing board must end the test.
    ASSERT_NE(made, boards.end());
    std::vector<std::string> titles;
    for (const board::WorkItem& w : board::board_items(*t.f.c.core))
      if (w.board == made->id) titles.push_back(w.title);
    // In the first case `after` is a valid item, and its absence shows that the call stops at the
    // refused item and does not merely skip it.
    EXPECT_EQ(titles, std::vector<std::string>{"fine"});
  }

  // No count of items is refused.
  Value many = Value::array();
  for (int i = 0; i < 51; ++i) many.push_back({{"title", "item " + std::to_string(i)}});
  // All 51 items come back in the result. The limits on how many items are shown belong to
  // `board.list`, not to adding.
  EXPECT_EQ(t.ok("board.add", {{"board", "Big"}, {"items", many}})["added"].size(), 51u);
}

TEST(BoardTools, AChatMakesItsBoardAndTheItemLogsNameTheChat) {
  BoardToolsFixture t;
  const Value added =
      t.ok("board.add", board_json(R"({"board": "Ship it", "items": [{"title": "Write"}]})"));
  const auto b = board::boards(*t.f.c.core);
  ASSERT_EQ(b.size(), 1u);
  // The fixture's work key is `session:c-1/0`; the board keeps the part between the colon and the
  // slash.
  EXPECT_EQ(b[0].chat, "c-1");
  const auto item = board::work_item(*t.f.c.core, added["added"][0]["item"].get<std::string>());
  ASSERT_TRUE(item);
  // The author is the fixed word `chat`, for the item and the board alike, and not the id of the
  // chat. Which chat it was is read from the board.
  EXPECT_EQ(item->by, "chat");
  EXPECT_EQ(b[0].by, "chat");
}

TEST(BoardTools, UpdatingChangesOnlyWhatIsNamed) {
  BoardToolsFixture t;
  t.f.c.spawn("writer");
  const Value added =
      t.ok("board.add",
           board_json(R"({"board": "Ship it", "items": [{"title": "Write", "owner": "writer"}]})"));
  const std::string id = added["added"][0]["item"].get<std::string>();
  const std::string prefix = "invalid input for `board.update`: ";
  // A state outside the three names is refused with the names listed, so the model can correct its
  // call.
  EXPECT_EQ(t.refused("board.update", {{"item", id}, {"state", "finished"}}),
            prefix + "state is todo, doing or done");
  EXPECT_EQ(t.refused("board.update", {{"item", "w-00000000"}, {"note", "x"}}),
            prefix + "no board item `w-00000000`");

  // The state is trimmed before it is compared, so ` doing ` is accepted. The title here is blank,
  // which is not a new title.
  Value updated = t.ok("board.update", {{"item", id},
                                        {"state", " doing "},
                                        {"title", " "},
                                        {"blocked", "the key"},
                                        {"note", "halfway"}})["updated"];
  EXPECT_EQ(updated["state"], "doing");
  // A blank title leaves the old one in place, unlike a blank owner, blocker or note, which clears
  // the field. An item is therefore never left without a title by this call.
  EXPECT_EQ(updated["title"], "Write");
  EXPECT_EQ(updated["owner"], "writer");
  EXPECT_EQ(updated["blocked"], "the key");
  EXPECT_EQ(updated["note"], "halfway");
  // Empty texts clear; absent keys and an empty state leave things alone.
  updated =
      t.ok("board.update",
           {{"item", id}, {"state", ""}, {"owner", ""}, {"blocked", " "}, {"note", ""}})["updated"];
  // The cleared owner, blocker and note vanish from the result as keys and do not stay behind as
  // empty texts. The empty state kept `doing`.
  EXPECT_EQ(updated.dump(), Value({{"item", id}, {"title", "Write"}, {"state", "doing"}}).dump());
}

TEST(BoardTools, TheListShowsSixBoardsFortyOpenItemsAndFiveDoneOfEach) {
  BoardToolsFixture t;
  // Seven boards of 8 open and 7 done items each.
  for (int b = 0; b < 7; ++b) {
    const auto made =
        board::add_board(*t.f.c.core, "user", "goal " + std::to_string(b), std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    for (int i = 0; i < 15; ++i) {
      board::WorkChange change;
      change.board = made->id;
      // Items 0 to 7 stay open and items 8 to 14 are done, which gives 8 open and 7 done. With `i
      // % 8` the done ones are titled `done 0` to `done 6`.
      if (i >= 8) change.state = board::WorkState::Done;
      ASSERT_TRUE(board::add_work(*t.f.c.core, "user",
                                  (i < 8 ? "open " : "done ") + std::to_string(i % 8), change));
    }
  }
  const auto boards = board::boards(*t.f.c.core);
  const Value list = t.ok("board.list", Value::object());
  ASSERT_EQ(list["boards"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const Value& view = list["boards"][i];
    EXPECT_EQ(view["board"], boards[i].id) << i;  // the latest first
    EXPECT_EQ(view["goal"], boards[i].goal) << i;
    // One budget of 40 open items over all boards, in that order.
    EXPECT_EQ(view["items"].size(), i < 5 ? 8u : 0u) << i;
    // Five boards of 8 open items use up the 40. The sixth board therefore shows none and reports
    // all 8 as more.
    EXPECT_EQ(view["more_open"], i < 5 ? 0 : 8) << i;
    EXPECT_EQ(view["done"].size(), 5u) << i;
    // The limit of five done items applies to each board separately, so 7 - 5 = 2 are left over
    // everywhere, even on the sixth board, whose open items no longer fit.
    EXPECT_EQ(view["more_done"], 2) << i;
    for (const Value& w : view["items"]) EXPECT_NE(w["state"], "done");
    for (const Value& w : view["done"]) EXPECT_EQ(w["state"], "done");
  }
  // The summary is made from all seven boards and their items, not from the six that are listed.
  EXPECT_EQ(list["summary"], board::summary(boards, board::board_items(*t.f.c.core)));
}

TEST(BoardTools, TheChatOfARunIsTheConversationOfItsWorkKey) {
  // The chat's id ends at the slash or, without one, at the end of the key. An empty id, a key of
  // another kind and a missing key all give no chat.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"session:c-1/3", "c-1"},   {"session:c-2", "c-2"},     {"session:/3", std::nullopt},
      {"session:", std::nullopt}, {"task:t-1", std::nullopt}, {std::nullopt, std::nullopt},
  };
  // There is no store behind these blobs: the answer has to come from the work key alone.
  const vok_runtime::workspace::StoreBlobs blobs{nullptr};
  for (const auto& [work, chat] : cases) {
    vok_tools::RunCtx ctx(blobs);
    ctx.work = work;
    EXPECT_EQ(chat_of(ctx), chat) << work.value_or("none");
  }
}

TEST(BoardDistiller, TheTextsTheModelReads) {
  const Value open = {{"item", "w-1"},
                      {"title", "Write"},
                      {"state", "doing"},
                      {"owner", "writer"},
                      {"blocked", "the key"}};
  // The owner is an empty text here, not an absent key. Both must read the same, so the line has
  // `[done]` with no comma after the state.
  const Value done = {{"item", "w-2"}, {"title", "Plan"}, {"state", "done"}, {"owner", ""}};
  EXPECT_EQ(item_line(open), "w-1 [doing, writer] Write (blocked: the key)");
  EXPECT_EQ(item_line(done), "w-2 [done] Plan");

  const Value list = {
      {"summary", "Boards: \"Ship\" (1 doing, 1 done)."},
      {"boards", Value::array({{{"board", "b-1"},
                                {"goal", "Ship"},
                                {"items", Value::array({open})},
                                {"more_open", 3},
                                {"done", done},  // one object counts as a list of one
                                {"more_done", 0}}})}};
  auto d = board_distill("board.list", list);
  ASSERT_TRUE(d);
  // The count of further open items stands between the open and the done items. `more_done` is 0,
  // so it gets no line of its own.
  EXPECT_EQ(d->first,
            "Boards: \"Ship\" (1 doing, 1 done).\n\nBoard \"Ship\" (b-1):\nw-1 [doing, writer] "
            "Write (blocked: the key)\n(3 more open)\nw-2 [done] Plan");
  // The second part holds the ids named in the text, in the order they appear: the board first,
  // then its items. The parentheses keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(d->second, (std::vector<std::string>{"b-1", "w-1", "w-2"}));

  d = board_distill("board.add",
                    {{"board", "b-1"}, {"goal", "Ship"}, {"added", Value::array({open, done})}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first,
            "added 2 items to the board \"Ship\" (b-1):\nw-1 [doing, writer] Write (blocked: the "
            "key)\nw-2 [done] Plan");
  EXPECT_EQ(d->second, (std::vector<std::string>{"b-1", "w-1", "w-2"}));
  d = board_distill("board.add", {{"board", "b-1"}, {"goal", "Ship"}, {"added", done}});
  // A single object in `added` counts as one item, and the word is then `item`, not `items`.
  EXPECT_EQ(d->first, "added 1 item to the board \"Ship\" (b-1):\nw-2 [done] Plan");
  // The label writes the goal as it stands, as the board summary does.
  d = board_distill("board.add", {{"board", "b-2"}, {"goal", "Ship \"it\""}, {"added", done}});
  EXPECT_EQ(d->first, "added 1 item to the board \"Ship \"it\"\" (b-2):\nw-2 [done] Plan");

  d = board_distill("board.update", {{"updated", open}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "board item now: w-1 [doing, writer] Write (blocked: the key)");
  // The result of an update names no board, so the item's id is the only one.
  EXPECT_EQ(d->second, (std::vector<std::string>{"w-1"}));
  // A result without `updated` still gives a text, with nothing after the colon, and no error.
  EXPECT_EQ(board_distill("board.update", Value::object())->first, "board item now: ");
  // An action of another tool gives no text at all, even with a result this function could read.
  EXPECT_FALSE(board_distill("agents.wait", list));
  EXPECT_TRUE(board_distiller()("board.update", {{"updated", open}}));
}

}  // namespace
}  // namespace vok_orchestrate::tools
