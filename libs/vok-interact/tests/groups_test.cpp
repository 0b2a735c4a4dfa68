// Group chats: ids, names found in texts, who answers a message, what a member is told, the
// bounded hand-on chain, and the message record's JSON form.
#include "vok_interact/groups/groups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"

namespace vok_interact::groups {
namespace {

namespace json = vok_core::json;

// Puts the candidate in project "p", as mem() does, so that the members found compare equal to
// those built by hand.
Candidate cand(std::string agent, std::string name, std::string role = "") {
  return Candidate{"p", std::move(agent), std::move(name), std::move(role)};
}

Member mem(std::string agent) {
  return Member{"p", std::move(agent)};
}

// Drops the project, so tests where the project matters compare whole members instead.
std::vector<std::string> agents_of(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const Member& m : members) out.push_back(m.agent);
  return out;
}

// Group and time are fixed because the tests tell messages apart by id, sender and text. Without
// `from` the message is from the person.
GroupMessage msg(std::string id, std::optional<std::string> from, std::string text,
                 bool failed = false) {
  return GroupMessage{.id = std::move(id),
                      .group = "g-1",
                      .from = from ? std::optional<Member>(mem(*from)) : std::nullopt,
                      .text = std::move(text),
                      .at_ms = 5,
                      .failed = failed};
}

// Repeats a whole piece, so a character of two bytes can be repeated without being split.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Chosen to collide: "Al" is the beginning of "Alice", the agent bob-agent has the different name
// "Bob", which is also the beginning of its agent name, and Émile needs case folding beyond ASCII.
const std::vector<Candidate> kTeam = {
    cand("al", "Al"), cand("alice", "Alice"), cand("bob-agent", "Bob"),
    cand("emile", "\xC3\x89mile"),  // Émile
};

TEST(Groups, SortableIdsPadTheTimeAndWrapTheCounter) {
  // SEQ is shared by the callers of sortable_id, so it is set here to make the result independent
  // of what ran before. 1,000,000 is written as 000000 because just six digits are kept, and each
  // call then moves the counter on by one.
  SEQ = 1'000'000;
  EXPECT_EQ(sortable_id("m-", 42), "m-0000000000042-000000");
  EXPECT_EQ(sortable_id("g-", 1'700'000'000'000), "g-1700000000000-000001");
  // The time is padded to 13 digits but not cut, so one of 14 digits is written in full.
  EXPECT_EQ(sortable_id("m-", 12'345'678'901'234), "m-12345678901234-000002");
  SEQ = 999'999;
  // The last number before the wrap; the next id with the same time is 000000 and therefore sorts
  // before this one.
  EXPECT_EQ(sortable_id("m-", 1), "m-0000000000001-999999");
  EXPECT_EQ(sortable_id("m-", 1), "m-0000000000001-000000");
}

TEST(Groups, ClipCountsCharacters) {
  // 300 of these are 600 bytes and must pass unclipped, which a limit counted in bytes would not
  // allow.
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {repeat("a", 300), repeat("a", 300)},
      {repeat("a", 301), repeat("a", 300) + "..."},
      {repeat(e, 300), repeat(e, 300)},
      {repeat(e, 301), repeat(e, 300) + "..."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.in), c.out) << c.in.size();
}

