// The conversations tool on a real store folder: its descriptors, the refusals of bad input,
// which conversations it sees, how search scores and cuts its excerpts and keeps its output
// within 2000 characters, reading a turn or an overview within 4000, and the distiller.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/conversations/tool.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace vok_runtime::conversations {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using json::Value;
using session::Session;
using session::Turn;
using testing::StoreFolder;
using vok_core::ProjectId;

// Chats are created in this project unless a test names another, and the tool under test is bound
// to it as well.
constexpr std::string_view kProject = "proj-1";

// A run context needs a resolver. This one has no blobs: path() finds nothing and read() answers
// with an ArtifactNotFound error that carries the id asked for.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

// Each fixture has its own store folder, an engine on that store and one current chat, the one the
// tool must leave out of its answers. Chats and turns are written to the store, and each run
// builds a new tool that can see them there.
struct Fixture {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, vok_tools::Registry());
  // Members are initialised in the order they are declared, and chat() uses both the folder's
  // store and the engine. Moving this member above either of them would use an object that is not
  // built yet.
  Session current = chat("this one", kProject);
  NoBlobs blobs;

  const vok_store::Store& store() const { return *folder.store; }
  // The title is set after the session has started, so the save is needed for the tool to see it.
  // A test that changes the returned record later must save it again, or call turn(), which saves.
  Session chat(std::string title, std::string_view project = kProject) {
    Session s = VOK_MUST(vok_runtime::session::start(engine, ProjectId(project)));
    s.record.title = std::move(title);
    VOK_MUST(s.save(store()));
    return s;
  }
  // Stores a turn row at the next index and counts it.
  void turn(Session& s, std::string input, std::string answer) {
    // Turns are numbered from 0, so the present count is the index of the next one. The row is
    // stored first and the count raised afterwards, in the caller's session and in the store.
    Turn t;
    t.index = s.record.turn_count;
    t.input = std::move(input);
    t.answer = std::move(answer);
    VOK_MUST(store().sessions().put_turn(s.record.id.str(), t.index, VOK_MUST(json::to_value(t))));
    s.record.turn_count += 1;
    VOK_MUST(s.save(store()));
  }
  ConversationsTool tool() {
    // The tool is told the id of the current chat when it is built, and that is how it knows which
    // one "this conversation" is.
    return ConversationsTool(ProjectId(kProject), current.record.id, folder.store);
  }
  vok_tools::Result<Value> run(std::string_view action, Value input) {
    vok_tools::RunCtx ctx(blobs);
    // The token never fires, so a refusal in these tests comes from the input or the store and not
    // from cancellation.
    auto out = tool().run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
    if (!out) return std::unexpected(out.error());
    return out->output;
  }
  std::string refusal(std::string_view action, Value input) {
    auto out = run(action, std::move(input));
    // An accepted call gives "answered", so a missing refusal shows up as a plain mismatch in the
    // comparison.
    return out ? "answered" : out.error().message();
  }
  Value search(std::string query) {
    return VOK_MUST(run("conversations.search", Value{{"query", std::move(query)}}));
  }
  Value read(Value input) { return VOK_MUST(run("conversations.read", std::move(input))); }
};

// The hits keep their order, so comparing these ids checks the ranking together with the
// selection.
std::vector<std::string> ids_of(const Value& out) {
  std::vector<std::string> ids;
  for (const auto& hit : out["hits"]) ids.push_back(hit["conversation"].get<std::string>());
  return ids;
}

// The limits are measured on the written JSON in characters, not bytes. Quotes, keys and escapes
// count, and an ellipsis is one character although it takes three bytes.
std::size_t chars(const Value& v) {
  return vok_model::count_chars(json::dump(v));
}

