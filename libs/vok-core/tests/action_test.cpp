// Risk tiers, modes, reuse, grant keys and classes, descriptors, fingerprints, authority
// values and the catalog search words.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/action.hpp"
#include "vok_core/catalog.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core::action;
using json::Value;

// Dereferences the parse result unchecked, so the argument must be well-formed JSON. Tests of
// malformed text go through json::from_text instead.
Value parse(std::string_view t) {
  return *json::parse(t);
}

// Folds success and failure into one string, so a table can hold "ok" beside exact error messages
// and compare both the same way.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// Reading accepts more spellings than writing produces. The alias "device_read" reads as Observe
// but is written back as "observe", so text that used the alias does not round-trip byte for byte.
TEST(Vocabularies, ReadTheirTextsAndAliasesAndListThemOnFailure) {
  EXPECT_EQ(*json::from_text<RiskTier>(R"("device_read")"), RiskTier::Observe);
  EXPECT_EQ(*json::to_text(*json::from_text<RiskTier>(R"("device_read")")), R"("observe")");
  // An object with one member whose value is null names the same variant as the bare string.
  EXPECT_EQ(*json::from_text<RiskTier>(R"({"mutate":null})"), RiskTier::Mutate);
  EXPECT_EQ(*json::from_text<ExecutionMode>(R"("auto")"), ExecutionMode::Auto);
  EXPECT_EQ(*json::from_text<Reuse>(R"("auto")"), Reuse::Auto);
  struct Case {
    std::string outcome;
    std::string expected;
  };
  // Matching is exact: a capital letter or a trailing space makes the text unknown. The alias is
  // listed among the expected names, so renaming or adding one changes these messages too.
  const Case cases[] = {
      {read_error<RiskTier>(R"("Read")"),
       "unknown variant `Read`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {read_error<RiskTier>(R"("read ")"),
       "unknown variant `read `, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {read_error<ExecutionMode>(R"("MANUAL")"),
       "unknown variant `MANUAL`, expected one of `plan`, `manual`, `auto`"},
      {read_error<Reuse>(R"("sometimes")"),
       "unknown variant `sometimes`, expected one of `auto`, `stable`, `volatile`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected);
  // Other shapes are refused: a number, a variant with a non-null payload, two variants at once,
  // an empty object and null. The same texts run against the three types, so a reader that is lax
  // for one of them shows up here.
  for (const char* bad : {"2", R"({"mutate":1})", R"({"read":null,"mutate":null})", "{}", "null"}) {
    EXPECT_FALSE(json::from_text<RiskTier>(bad)) << bad;
    EXPECT_FALSE(json::from_text<ExecutionMode>(bad)) << bad;
    EXPECT_FALSE(json::from_text<Reuse>(bad)) << bad;
  }
}

// In the second list Mutate stands in the middle, so a version of highest that returned the first
// or last element would fail.
TEST(Vocabularies, RiskTiersRankInDeclaredOrder) {
  const RiskTier a[] = {RiskTier::Read, RiskTier::Observe};
  const RiskTier b[] = {RiskTier::Observe, RiskTier::Mutate, RiskTier::Read};
  EXPECT_EQ(highest(a), RiskTier::Observe);
  EXPECT_EQ(highest(b), RiskTier::Mutate);
}

// A class is the group, a colon, then the named members' values joined by "@". With no fields the
// group alone is the class, whatever the input, even one that is not an object.
TEST(GrantKey, ComputesClassesFromTheNamedInputMembers) {
  struct Case {
    GrantKey key;
    const char* input;
    // nullopt means that no class could be formed. It differs from an empty string, which is the
    // class of an empty group without fields.
    std::optional<std::string> cls;
  };
  // Missing, null and blank members count as absent, and when all are absent there is no class. If
  // just some are, the empty slot stays: fields a and b with only b = "x" give "g:@x". Runs of
  // white space shrink to one space and the ends are trimmed. Values that are not strings use
  // their JSON text, so false and [] still count as present. A ":" or "@" inside a value becomes
  // %3A or %40, and the group is then followed by two colons instead of one. Folding also lowers
  // letters beyond ASCII, as with À.
  const Case cases[] = {
      {{"g", {}, false}, R"("not an object")", "g"},
      {{"", {}, false}, "{}", ""},
      {{"files", {"path", "mode"}, false}, "{}", std::nullopt},
      {{"files", {"path", "mode"}, false}, R"({"path":"   ","mode":null})", std::nullopt},
      {{"g", {"a", "b"}, false}, R"({"b":"x"})", "g:@x"},
      {{"g", {"a"}, false}, R"({"a":" one\t two\n\n three  "})", "g:one two three"},
      {{"g", {"a"}, false}, R"({"a":5})", "g:5"},
      {{"g", {"a"}, false}, R"({"a":false})", "g:false"},
      {{"g", {"a"}, false}, R"({"a":[]})", "g:[]"},
      {{"g", {"a"}, false}, R"({"a":{"k":[1,"v"]}})", "g::{\"k\"%3A[1,\"v\"]}"},
      {{"Mail", {"to"}, true}, R"({"to":"Ann@Example.COM"})", "Mail::ann%40example.com"},
      {{"Mail", {"to"}, true}, R"({"to":"ÀNNA"})", "Mail:ànna"},
      {{"Mail", {"to"}, false}, R"({"to":"ÀNNA"})", "Mail:ÀNNA"},
      {{"g", {"a"}, false}, "[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.grant_class(parse(c.input)), c.cls) << c.input;
}

// Joined without escaping, "x@y" with "z" and "x" with "y@z" would both become "x@y@z", and a
// grant for one would cover the other. The fourth input already contains the text "%40", so it
// must also stay apart from a value whose "@" was escaped.
TEST(GrantKey, DistinctInputsNeverShareAClass) {
  const GrantKey key{"g", {"a", "b"}, false};
  const auto one = key.grant_class(parse(R"({"a":"x@y","b":"z"})"));
  const auto two = key.grant_class(parse(R"({"a":"x","b":"y@z"})"));
  const auto three = key.grant_class(parse(R"({"a":"x:y","b":"z"})"));
  const auto four = key.grant_class(parse(R"({"a":"x%40y","b":"z"})"));
  EXPECT_NE(one, two);
  EXPECT_NE(one, three);
  EXPECT_NE(one, four);
  // Values free of special characters keep the plain form with a single colon.
  EXPECT_EQ(*key.grant_class(parse(R"({"a":"plain","b":"text"})")), "g:plain@text");
}

// fold_case appears in the text only when true, while an empty fields list is still written.
TEST(GrantKey, JsonFormLeavesFoldCaseOutWhenFalse) {
  EXPECT_EQ(*json::to_text(GrantKey{"g", {"a"}, false}), R"({"group":"g","fields":["a"]})");
  EXPECT_EQ(*json::to_text(GrantKey{"g", {}, true}),
            R"({"group":"g","fields":[],"fold_case":true})");
  const auto from_value = [](std::string_view t) {
    auto r = json::from_value<GrantKey>(parse(t));
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(from_value(R"({"group":"g"})"), "missing field `fields`");
  // Unknown members are ignored.
  EXPECT_EQ(from_value(R"({"group":"g","fields":[],"other":1})"), "ok");
  // The array form is positional. Its third element, fold_case, may be left out because it has a
  // default, but fields may not, so one element is too few and four are too many.
  EXPECT_EQ(from_value(R"(["g",[]])"), "ok");
  EXPECT_EQ(from_value(R"(["g"])"), "invalid length 1, expected struct GrantKey with 3 elements");
  EXPECT_EQ(from_value(R"(["g",[],false,1])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from_value(R"("g")"), "invalid type: string \"g\", expected struct GrantKey");
}

// Names may repeat in the catalog: all() keeps both "mail" entries, and describe returns the first
// one. Lookup is case-sensitive, so "Mail" finds nothing.
TEST(CapabilityCatalog, ListsAndDescribesByExactName) {
  CapabilityCatalog empty;
  EXPECT_TRUE(empty.all().empty());
  EXPECT_FALSE(empty.describe(Capability("x")));
  CapabilityCatalog c{{{Capability("mail"), "first", {}},
                       {Capability("mail"), "second", {}},
                       {Capability("web"), "w", {}}}};
  EXPECT_EQ(c.all().size(), 3u);
  EXPECT_EQ(*c.describe(Capability("mail")), "first");
  EXPECT_FALSE(c.describe(Capability("Mail")));
}

// A new descriptor leaves out what still has its default: empty capabilities, false flags and an
// absent grant. Since the fingerprint is taken over this text, changing which members are written,
// or their order, changes the fingerprints of existing descriptors.
TEST(ActionDescriptor, NewDescriptorWritesSixMembers) {
  auto d = ActionDescriptor::create("files.read", "Read a file", RiskTier::Read);
  EXPECT_EQ(
      *json::to_text(d),
      R"({"name":"files.read","summary":"Read a file","risk":"read","input_schema":{"type":"object","properties":{}},"output_schema":{"type":"object"},"reuse":"auto"})");
  d.capabilities = {Capability("files")};
  d.ask_each_time = true;
  d.person_only = true;
  d.once_a_turn = true;
  d.ends_with_short_reply = true;
  // grant_per is called on an rvalue and hands back the descriptor, so the result must be assigned
  // for d to stay usable.
  d = std::move(d).grant_per("files", {"path"});
  EXPECT_EQ(
      *json::to_text(d),
      R"({"name":"files.read","summary":"Read a file","risk":"read","input_schema":{"type":"object","properties":{}},"output_schema":{"type":"object"},"capabilities":["files"],"reuse":"auto","ask_each_time":true,"person_only":true,"grant":{"group":"files","fields":["path"]},"once_a_turn":true,"ends_with_short_reply":true})");
  // Writing directly and writing by way of a Value must give the same bytes, member order
  // included.
  EXPECT_EQ(json::dump(*json::to_value(d)), *json::to_text(d));
  // BLAKE3 of the text above.
  EXPECT_EQ(d.fingerprint(), "4d1a013ab42cd92048e46f91134026002ef1385fa4859891308a04453e4be1d1");
  // Text that cannot be written is fingerprinted as it would be repaired.
  auto bad = ActionDescriptor::create("x\xff", "", RiskTier::Read);
  // The lone byte 0xFF is not valid UTF-8, and U+FFFD is the character that replaces it.
  auto repaired = ActionDescriptor::create("x\uFFFD", "", RiskTier::Read);
  EXPECT_EQ(bad.fingerprint(), repaired.fingerprint());
}

// The misspelt "ask_each_tme" is dropped without an error, so the flag stays false. A null grant
// reads as no grant. An absent output_schema reads as null, unlike create, which fills in an
// object schema.
TEST(ActionDescriptor, ReadsWithDefaultsAndTheReaderMessages) {
  auto d = json::from_value<ActionDescriptor>(parse(
      R"({"name":"a.b","summary":"s","risk":"observe","input_schema":null,"ask_each_tme":true,"grant":null})"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->output_schema->is_null());
  EXPECT_FALSE(d->ask_each_time);
  EXPECT_FALSE(d->grant);
  EXPECT_EQ(
      *json::to_text(*d),
      R"({"name":"a.b","summary":"s","risk":"observe","input_schema":null,"output_schema":null,"reuse":"auto"})");
  const auto err = [](std::string_view t) {
    auto r = json::from_value<ActionDescriptor>(parse(t));
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(err(R"({"name":"a","risk":"read","input_schema":{}})"), "missing field `summary`");
  EXPECT_EQ(err(R"({"name":"a","summary":"s","risk":"read"})"), "missing field `input_schema`");
  EXPECT_EQ(err(R"({"name":"a","summary":"s","input_schema":{}})"), "missing field `risk`");
  // A flag may be absent but not null, whereas grant accepts null.
  EXPECT_EQ(err(R"({"name":"a","summary":"s","risk":"read","input_schema":{},"person_only":null})"),
            "invalid type: null, expected a boolean");
  // In array form the first four elements are required and the rest take defaults. Three elements
  // are therefore too few, though the message speaks of all 14.
  EXPECT_EQ(err(R"(["a","s","read",{}])"), "ok");
  EXPECT_EQ(err(R"(["a","s","read"])"),
            "invalid length 3, expected struct ActionDescriptor with 14 elements");
  EXPECT_EQ(err(R"(["a","s","read",{},null,[],"auto",false,false,null,false,false,false,false,1])"),
            "invalid length 15, expected fewer elements in array");
  EXPECT_EQ(err("7"), "invalid type: integer `7`, expected struct ActionDescriptor");
  // Repeated members can be seen only while reading text, because a parsed Value has already kept
  // just one of them. This check therefore uses read_error and not the err helper.
  EXPECT_EQ(read_error<ActionDescriptor>(
                R"({"name":"a","name":"a","summary":"s","risk":"read","input_schema":{}})"),
            "duplicate field `name`");
}

// A name without a dot is its own adapter, and one that starts with a dot has an empty adapter.
// Later dots do not matter: "a.b.c" gives "a".
TEST(ActionDescriptor, AdapterNameIsTheTextBeforeTheFirstDot) {
  const std::pair<const char*, const char*> cases[] = {{"files.read", "files"},
                                                       {"work.later", "work"},
                                                       {"plain", "plain"},
                                                       {"a.b.c", "a"},
                                                       {".x", ""}};
  for (auto [name, adapter] : cases)
    EXPECT_EQ(ActionDescriptor::create(name, "", RiskTier::Read).adapter_name(), adapter);
}

// The keys are inserted as z then a, but the text begins with "a.b". A key is not tied to the name
// of the descriptor under it: "z.b" holds "other.name", and reading back must not overwrite either
// with the other.
TEST(ActionDescriptor, MapsWriteInNameOrderAndKeepKeysApartFromNames) {
  DescriptorMap m;
  m["z.b"] = ActionDescriptor::create("other.name", "s", RiskTier::Read);
  m["a.b"] = ActionDescriptor::create("a.b", "s", RiskTier::Mutate);
  const std::string text = *json::to_text(m);
  EXPECT_EQ(text.substr(0, 7), R"({"a.b":)");
  auto back = json::from_text<DescriptorMap>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("z.b").name, "other.name");
  EXPECT_EQ(*json::to_text(DescriptorMap{}), "{}");
  EXPECT_EQ(json::from_text<DescriptorMap>("[]").error().message(),
            "invalid type: sequence, expected a map");
}

// Covers two things: sorting by name, and which changes to a descriptor alter its authority value.
TEST(ActionDescriptor, SortingAndAuthority) {
  std::vector<ActionDescriptor> list;
  for (const char* n : {"files.readx", "files.read", "b", "files.read", "a"})
    list.push_back(
        ActionDescriptor::create(n, n == std::string("b") ? "first b" : "", RiskTier::Read));
  // The two equal names are told apart by summary, so the check after sorting proves that the sort
  // is stable.
  list[3].summary = "second files.read";
  list[1].summary = "first files.read";
  sort_for_people(list);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "files.read", "files.read", "files.readx"}));
  EXPECT_EQ(list[2].summary, "first files.read");

  auto a = ActionDescriptor::create("x.y", "one", RiskTier::Read);
  auto b = ActionDescriptor::create("x.y", "two", RiskTier::Read);
  // Same schema as create supplies, with its members in the other order. Neither this nor the
  // different summary may change the authority value.
  b.input_schema = parse(R"({"properties":{},"type":"object"})");
  EXPECT_TRUE(json::equal(authority_value(a), authority_value(b)));
  b.person_only = true;
  EXPECT_FALSE(json::equal(authority_value(a), authority_value(b)));
  // The group of a grant is part of the authority value. Because a is moved from here, g2 is built
  // from a fresh descriptor.
  auto g1 = std::move(a).grant_per("g1", {});
  auto g2 = ActionDescriptor::create("x.y", "one", RiskTier::Read).grant_per("g2", {});
  EXPECT_FALSE(json::equal(authority_value(g1), authority_value(g2)));
  // Pins the number of members, so one added to or dropped from the authority value is noticed.
  EXPECT_EQ(authority_value(g1).size(), 7u);
}

// Times are in nanoseconds: the turn starts at 100 s, the earlier results date from 50 s and 150
// s, and the mutation from 160 s.
TEST(ReuseRule, DecidesWhenAnEarlierResultServes) {
  using vok_core::time::DateTime;
  const DateTime turn = DateTime::from_unix_nanos(100'000'000'000);
  const DateTime before = DateTime::from_unix_nanos(50'000'000'000);
  const DateTime during = DateTime::from_unix_nanos(150'000'000'000);
  const DateTime mutated = DateTime::from_unix_nanos(160'000'000'000);
  // Stands in for the artifact store: "art1" exists, any other id does not.
  const auto exists = [](std::string_view id) { return id == "art1"; };
  const Value none = Value::object();
  const Value names_art = parse(R"({"artifact":"art1"})");
  const Value names_gone = parse(R"({"artifact":"gone"})");
  const EarlierResult ok_before{true, before}, ok_during{true, during}, failed{false, during};
  struct Case {
    RiskTier risk;
    Reuse reuse;
    const Value* input;
    std::optional<EarlierResult> earlier;
    std::optional<DateTime> last_mutate;
    bool serves;
  };
  // Stable lets a successful read serve even from before the turn, but a mutation, a volatile
  // action, a failed result or no result does not serve. Under Auto, an observation from 150 s
  // serves because it falls inside the turn, unless something mutated after it, here at 160 s. A
  // read from 50 s serves under Auto if its input names an artifact that still exists; an
  // observation gets no such allowance.
  const Case cases[] = {
      {RiskTier::Read, Reuse::Stable, &none, ok_before, std::nullopt, true},
      {RiskTier::Mutate, Reuse::Stable, &none, ok_during, std::nullopt, false},
      {RiskTier::Read, Reuse::Volatile, &none, ok_during, std::nullopt, false},
      {RiskTier::Read, Reuse::Stable, &none, failed, std::nullopt, false},
      {RiskTier::Read, Reuse::Stable, &none, std::nullopt, std::nullopt, false},
      {RiskTier::Observe, Reuse::Auto, &none, ok_during, std::nullopt, true},
      {RiskTier::Observe, Reuse::Auto, &none, ok_during, mutated, false},
      {RiskTier::Observe, Reuse::Auto, &none, ok_before, std::nullopt, false},
      {RiskTier::Read, Reuse::Auto, &names_art, ok_before, std::nullopt, true},
      {RiskTier::Read, Reuse::Auto, &names_gone, ok_before, std::nullopt, false},
      {RiskTier::Observe, Reuse::Auto, &names_art, ok_before, std::nullopt, false},
  };
  // The loop runs by index so that a failure can report which row it was.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(
        earlier_result_serves(c.risk, c.reuse, *c.input, c.earlier, turn, c.last_mutate, exists),
        c.serves)
        << "case " << i;
  }
}

// "tell" and "then" are long enough to keep, so they fall as stop words, while "à" is too short.
// The underscore splits file_name in two, and lowering reaches letters such as Ü.
TEST(CatalogWords, SplitsLowersAndDropsShortAndStopWords) {
  using vok_core::catalog::words;
  EXPECT_EQ(words("Tell me: READ the file_name, then écrire à Ünïcode 42x"),
            (std::vector<std::string>{"read", "file", "name", "écrire", "ünïcode", "42x"}));
  // Repeats are merged after lowering, and the result no longer follows the order of the query.
  EXPECT_EQ(vok_core::catalog::query_words("web web search Web"),
            (std::vector<std::string>{"search", "web"}));
  // Only the part after the last dot counts, so data.tar.gz gives "gz". Dropped are one-letter
  // endings (x.c), names that begin with the dot (.bashrc) and endings made of digits alone
  // (v1.22).
  EXPECT_EQ(
      vok_core::catalog::extension_words("open (report.PDF), data.tar.gz x.c .bashrc v1.22 a.b1c"),
      (std::vector<std::string>{"pdf", "gz", "b1c"}));
}

// A query word that matches the name adds 2 and is not counted again for the summary: "read"
// against files.read, "Read a file" gives 2, not 3. A total of 1 is reported as no match.
TEST(CatalogRelevance, ScoresNameAndSummaryMatches) {
  using namespace vok_core::catalog;
  // The query is passed to relevance in two forms, its words and its file extensions, so
  // "report.pdf" can score through both.
  const auto score = [](const char* name, const char* summary, const char* query) {
    auto d = ActionDescriptor::create(name, summary, RiskTier::Read);
    const auto q = query_words(query);
    const auto e = extension_words(query);
    return relevance(d, q, e);
  };
  EXPECT_EQ(score("files.read", "Read a file", "read"), 2u);
  EXPECT_EQ(score("files.read", "", "filesystem"), 2u);        // name word begins the query word
  EXPECT_EQ(score("spreadsheet.open", "", "spread"), 2u);      // query word begins a name word
  EXPECT_FALSE(score("web.fetch", "", "fet"));                 // three bytes match only exactly
  EXPECT_FALSE(score("x.y", "Fetch a page", "fetch"));         // short summary match adds 1
  EXPECT_EQ(score("x.y", "Download pages", "downloads"), 2u);  // long summary match adds 2
  EXPECT_EQ(score("x.y", "Opens pdf documents", "show me report.pdf"), 3u);  // extension 2, word 1
  EXPECT_EQ(score("files.read", "Read files", "read files"), 4u);
  const std::vector<ActionDescriptor> offered = {
      ActionDescriptor::create("web.search", "Search the web", RiskTier::Observe),
      ActionDescriptor::create("files.search", "Search files", RiskTier::Read),
      ActionDescriptor::create("files.write", "Write", RiskTier::Mutate),
  };
  // files.search 4, files.write 2 (rides on files), web.search 2 (below 3, adapter web) dropped.
  EXPECT_EQ(matching_actions(offered, "search files", 5),
            (std::vector<std::string>{"files.search", "files.write"}));
  // Equal scores come in name order.
  EXPECT_EQ(matching_actions(offered, "search", 5),
            (std::vector<std::string>{"files.search", "web.search"}));
  // The limit is applied after ranking, so the better-placed action survives even though
  // web.search was offered first.
  EXPECT_EQ(matching_actions(offered, "search", 1), (std::vector<std::string>{"files.search"}));
  EXPECT_TRUE(matching_actions(offered, "search", 0).empty());
  // These words are all dropped from the query, which leaves nothing to match and gives an empty
  // list.
  EXPECT_TRUE(matching_actions(offered, "go to it", 5).empty());
}

TEST(CatalogMatching, KeepsNearTopScoresAndTheirAdaptersWeakerActions) {
  using namespace vok_core::catalog;
  // Against the request below: a.alpha_bravo_charlie scores 6 (three name words),
  // b.alpha_bravo 5 (two name words, "delta" begins the 6-byte summary word: +1),
  // a.alpha 3 (one name word, +1 from the summary), c.delta 2.
  const auto d = [](const char* name, const char* summary) {
    return ActionDescriptor::create(name, summary, RiskTier::Read);
  };
  // Offered from weakest to strongest, so the expected order can come only from the scores.
  const std::vector<ActionDescriptor> offered = {
      d("c.delta", ""),
      d("a.alpha", "bravos"),
      d("b.alpha_bravo", "deltas"),
      d("a.alpha_bravo_charlie", ""),
  };
  const std::string_view request = "alpha bravo charlie delta";
  // The threshold is 5: a.alpha rides on its adapter a, c.delta is dropped.
  EXPECT_EQ(matching_actions(offered, request, 5),
            (std::vector<std::string>{"a.alpha_bravo_charlie", "b.alpha_bravo", "a.alpha"}));
  // The limit also counts actions that ride on their adapter. With room for one, just the top
  // score remains.
  EXPECT_EQ(matching_actions(offered, request, 1),
            (std::vector<std::string>{"a.alpha_bravo_charlie"}));
}

}  // namespace