// A name ends where no letter, digit, hyphen or underscore follows, so "@Al-" and "@Bob-x" name
// nobody while "@Al." does. An @ right after a letter or digit is no mention, which is why
// "@Al@Bob" gives only al. Bare naming also needs a free start: "-Alice" does not count. Both the
// shown name and the agent name are found, in any case, and each member once.
TEST(Groups, NamedFindsWholeNamesInOrderOfFirstMention) {
  struct Case {
    std::string text;
    Naming naming;
    std::vector<std::string> agents;
  } cases[] = {
      {"@Al hi", Naming::AtSign, {"al"}},
      {"@Alice hi", Naming::AtSign, {"alice"}},
      {"@ALICE", Naming::AtSign, {"alice"}},
      {"x@Al", Naming::AtSign, {}},
      {"1@Al", Naming::AtSign, {}},
      {"-@Al", Naming::AtSign, {"al"}},
      {"@@Al", Naming::AtSign, {"al"}},
      {"hi @", Naming::AtSign, {}},
      {"@Al. @Al, (@Al) @Al ", Naming::AtSign, {"al"}},
      {"@Alx @Al1 @Al- @Al_", Naming::AtSign, {}},
      {"@bob-agent", Naming::AtSign, {"bob-agent"}},
      {"@BOB-AGENT!", Naming::AtSign, {"bob-agent"}},
      {"@Bob-x", Naming::AtSign, {}},
      {"@Bob and @Al then @Bob", Naming::AtSign, {"bob-agent", "al"}},
      {"@Al@Bob", Naming::AtSign, {"al"}},
      {"@\xC3\x89MILE and @\xC3\xA9mile", Naming::AtSign, {"emile"}},
      {"Al and Alice", Naming::AtSign, {}},
      {"Alice, Bob", Naming::Bare, {"alice", "bob-agent"}},
      {"xAlice 1Alice -Alice _Alice", Naming::Bare, {}},
      {"alice then ALICE", Naming::Bare, {"alice"}},
      {"I pick bob-agent.", Naming::Bare, {"bob-agent"}},
      {"Ali", Naming::Bare, {}},
      {"@Al", Naming::Bare, {"al"}},
      {"", Naming::Bare, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agents_of(named(c.text, kTeam, c.naming)), c.agents) << c.text;
}

TEST(Groups, NamedPrefersTheEarlierCandidateOnEqualLength) {
  const std::vector<Candidate> two = {cand("x1", "Sam"), cand("sam", "Other")};
  // "@sam" fits the name of the first candidate and the agent name of the second. Both are three
  // letters long, so list order decides.
  EXPECT_EQ(agents_of(named("@sam", two, Naming::AtSign)), std::vector<std::string>{"x1"});
  // The same agent name in two projects: the member carries the project.
  const std::vector<Candidate> across = {Candidate{"p1", "ann", "Ann", ""},
                                         Candidate{"p2", "ann", "Ann", ""}};
  const auto found = named("@ann", across, Naming::AtSign);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Member{"p1", "ann"}));
}

// A mention goes first even in a group of one, where the member is the same but the reason is
// By::Mention.
TEST(Groups, RouteTakesMentionsThenTheOnlyMember) {
  EXPECT_EQ(route("@Bob look", kTeam), (Routed{{mem("bob-agent")}, By::Mention}));
  EXPECT_EQ(route("@Bob look", std::vector<Candidate>{cand("bob-agent", "Bob")}),
            (Routed{{mem("bob-agent")}, By::Mention}));
  EXPECT_EQ(route("look", std::vector<Candidate>{cand("bob-agent", "Bob")}),
            (Routed{{mem("bob-agent")}, By::Single}));
  // No value means that route() cannot decide: there is nobody to ask, or several members and no
  // mention. The second case is the one that from_router() deals with from a model's answer.
  EXPECT_EQ(route("look", std::vector<Candidate>{}), std::nullopt);
  EXPECT_EQ(route("look", kTeam), std::nullopt);
}