TEST(ConversationsTool, NameAndDescriptors) {
  Fixture f;
  auto tool = f.tool();
  EXPECT_EQ(tool.name(), "conversations");
  const auto actions = tool.actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].name, "conversations.search");
  EXPECT_EQ(actions[0].summary, "search your past chats (not this one): up to 5 excerpts");
  EXPECT_EQ(actions[0].risk, vok_core::RiskTier::Observe);
  // The schema is compared as text, so the order of its members is fixed along with their content.
  EXPECT_EQ(json::dump(actions[0].input_schema),
            R"({"type":"object","additionalProperties":false,"required":["query"],)"
            R"("properties":{"query":{"type":"string","maxLength":200}}})");
  EXPECT_EQ(actions[1].name, "conversations.read");
  EXPECT_EQ(actions[1].summary, "read a past chat found by search: one turn, or its summary");
  EXPECT_EQ(json::dump(actions[1].input_schema),
            R"({"type":"object","additionalProperties":false,"required":["conversation"],)"
            R"("properties":{"conversation":{"type":"string"},)"
            R"("turn":{"type":"integer","minimum":0}}})");
  EXPECT_TRUE(tool.continued({}).empty());
  EXPECT_FALSE(tool.summary());
}

TEST(ConversationsTool, RefusesBadInput) {
  Fixture f;
  Session other = f.chat("other");
  // Five turns give the refusal for turn 7 a count to name, while the valid indexes end at 4.
  for (int i = 0; i < 5; ++i) f.turn(other, "q", "a");
  const std::string id = other.record.id.str();
  const std::string search = "invalid input for `conversations.search`: ";
  const std::string read = "invalid input for `conversations.read`: ";
  struct Case {
    std::string action;
    Value input;
    std::string message;
  };
  // An input that is not an object is refused with the same words as one with an extra field. A
  // query made of common words alone is refused instead of giving an empty list. The current
  // chat's id gets its own message, because the advice to use an id from search would not help
  // there.
  const std::vector<Case> cases = {
      {"conversations.list", Value::object(), "unknown action: conversations.list"},
      {"", Value::object(), "unknown action: "},
      {"conversations.search", Value{{"query", "x"}, {"limit", 3}}, search + "unknown field"},
      {"conversations.search", Value::array({"x"}), search + "unknown field"},
      {"conversations.search", Value{{"query", 5}}, search + "query must be text"},
      {"conversations.search", Value::object(), search + "query must be text"},
      {"conversations.search", Value{{"query", "the of and"}},
       search + "the query has no words to match"},
      {"conversations.read", Value{{"conversation", ""}},
       read + "conversation must be an id from conversations.search"},
      {"conversations.read", Value{{"conversation", 7}},
       read + "conversation must be an id from conversations.search"},
      {"conversations.read", Value{{"conversation", id}, {"turn", -1}},
       read + "turn must be a number from 0"},
      {"conversations.read", Value{{"conversation", id}, {"turn", 1.5}},
       read + "turn must be a number from 0"},
      {"conversations.read", Value{{"conversation", id}, {"turn", "2"}},
       read + "turn must be a number from 0"},
      {"conversations.read", Value{{"conversation", id}, {"turn", 7}},
       read + "conversation `" + id + "` has no turn 7; it has 5 turns, numbered from 0"},
      {"conversations.read", Value{{"conversation", "nosuch"}},
       read + "no other conversation `nosuch` here; use an id from conversations.search"},
      {"conversations.read", Value{{"conversation", f.current.record.id.str()}},
       read + "that is this conversation: its recent turns are already here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.refusal(c.action, c.input), c.message) << c.action << " " << c.input.dump();
}

TEST(ConversationsTool, OnlyOtherChatsOfTheProjectAreSeen) {
  Fixture f;
  // The current chat holds every word of the query, so it would rank high if it were not left out.
  f.turn(f.current, "deploy server", "deploy server logs");
  // Each of the next four chats carries the full query in its title and breaks one rule: it is a
  // background chat, belongs to another project, has a work item or has an execution scope of its
  // own.
  Session background = f.chat("deploy server logs");
  VOK_MUST(background.set_background(f.engine));
  Session foreign = f.chat("deploy server logs", "proj-2");
  Session work = f.chat("deploy server logs");
  work.record.work_item = "w-1";
  VOK_MUST(work.save(f.store()));
  Session scoped = f.chat("deploy server logs");
  scoped.record.execution_scope = ProjectId("proj-3");
  VOK_MUST(scoped.save(f.store()));
  // The visible chat matches just one word. A hidden chat that slipped through would add a hit and
  // rank above it.
  Session plain = f.chat("deploy");
  EXPECT_EQ(ids_of(f.search("deploy server logs")),
            (std::vector<std::string>{plain.record.id.str()}));
  // Reading applies the same filter as searching, so knowing the id of a hidden chat is not enough
  // to open it.
  for (const Session* hidden : {&background, &foreign, &work, &scoped})
    EXPECT_NE(f.refusal("conversations.read", Value{{"conversation", hidden->record.id.str()}}),
              "answered");

  // The tool is worth adding only when another chat has a recorded turn.
  EXPECT_FALSE(VOK_MUST(has_other_conversations(f.store(), ProjectId(kProject), f.current.record)));
  f.turn(plain, "q", "a");
  EXPECT_TRUE(VOK_MUST(has_other_conversations(f.store(), ProjectId(kProject), f.current.record)));

  // An unreadable stored record is skipped with a warning.
  VOK_MUST(f.store().sessions().put("broken", kProject, Value{{"id", "broken"}}));
  // The capture has to exist before others() runs, since the warning is logged during that call.
  vok_os::log::Capture capture;
  // The broken row neither fails the call nor appears in the result; the one entry left is the
  // plain chat.
  EXPECT_EQ(VOK_MUST(others(f.store(), ProjectId(kProject), f.current.record.id)).size(), 1u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "a stored session record is unreadable; recall skips it");
  EXPECT_EQ(events[0].fields.at(0).first, "error");
}

// A stored row with turns that does not read as a conversation is one the tool could never
// find, so it does not make the tool worth adding.
TEST(ConversationsTool, AnUnreadableRowWithTurnsIsNoOtherConversation) {
  Fixture f;
  // The turn count alone would say yes, but the number in place of a title makes the row
  // unreadable. A check that trusted the count without reading the whole record would answer
  // wrongly here.
  Value unread{{"id", "unread"}, {"project", kProject}, {"title", 5}, {"turn_count", 3}};
  VOK_MUST(f.store().sessions().put("unread", kProject, unread));
  EXPECT_FALSE(VOK_MUST(has_other_conversations(f.store(), ProjectId(kProject), f.current.record)));
  Session plain = f.chat("plain");
  f.turn(plain, "q", "a");
  EXPECT_TRUE(VOK_MUST(has_other_conversations(f.store(), ProjectId(kProject), f.current.record)));
}

TEST(ConversationsTool, ScoresRankAndExcerpts) {
  Fixture f;
  // Each query word found in a title counts 2 and each one found in a turn counts 1. This chat
  // gets 2 for "deploy" in its title and 3 from the labelled turn text.
  Session a = f.chat("deploy notes");
  f.turn(a, "how do we deploy", "check the server logs first");
  Session b = f.chat("Deploy server logs");
  Session c = f.chat("unrelated");
  f.turn(c, "logs", "nothing");  // the turn text shares one word: score 1
  Session d = f.chat("unrelated too");
  // The gist is set in memory only; the turn() call on the next line saves the record and with it
  // the gist.
  d.record.gists = {"logs were rotated"};
  f.turn(d, "logs", "x");  // a gist and a turn sharing as many words: the turn wins
  const Value out = f.search("deploy server logs");
  const auto& hits = out["hits"];
  ASSERT_EQ(hits.size(), 4u);
  // The last two chats tie at score 1, and the one updated later comes first.
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{b.record.id.str(), a.record.id.str(),
                                                   d.record.id.str(), c.record.id.str()}));
  // b: the title alone (3 words, score 6); a: 1 title word and 3 turn words (score 5).
  EXPECT_EQ(
      json::dump(hits[0]),
      fmt::format(R"({{"conversation":"{}","title":"Deploy server logs","date":"{}",)"
                  R"("snippet":"Deploy server logs"}})",
                  b.record.id.str(),
                  VOK_MUST(vok_core::time::format_rfc3339(b.record.updated_at)).substr(0, 10)));
  // The snippet is one line: the break between question and reply, which conversations.read keeps,
  // becomes a space.
  EXPECT_EQ(hits[1]["snippet"], "Person: how do we deploy Reply: check the server logs first");
  EXPECT_EQ(hits[1]["turn"], 0);
  EXPECT_EQ(hits[2]["snippet"], "Person: logs Reply: x");
  EXPECT_EQ(hits[2]["turn"], 0);
  // "person" and "reply" match every turn through the labels.
  EXPECT_EQ(f.search("reply")["hits"].size(), 3u);
}

