// A resource reference and an operation read from their JSON forms as every party writes
// them, with the reader's exact messages for what is not one; the kinds' table of which
// resource each operation acts on.
#include "vok_core/resource.hpp"

#include <gtest/gtest.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/resource_operation.hpp"

namespace vok_core::resource {
namespace {

// Reads references and operations from JSON text, compares them with expected values, and writes
// them again to pin the one form the writer uses. Several spellings lead to the same value, so the
// tables hold the input, the value and the rewritten text side by side. Refusals are checked by
// exact message, and equality and the request keys show which differences between references and
// requests count. The last part walks the table that ties each operation to the resource kinds it
// accepts.
constexpr std::string_view kLoc = R"({"runtime":"rt","project":"p","session":"s"})";

// The rest has to begin with a comma or be empty, since it is pasted right after the location.
// with_loc("") gives an object holding the location alone.
std::string with_loc(std::string_view rest) {
  return "{\"location\":" + std::string(kLoc) + std::string(rest) + "}";
}

TEST(ResourceRef, ReadsWhatItWrites) {
  ResourceRef ref;
  ref.location = {"rt", "proj", "sess"};
  ref.kind = ResourceKind::Terminal;
  ref.id = "term-1";
  // Both scopes have to survive the trip: the default chat authority, which is left out of the
  // text, and a project route, which is written in full.
  for (const auto& authority :
       {ResourceAuthority{}, ResourceAuthority{ResourceAuthority::Scope::Project, "route-1"}}) {
    ref.authority = authority;
    const auto text = json::to_text(ref);
    ASSERT_TRUE(text);
    const auto back = json::from_text<ResourceRef>(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error().message();
    EXPECT_EQ(*back, ref);
  }
}

TEST(ResourceRef, ReadsEveryFormASenderMayWrite) {
  struct Case {
    std::string text;
    ResourceRef want;
    std::string written;
  };
  const ResourceLocation loc{"rt", "p", "s"};
  const std::string loc_text(kLoc);
  const ResourceAuthority chat{};
  const ResourceAuthority route{ResourceAuthority::Scope::Project, "r1"};
  // The third member is what the writer makes of the value, so where it differs from the input it
  // shows what is normalised: member order, defaults filled in, a chat authority dropped, and
  // arrays turned into objects. A project authority with an empty route is still written, because
  // the scope decides and not the route.
  const Case cases[] = {
      // No id and no authority: the empty id and the chat's, written back with "id".
      {with_loc(R"(,"kind":"file")"),
       {loc, ResourceKind::File, "", chat},
       with_loc(R"(,"kind":"file","id":"")")},
      // A chat authority is never written, a route it carries is dropped.
      {with_loc(R"(,"kind":"file","id":"a","authority":{"scope":"chat","route":"x"})"),
       {loc, ResourceKind::File, "a", chat},
       with_loc(R"(,"kind":"file","id":"a")")},
      {with_loc(R"(,"kind":"terminal","id":"t","authority":{"route":"r1","scope":"project"})"),
       {loc, ResourceKind::Terminal, "t", route},
       with_loc(R"(,"kind":"terminal","id":"t","authority":{"scope":"project","route":"r1"})")},
      {with_loc(R"(,"kind":"terminal","authority":{"scope":"project","route":""})"),
       {loc, ResourceKind::Terminal, "", {ResourceAuthority::Scope::Project, ""}},
       with_loc(R"(,"kind":"terminal","id":"","authority":{"scope":"project","route":""})")},
      // Unknown members anywhere are skipped; the kind may be a one-member object.
      {R"({"extra":1,"location":{"runtime":"rt","project":"p","session":"s","x":2},"kind":{"file":null}})",
       {loc, ResourceKind::File, "", chat},
       with_loc(R"(,"kind":"file","id":"")")},
      // The array forms.
      {"[" + loc_text + R"(,"terminal"])",
       {loc, ResourceKind::Terminal, "", chat},
       with_loc(R"(,"kind":"terminal","id":"")")},
      {R"([["rt","p","s"],"terminal","t",["project","r1"]])",
       {loc, ResourceKind::Terminal, "t", route},
       with_loc(R"(,"kind":"terminal","id":"t","authority":{"scope":"project","route":"r1"})")},
      {R"([["rt","p",""],"file","f",["chat"]])",
       {{"rt", "p", ""}, ResourceKind::File, "f", chat},
       R"({"location":{"runtime":"rt","project":"p","session":""},"kind":"file","id":"f"})"},
  };
  for (const auto& c : cases) {
    // Parsing is kept apart from reading, so a mistyped table entry stops at the parse check and
    // is not taken for a refusal by the reader.
    const auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    const auto read = json::from_value<ResourceRef>(*value);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.want) << c.text;
    EXPECT_EQ(*json::to_text(*read), c.written) << c.text;
  }
}

TEST(ResourceRef, RefusesWhatIsNotAReferenceWithTheReadersMessage) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Absent and null are different: id and authority may be left out, but a null in either is
  // refused. A reference in array form may stop after the kind, while a location needs all three
  // elements. In an authority array the length is counted after the scope, so ["project"] reports
  // 0 and ["project","r","x"] reports 2. The chat scope takes no further element there, although
  // its object form lets a route pass and drops it.
  const Case cases[] = {
      {R"("terminal")", "invalid type: string \"terminal\", expected struct ResourceRef"},
      {R"({"location":5,"kind":"file"})",
       "invalid type: integer `5`, expected struct ResourceLocation"},
      {R"({"kind":"file"})", "missing field `location`"},
      {with_loc(""), "missing field `kind`"},
      {R"({"location":{"runtime":"","project":""},"kind":"file","id":"x"})",
       "missing field `session`"},
      {R"({"location":{"project":"","session":""},"kind":"file"})", "missing field `runtime`"},
      {with_loc(R"(,"kind":"file","id":null)"), "invalid type: null, expected a string"},
      {R"({"location":{"runtime":1,"project":"","session":""},"kind":"file"})",
       "invalid type: integer `1`, expected a string"},
      {with_loc(R"(,"kind":"Terminal")"),
       "unknown variant `Terminal`, expected one of `terminal`, `file`, `process`, `artifact`, "
       "`invocation`, `browser`, `picture`, `extension`, `project`"},
      {with_loc(R"(,"kind":3)"), "invalid type: integer `3`, expected string or map"},
      {with_loc(R"(,"kind":{})"), "invalid value: map, expected map with a single key"},
      {with_loc(R"(,"kind":{"file":1})"), "invalid type: integer `1`, expected unit"},
      {with_loc(R"(,"kind":"file","authority":null)"),
       "invalid type: null, expected internally tagged enum ResourceAuthority"},
      {with_loc(R"(,"kind":"file","authority":{})"), "missing field `scope`"},
      {with_loc(R"(,"kind":"file","authority":{"scope":"Chat"})"),
       "unknown variant `Chat`, expected `chat` or `project`"},
      {with_loc(R"(,"kind":"file","authority":{"scope":1})"),
       "invalid type: integer `1`, expected variant identifier"},
      {with_loc(R"(,"kind":"terminal","authority":{"scope":"project"})"), "missing field `route`"},
      {with_loc(R"(,"kind":"terminal","authority":{"scope":"project","route":7})"),
       "invalid type: integer `7`, expected a string"},
      {"[" + std::string(kLoc) + "]",
       "invalid length 1, expected struct ResourceRef with 4 elements"},
      {R"([["rt","p"],"file"])",
       "invalid length 2, expected struct ResourceLocation with 3 elements"},
      {R"([["rt","p","s","x"],"file"])", "invalid length 4, expected fewer elements in array"},
      {R"([["rt","p","s"],"file","f",["chat"],1])",
       "invalid length 5, expected fewer elements in array"},
      {R"([["rt","p","s"],"terminal","t",["project"]])",
       "invalid length 0, expected struct variant ResourceAuthority::Project with 1 element"},
      {R"([["rt","p","s"],"terminal","t",["project","r","x"]])",
       "invalid length 2, expected 1 element in sequence"},
      {R"([["rt","p","s"],"terminal","t",["chat","x"]])",
       "invalid length 1, expected 0 elements in sequence"},
      {R"([["rt","p","s"],"terminal","t",[]])", "missing field `scope`"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    // The value is already parsed here, so an array with too many elements is reported by its
    // length. The project tests read from text, where the same mistake gives "trailing
    // characters".
    const auto r = json::from_value<ResourceRef>(*value);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ResourceRef, ReferencesThatDifferOnlyInAuthorityAreDifferent) {
  // The trailing empty braces are the default authority, which is the chat's.
  ResourceRef chat{{"rt", "p", ""}, ResourceKind::Terminal, "t", {}};
  ResourceRef routed = chat;
  routed.authority = {ResourceAuthority::Scope::Project, "R"};
  EXPECT_NE(chat, routed);
  // Routes are compared by case, so R and r name different references.
  ResourceRef other_case = routed;
  other_case.authority.route = "r";
  EXPECT_NE(routed, other_case);
}

// The once-per-request keys digest the compact JSON of the location and the request (and the
// turn's thread, null for none), so a repeated request names the same key on every runtime.
TEST(ResourceRef, RequestKeysDigestTheLocationAndTheRequest) {
  const ResourceLocation loc{"a", "b", "c"};
  // Written out by hand instead of through the codec, so a change in the location's member order
  // or spacing would show up as a different key.
  const std::string create = R"([{"runtime":"a","project":"b","session":"c"},"d"])";
  const std::string turn = R"([{"runtime":"a","project":"b","session":"c"},"d",null])";
  // The lengths guard the hand-written texts: the location object takes 43 characters, and the
  // brackets, the comma and "d" add 6 to make 49. The turn's text adds ",null", which makes 54.
  ASSERT_EQ(create.size(), 49u);
  ASSERT_EQ(turn.size(), 54u);
  EXPECT_EQ(chat_create_key(loc, "d"), "chat-create:" + hash::sha256_hex(create));
  EXPECT_EQ(chat_turn_key(loc, "d", std::nullopt), "chat-turn:" + hash::sha256_hex(turn));
  // A SHA-256 digest is 64 hex digits, so the prefix of 12 characters gives 76 and the prefix of
  // 10 gives 74.
  EXPECT_EQ(chat_create_key(loc, "d").size(), 76u);
  EXPECT_EQ(chat_turn_key(loc, "d", std::nullopt).size(), 74u);
  // A thread that is present takes the place of null as a JSON string, quotes included.
  EXPECT_EQ(
      chat_turn_key(loc, "d", "t"),
      "chat-turn:" + hash::sha256_hex(R"([{"runtime":"a","project":"b","session":"c"},"d","t"])"));
  // An empty thread is not the absent one.
  EXPECT_NE(chat_turn_key(loc, "d", ""), chat_turn_key(loc, "d", std::nullopt));
  // The request's text escaped as the JSON layer escapes: quote, line feed and U+0001; the
  // solidus, DEL and a non-ASCII letter as they are.
  EXPECT_EQ(
      chat_create_key(loc, "q\"\n\x01/\x7f\u00e9"),
      "chat-create:" + hash::sha256_hex("[{\"runtime\":\"a\",\"project\":\"b\",\"session\":\"c\"},"
                                        "\"q\\\"\\n\\u0001/\x7f\u00e9\"]"));
}

TEST(ResourceOperation, ReadsItsFormsAndWritesKindThenInput) {
  struct Case {
    const char* text;
    OperationKind kind;
    const char* written;
  };
  // The input may be any JSON value and comes back unchanged, as the object and the array show.
  // When it is absent the writer still puts it out as null, and the kind goes first whatever order
  // was read. Like a resource kind, an operation kind may also be a one-member object with a null
  // inside.
  const Case cases[] = {
      {R"({"kind":"file_read"})", OperationKind::FileRead, R"({"kind":"file_read","input":null})"},
      {R"({"input":{"path":"a"},"extra":1,"kind":"files"})", OperationKind::Files,
       R"({"kind":"files","input":{"path":"a"}})"},
      {R"(["terminal_close"])", OperationKind::TerminalClose,
       R"({"kind":"terminal_close","input":null})"},
      {R"(["usage",[1]])", OperationKind::Usage, R"({"kind":"usage","input":[1]})"},
      {R"({"kind":{"subscribe":null}})", OperationKind::Subscribe,
       R"({"kind":"subscribe","input":null})"},
      {R"({"kind":"browser_close"})", OperationKind::BrowserClose,
       R"({"kind":"browser_close","input":null})"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_value<ResourceOperation>(*json::parse(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(read->kind, c.kind) << c.text;
    EXPECT_EQ(*json::to_text(*read), c.written) << c.text;
  }
}

TEST(ResourceOperation, RefusesWhatIsNotAnOperation) {
  // Builds the list of names that the unknown-variant message ends with, such as "one of
  // `subscribe`, `unsubscribe`, ...". The casts rely on the enumerators running from 0 to
  // kOperationKinds - 1 without a gap, in the order the message uses.
  std::string every = "one of ";
  for (std::size_t i = 0; i < kOperationKinds; ++i)
    every += (i ? ", `" : "`") + std::string(json_name(static_cast<OperationKind>(i))) + "`";
  struct Case {
    const char* text;
    std::string message;
  };
  // The kind is the one required member: an array holding just a kind reads, an empty one does
  // not. An object used as the kind is checked for having a single member before its names matter,
  // so the entry with a and b is refused for its size and not for an unknown name.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct ResourceOperation"},
      {R"({"input":1})", "missing field `kind`"},
      {"[]", "invalid length 0, expected struct ResourceOperation with 2 elements"},
      {R"(["files",1,2])", "invalid length 3, expected fewer elements in array"},
      {R"({"kind":"FileRead"})", "unknown variant `FileRead`, expected " + every},
      {R"({"kind":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"kind":{"a":null,"b":null}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"subscribe":1}})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    const auto r = json::from_value<ResourceOperation>(*json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // The expected list comes from json_name itself, so a renamed kind would change both sides of
  // the comparison above. These two checks pin the first three and the last two names as literal
  // text.
  EXPECT_NE(every.find("`subscribe`, `unsubscribe`, `terminal_open`"), std::string::npos);
  EXPECT_TRUE(every.ends_with("`browser_stop`, `browser_close`"));
}

TEST(ResourceOperation, EachKindActsOnItsResourceKind) {
  using R = ResourceKind;
  using O = OperationKind;
  // (operation, the one resource kind it accepts): the first and last kind of every family.
  const std::pair<O, R> families[] = {
      {O::TerminalOpen, R::Terminal},
      {O::TerminalClose, R::Terminal},
      {O::Processes, R::Process},
      {O::ProcessStop, R::Process},
      {O::Files, R::File},
      {O::FileOpen, R::File},
      {O::UploadCancel, R::File},
      {O::Workspace, R::Project},
      {O::Usage, R::Project},
      {O::Artifacts, R::Artifact},
      {O::Artifact, R::Artifact},
      {O::Invocation, R::Invocation},
      {O::Picture, R::Picture},
      {O::ComputerPicture, R::Picture},
      {O::RunAction, R::Project},
      {O::Focus, R::Project},
      {O::Extension, R::Extension},
      {O::BrowserOpen, R::Browser},
      {O::BrowserClose, R::Browser},
  };
  // Each listed operation is tried on all nine resource kinds, so the table proves the refusals as
  // well as the one acceptance. The index is cast to the enum, and a new resource kind would need
  // the bound 9 raised here and in the loops below.
  for (const auto& [op, only] : families)
    for (std::uint8_t k = 0; k < 9; ++k)
      EXPECT_EQ(accepts(op, static_cast<R>(k)), static_cast<R>(k) == only)
          << display_name(op) << " on " << display_name(static_cast<R>(k));
  // The subscriptions are the exception and take the three kinds whose enum values are 0, 1 and 2.
  // Reordering the resource kinds would therefore break this check.
  for (const O op : {O::Subscribe, O::Unsubscribe})
    for (std::uint8_t k = 0; k < 9; ++k)
      EXPECT_EQ(accepts(op, static_cast<R>(k)), k <= 2) << display_name(static_cast<R>(k));
  // Every kind accepts exactly one resource kind, but the subscriptions three.
  for (std::size_t i = 0; i < kOperationKinds; ++i) {
    // The families name just some of the operations, so this count covers the rest. It shows how
    // many kinds an operation accepts, not which. The test i < 2 relies on Subscribe and
    // Unsubscribe being the first two enumerators.
    int n = 0;
    for (std::uint8_t k = 0; k < 9; ++k) n += accepts(static_cast<O>(i), static_cast<R>(k));
    EXPECT_EQ(n, i < 2 ? 3 : 1) << json_name(static_cast<O>(i));
  }
  // The message uses the display names, TerminalRead and File, and not the JSON names
  // terminal_read and file.
  EXPECT_EQ(not_valid_for(O::TerminalRead, R::File),
            "operation TerminalRead is not valid for File");
  EXPECT_EQ(not_valid_for(O::Subscribe, R::Artifact),
            "operation Subscribe is not valid for Artifact");
  // Spot checks on names of several words, which must come out joined and capitalised exactly like
  // the enumerators.
  EXPECT_EQ(display_name(O::AutomationAcknowledgeStart), "AutomationAcknowledgeStart");
  EXPECT_EQ(display_name(O::FileSnapshotOpen), "FileSnapshotOpen");
}

}  // namespace
}  // namespace vok_core::resource