// The answer is read with bare names, as the router is told to write names only. If none is found,
// the member who answered last is taken when still in the group, else the first candidate: "gone"
// is not in the team, so al is chosen. Without candidates the list is empty, even though a last
// member is given.
TEST(Groups, FromRouterReadsNamesElseFallsBack) {
  struct Case {
    std::string answer;
    std::vector<Candidate> candidates;
    std::optional<Member> last;
    Routed routed;
  } cases[] = {
      {"Bob, alice", kTeam, mem("al"), {{mem("bob-agent"), mem("alice")}, By::Router}},
      {"BOB-AGENT", kTeam, std::nullopt, {{mem("bob-agent")}, By::Router}},
      {"nobody fits", kTeam, mem("alice"), {{mem("alice")}, By::Fallback}},
      {"", kTeam, mem("alice"), {{mem("alice")}, By::Fallback}},
      {"", kTeam, mem("gone"), {{mem("al")}, By::Fallback}},
      {"", kTeam, std::nullopt, {{mem("al")}, By::Fallback}},
      {"Bob", {}, mem("alice"), {{}, By::Fallback}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(from_router(c.answer, c.candidates, c.last), c.routed) << c.answer;
}

TEST(Groups, TheRouterPromptListsRolesAndTheLastSixMessages) {
  const std::vector<Candidate> team = {cand("ana", "Ana", "Writes the copy"), cand("bo", "Bo", "")};
  // Seven messages, so "too old" falls out of the last six. "left" is no longer a member and is
  // shown by its agent name, and the text of 301 characters is clipped to 300 and "...".
  std::vector<GroupMessage> messages = {
      msg("m-1", std::nullopt, "too old"),  msg("m-2", std::nullopt, "first"),
      msg("m-3", "ana", "from Ana"),        msg("m-4", "left", "from a gone agent"),
      msg("m-5", "bo", "it broke", true),   msg("m-6", std::nullopt, repeat("x", 301)),
      msg("m-7", std::nullopt, "@nobody?"),
  };
  const RouterPrompt p = router_prompt(team, messages);
  EXPECT_EQ(p.instructions,
            "You route a message in a group chat to the members who should answer. Answer with "
            "the member names only, separated by commas. Pick one member unless several are "
            "needed.");
  EXPECT_EQ(p.instructions.size(), 168u);
  // The failed message of bo is listed like the others here, while brief() leaves failed messages
  // out. The empty role is spelled out as "no role given".
  EXPECT_EQ(p.request,
            "Members:\n- Ana: Writes the copy\n- Bo: no role given\n\nRecent messages:\n"
            "Person: first\nAna: from Ana\nleft: from a gone agent\nBo: it broke\n"
            "Person: " +
                repeat("x", 300) + "...\nPerson: @nobody?\n\nWho answers the last message?");
}

TEST(Groups, HandOnLeavesTheWriterOut) {
  // bob-agent wrote the reply, so naming himself must not bring him in again; the others keep the
  // order in which they were named.
  EXPECT_EQ(agents_of(hand_on("@Al and @Alice, and me @Bob", kTeam, mem("bob-agent"))),
            (std::vector<std::string>{"al", "alice"}));
  // Each member once, in order of first mention, however often the reply names it.
  const std::vector<Candidate> team = {cand("a", "A"), cand("b", "B"), cand("c", "C")};
  EXPECT_EQ(agents_of(hand_on("@C, @B and again @C", team, mem("a"))),
            (std::vector<std::string>{"c", "b"}));
  // A reply that names only its writer hands on to nobody.
  EXPECT_TRUE(hand_on("thanks @A", team, mem("a")).empty());
}

// Two limits hold at once, the newest 20 messages and 6000 characters, and both drop the oldest
// lines first. The lines that remain are still told from oldest to newest.
TEST(Groups, BriefHoldsTheUnseenMessagesWithinTheBudget) {
  const Member me = mem("al");
  const std::vector<Candidate> team = {cand("al", "Al"), cand("bo", "Bo")};

  std::vector<GroupMessage> many;
  for (int i = 0; i < 25; ++i)
    many.push_back(msg(fmt::format("m-{:02}", i), std::nullopt, "n" + std::to_string(i)));
  // Builds the expected text for n5 to n24, the newest 20 of 25, with a line break between lines
  // but none before the first.
  std::string newest20;
  for (int i = 5; i < 25; ++i)
    newest20 += (i > 5 ? "\nPerson: n" : "Person: n") + std::to_string(i);
  EXPECT_EQ(brief(team, many, me, std::nullopt), newest20);

  const std::vector<GroupMessage> mixed = {
      msg("m-1", std::nullopt, "hello"), msg("m-2", "al", "mine"),
      msg("m-3", "bo", "failed attempt", true), msg("m-4", "bo", "done"),
      msg("m-5", "gone", "still here")};
  // The member's own message and the failed one are left out; a sender who is not in the team is
  // shown by the agent name.
  EXPECT_EQ(brief(team, mixed, me, std::nullopt), "Person: hello\nBo: done\ngone: still here");
  // Reading starts after the given id, not at it. With the newest id nothing is unseen and the
  // text is empty.
  EXPECT_EQ(brief(team, mixed, me, std::string_view("m-3")), "Bo: done\ngone: still here");
  EXPECT_EQ(brief(team, mixed, me, std::string_view("m-5")), "");
  EXPECT_EQ(brief(team, {}, me, std::nullopt), "");

  // "Bo: " and 2995 characters: 2999 each, 3000 with the line break; two fit.
  const std::vector<GroupMessage> wide = {msg("m-1", "bo", repeat("a", 2995)),
                                          msg("m-2", "bo", repeat("b", 2995)),
                                          msg("m-3", "bo", repeat("c", 2995))};
  // Two lines take 2999 + 1 + 2999 = 5999 characters; the third, older one would pass 6000, so it
  // is dropped whole and not cut.
  EXPECT_EQ(brief(team, wide, me, std::nullopt),
            "Bo: " + repeat("b", 2995) + "\nBo: " + repeat("c", 2995));

  // A newest line of 6000 characters or more comes alone, as its last 6000 characters.
  const std::vector<GroupMessage> huge = {msg("m-1", "bo", "older"),
                                          msg("m-2", "bo", "x" + repeat("\xC3\xA9", 6000))};
  // The full line has 6005 characters with "Bo: x" in front, so the cut removes just the name and
  // the x. It counts characters, so no two-byte é is split.
  EXPECT_EQ(brief(team, huge, me, std::nullopt), repeat("\xC3\xA9", 6000));
  const std::vector<GroupMessage> exact = {msg("m-1", "bo", repeat("d", 5996))};
  // 4 + 5996 is exactly 6000, so the line keeps its beginning.
  EXPECT_EQ(brief(team, exact, me, std::nullopt), "Bo: " + repeat("d", 5996));
}

TEST(Groups, ContextMarksTheMemberAsked) {
  // The third candidate shares the agent name "ana" but belongs to project "q"; both are listed,
  // each with its own name and role.
  const std::vector<Candidate> team = {cand("ana", "Ana", "Writes the copy"), cand("bo", "Bo", ""),
                                       Candidate{"q", "ana", "Ana too", repeat("r", 301)}};
  // The member asked is marked with "(you)" in place of a role. A role is clipped at 300
  // characters like a message text in the router prompt.
  EXPECT_EQ(context(team, mem("bo")),
            "You are in a group chat with:\n- Ana: Writes the copy\n- Bo (you)\n- Ana too: " +
                repeat("r", 300) +
                "...\n\nThe objective holds the messages you have not seen yet. Reply to the "
                "group only. To bring another member in, write @Name.");
}

// Plain byte order puts "m-10" before "m-2", which is why sortable_id() pads its numbers. The two
// messages with id "m-1" keep the order they came in, b before d.
TEST(Groups, MessagesSortByIdAsBytes) {
  std::vector<GroupMessage> list = {msg("m-2", std::nullopt, "c"), msg("m-10", std::nullopt, "a"),
                                    msg("m-1", std::nullopt, "b"), msg("m-1", std::nullopt, "d")};
  sort_messages(list);
  std::vector<std::string> order;
  for (const GroupMessage& m : list) order.push_back(m.id + m.text);
  EXPECT_EQ(order, (std::vector<std::string>{"m-1b", "m-1d", "m-10a", "m-2c"}));
}

// "from" is written as null for the person, while "failed" is written only when true. Reading the
// text back must give an equal record.
TEST(Groups, TheMessageRecordWritesItsForm) {
  GroupMessage from_person = msg("m-1", std::nullopt, "hi");
  EXPECT_EQ(json::to_text(from_person).value(),
            R"({"id":"m-1","group":"g-1","from":null,"text":"hi","at_ms":5})");
  GroupMessage failed = msg("m-2", "bo", "could not answer", true);
  EXPECT_EQ(json::to_text(failed).value(),
            R"({"id":"m-2","group":"g-1","from":{"project":"p","agent":"bo"},)"
            R"("text":"could not answer","at_ms":5,"failed":true})");
  EXPECT_EQ(json::from_text<GroupMessage>(json::to_text(failed).value()).value(), failed);
  // The reason for a choice is stored as a lower-case word, so renaming one would change the
  // stored form.
  EXPECT_EQ(json::to_text(By::Fallback).value(), R"("fallback")");
  EXPECT_EQ(json::from_text<By>(R"("single")").value(), By::Single);
}

// Key order does not matter, unknown keys are skipped, and a missing "from" or "failed" reads as
// the person and as false. A list in field order is read too: it may leave out the sixth element,
// failed, but four elements are too few and seven too many. A repeated key is an error, not a case
// of the last one winning.
TEST(Groups, TheMessageRecordReads) {
  const GroupMessage person = msg("m-1", std::nullopt, "hi");
  const GroupMessage bo = msg("m-1", "bo", "hi");
  // A case with a value in `read` must parse to that record; without one it must fail with exactly
  // the text in `error`.
  struct Case {
    std::string text;
    std::optional<GroupMessage> read;
    std::string error;
  } cases[] = {
      {R"({"id":"m-1","group":"g-1","text":"hi","at_ms":5})", person, ""},
      {R"({"at_ms":5,"text":"hi","from":null,"group":"g-1","id":"m-1","x":[1]})", person, ""},
      {R"({"id":"m-1","group":"g-1","from":{"project":"p","agent":"bo"},"text":"hi","at_ms":5,"failed":false})",
       bo, ""},
      {R"(["m-1","g-1",null,"hi",5])", person, ""},
      {R"(["m-1","g-1",{"project":"p","agent":"bo"},"hi",5,false])", bo, ""},
      {R"(["m-1","g-1",null,"hi"])", std::nullopt,
       "invalid length 4, expected struct GroupMessage with 6 elements"},
      {R"(["m-1","g-1",null,"hi",5,false,1])", std::nullopt, "trailing characters"},
      {R"({"id":"m-1","id":"m-2","group":"g-1","text":"hi","at_ms":5})", std::nullopt,
       "duplicate field `id`"},
      {R"({"id":"m-1","group":"g-1","text":"hi"})", std::nullopt, "missing field `at_ms`"},
      {R"({"id":"m-1","group":"g-1","text":7,"at_ms":5})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {R"("m-1")", std::nullopt, "invalid type: string \"m-1\", expected struct GroupMessage"},
  };
  for (const Case& c : cases) {
    const auto got = json::from_text<GroupMessage>(c.text);
    if (c.read) {
      // Fatal, because *got may be read only when parsing succeeded; the branch for errors does
      // the same before it asks for error().
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.read) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace vok_interact::groups