// The search looks at the newest 200 other chats, and at the last 40 turns of each: a chat
// older than those, or a turn older than a chat's last 40, is not found. Equal scores keep
// the newest chat first.
TEST(ConversationsTool, LooksAtTheNewestChatsAndTheirLastTurns) {
  Fixture f;
  // The title would match "quarry", so this chat stays out of the result purely because of its
  // age.
  Session oldest = f.chat("quarry");
  Session deep = f.chat("first");
  // With 42 turns in the end, the last 40 are numbers 2 to 41. This one is number 0, and its
  // "quarry" and "mill" must not add to the score.
  f.turn(deep, "where is the quarry", "behind the old mill");
  for (int i = 0; i < 40; ++i) f.turn(deep, "later " + std::to_string(i), "nothing here");
  f.turn(deep, "and the mill", "it stands");  // within the last 40: the one found
  // These fill the window: 197 chats with the two below and the deep one make exactly 200, which
  // pushes the oldest to place 201. Changing the number moves that border.
  for (int i = 0; i < 197; ++i) f.chat("newer " + std::to_string(i));
  Session older = f.chat("mill");
  Session newer = f.chat("mill");
  const Value out = f.search("quarry mill");
  // The two titles score 2 each and the turn scores 1. Between the equal titles the chat saved
  // last leads.
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{newer.record.id.str(), older.record.id.str(),
                                                   deep.record.id.str()}));
  ASSERT_EQ(out["hits"].size(), 3u);
  EXPECT_EQ(out["hits"][2]["turn"], 41);
  EXPECT_EQ(out["hits"][2]["snippet"], "Person: and the mill Reply: it stands");
  (void)oldest;  // the 201st newest other chat: never looked at
}

TEST(ConversationsTool, SnippetStartsAHundredCharactersBeforeTheMatch) {
  Fixture f;
  Session s = f.chat("t");
  // "Person: q Reply: " is 17 characters; the word starts 250 characters into the text.
  std::string answer(232, 'x');
  answer += " needle ";
  answer += std::string(1000 - 250 - 7, 'y');
  f.turn(s, "q", answer);
  const std::string flat = "Person: q Reply: " + answer;
  const std::string snippet = f.search("needle")["hits"][0]["snippet"];
  EXPECT_EQ(vok_model::count_chars(snippet), 400u);
  // The window begins at 250 - 100 = 150 and is 400 wide. An ellipsis takes the place of the first
  // and the last character, which leaves indexes 151 to 548, or 398 characters of text.
  EXPECT_EQ(snippet, "…" + flat.substr(151, 548 - 151 + 1) + "…");

  Session early = f.chat("t");
  f.turn(early, "needle", std::string(1000, 'z'));
  // This chat is newer and ties on score, so it is now the first hit. Its match lies within the
  // first hundred characters, so the window starts at 0 and has no ellipsis in front.
  const std::string from_start = f.search("needle")["hits"][0]["snippet"];
  EXPECT_TRUE(from_start.starts_with("Person: needle Reply: zzz")) << from_start;
}

TEST(ConversationsTool, OutputStaysWithinTwoThousandCharacters) {
  {
    // Five hits at most; the fourth hit's snippet is cut so that the output is 2000 characters.
    Fixture f;
    // Six chats match and five could be listed, but the size limit acts first and ends the list at
    // four.
    for (int i = 0; i < 6; ++i) {
      Session s = f.chat(std::string(50, 't'));
      f.turn(s, "q", "needle " + std::string(600, 'x'));
    }
    const Value out = f.search("needle");
    ASSERT_EQ(out["hits"].size(), 4u);
    // The last snippet is shortened by just enough to use the allowance up exactly, and its
    // ellipsis is part of the count.
    EXPECT_EQ(chars(out), 2000u);
    const std::string last = out["hits"][3]["snippet"];
    EXPECT_EQ(vok_model::count_chars(last), 154u);
    EXPECT_TRUE(last.ends_with("…"));
  }
  {
    // A cut that would leave fewer than 80 characters ends the list.
    Fixture f;
    for (int i = 0; i < 3; ++i) {
      Session s = f.chat("t");
      // Each quote is written as two characters in JSON. A snippet of 400 characters holds 375 of
      // them and takes 775, so two snippets already use 1550 and too little is left for a third.
      f.turn(s, "q", "needle " + std::string(1000, '"'));
    }
    const Value out = f.search("needle");
    EXPECT_EQ(out["hits"].size(), 2u);
    EXPECT_LE(chars(out), 2000u);
  }
  {
    Fixture f;
    // Matches in the title give very short snippets, so here the limit of five hits ends the list
    // well before the size does.
    for (int i = 0; i < 6; ++i) {
      Session s = f.chat("needle");
      f.turn(s, "q", "a");
    }
    EXPECT_EQ(f.search("needle")["hits"].size(), 5u);
  }
}

TEST(ConversationsTool, ReadsATurnOrAnOverview) {
  Fixture f;
  Session s = f.chat("long one");
  for (int i = 0; i < 12; ++i) f.turn(s, "q" + std::to_string(i), "a" + std::to_string(i));
  const std::string id = s.record.id.str();

  // An id prefix opens the conversation; the overview shows the last 8 turns.
  const Value overview = f.read(Value{{"conversation", id.substr(0, 8)}, {"turn", nullptr}});
  EXPECT_EQ(overview["conversation"], id);
  EXPECT_EQ(overview["turns"], 12);
  EXPECT_FALSE(overview.contains("turn"));
  const std::string text = overview["text"];
  // Of twelve turns, numbers 4 to 11 are shown, oldest first, each under its own label with an
  // empty line between them.
  EXPECT_TRUE(text.starts_with("[turn 4] Person: q4\nReply: a4\n\n[turn 5]")) << text;
  EXPECT_TRUE(text.ends_with("[turn 11] Person: q11\nReply: a11")) << text;

  // A single turn has no "[turn 3]" label in its text; the number comes back as a member of its
  // own instead.
  const Value one = f.read(Value{{"conversation", id}, {"turn", 3}});
  EXPECT_EQ(
      json::dump(one),
      fmt::format(R"({{"conversation":"{}","title":"long one","date":"{}","turns":12,)"
                  R"("text":"Person: q3\nReply: a3","turn":3}})",
                  id, VOK_MUST(vok_core::time::format_rfc3339(s.record.updated_at)).substr(0, 10)));

  // A long turn is cut so that the whole object stays within 4000 characters.
  f.turn(s, "big", std::string(10000, 'b'));
  // The twelve turns above are 0 to 11, so the big one has index 12.
  const Value big = f.read(Value{{"conversation", id}, {"turn", 12}});
  EXPECT_LE(chars(big), 4000u);
  // The lower bound checks that the cut uses the space there is: between 3991 and 4000 characters
  // are filled.
  EXPECT_GT(chars(big), 3990u);
  EXPECT_TRUE(big["text"].get<std::string>().ends_with("…"));

  // A prefix shared by two conversations finds nothing.
  std::string shared_prefix;
  // Chats are added until one has an id that starts with the same character as the long one. From
  // then on that character alone fits at least two chats. The cap of 400 keeps the loop from
  // running on if that never happens, and the assertion below reports it.
  for (int i = 0; i < 400 && shared_prefix.empty(); ++i) {
    Session t = f.chat("x");
    if (t.record.id.str()[0] == id[0]) shared_prefix = id.substr(0, 1);
  }
  ASSERT_FALSE(shared_prefix.empty());
  // An ambiguous prefix gets the same refusal as an unknown id; no chat is picked on the reader's
  // behalf.
  EXPECT_EQ(f.refusal("conversations.read", Value{{"conversation", shared_prefix}}),
            "invalid input for `conversations.read`: no other conversation `" + shared_prefix +
                "` here; use an id from conversations.search");
}

TEST(ConversationsTool, OverviewKeepsTheNewestGists) {
  Fixture f;
  Session s = f.chat("g");
  for (int i = 0; i < 30; ++i)
    s.record.gists.push_back(fmt::format("gist {:02} ", i) + std::string(89, 'g'));
  // Besides giving the overview a turn to show, this call saves the record, and without that the
  // gists would not reach the store.
  f.turn(s, "q", "a");
  const std::string text = f.read(Value{{"conversation", s.record.id.str()}})["text"];
  // Lines of 100 characters: 12 fit in 1200.
  EXPECT_TRUE(text.starts_with("Earlier, in short:\n- gist 18 ")) << text.substr(0, 60);
  // The newest gist is the last line of its block, and an empty line separates it from the turns.
  EXPECT_NE(text.find("- gist 29 " + std::string(89, 'g') + "\n\n[turn 0] Person: q\nReply: a"),
            std::string::npos);
}

TEST(ConversationsTool, Distiller) {
  const auto distill = distiller();
  // Output from another tool's action gives no result at all, which differs from a search without
  // hits: that one gives a text and an empty list of ids.
  EXPECT_FALSE(distill("files.read", Value::object()));
  const auto none = distill("conversations.search", Value{{"hits", Value::array()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, "No earlier chat matches.");
  EXPECT_TRUE(none->second.empty());
  // A search output without a hits member is handled like one with an empty list.
  EXPECT_EQ(distill("conversations.search", Value::object())->first, "No earlier chat matches.");
  // The first hit has a turn and the second has none, so both forms of the line are covered. The
  // ids in second follow the order of the hits.
  const auto found =
      distill("conversations.search", Value{{"hits", Value::array({Value{{"conversation", "c1"},
                                                                         {"title", "T"},
                                                                         {"date", "2026-01-02"},
                                                                         {"snippet", "s"},
                                                                         {"turn", 4}},
                                                                   Value{{"conversation", "c2"},
                                                                         {"title", "U"},
                                                                         {"date", "2026-01-03"},
                                                                         {"snippet", "t"}}})}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first,
            "Earlier chats that match (conversations.read opens one):\n"
            "- c1 \"T\" (2026-01-02, turn 4): s\n"
            "- c2 \"U\" (2026-01-03): t\n");
  EXPECT_EQ(found->second, (std::vector<std::string>{"c1", "c2"}));
  const auto read = distill("conversations.read", Value{{"conversation", "c1"},
                                                        {"title", "T"},
                                                        {"date", "2026-01-02"},
                                                        {"turns", 3},
                                                        {"text", "body"}});
  ASSERT_TRUE(read);
  // The turn count of 3 in the input is not shown; the text uses id, title, date and body.
  EXPECT_EQ(read->first, "Chat c1 \"T\" (2026-01-02):\nbody");
  EXPECT_EQ(read->second, (std::vector<std::string>{"c1"}));
}

// The width includes the ellipses, and each one replaces a character at a cut edge: start 3 and
// width 5 drop "d" for an ellipsis, keep "efg" and end with another.
TEST(ConversationsTool, Window) {
  struct Case {
    std::string text;
    std::size_t start;
    std::size_t width;
    std::string out;
  };
  // A start too near the end is moved back to fill the width: 9 becomes 10 - 5 = 5, "f" gives way
  // to the ellipsis and "ghij" follows. The accented case shows that characters are counted, so a
  // two-byte letter is not split.
  const std::vector<Case> cases = {
      {"abcdef", 0, 6, "abcdef"},    {"abcdefghij", 0, 5, "abcd…"}, {"abcdefghij", 3, 5, "…efg…"},
      {"abcdefghij", 9, 5, "…ghij"}, {"ééééééé", 1, 4, "…éé…"},
  };
  for (const auto& c : cases) EXPECT_EQ(window(c.text, c.start, c.width), c.out) << c.text;
}

}  // namespace
}  // namespace vok_runtime::conversations
