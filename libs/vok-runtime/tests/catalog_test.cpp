// The catalog: the meta-tools' definitions byte for byte, the meta-tool name test, the
// action-name split, the capability index, one adapter's actions, a loaded action's tool
// definition and the ranking of a registry's actions against a request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/catalog/meta_tools.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::catalog {
namespace {

using vok_core::ActionDescriptor;
using vok_core::RiskTier;
using vok_core::json::Value;

// Expected text of one definition. The schema is kept as a string and not as parsed JSON, so a
// change in key order counts as a difference too.
struct GoldenDef {
  const char* name;
  const char* description;
  const char* parameters;  // compact JSON, keys in the order sent
};

// Every definition as the model is sent it, in the order of all switches on.
const GoldenDef kGolden[] = {
    {"load_action",
     "Load an action from the capability index so you can call it. Returns its summary; its "
     "input schema is then available.",
     R"json({"type":"object","required":["name"],"properties":{"name":{"type":"string","description":"action name from the index, e.g. fs.read"}}})json"},
    {"get_evidence",
     "Read the full output of a tool you already ran, by the id in its [inv:...] reference. "
     "Use match to find lines in a large output.",
     R"json({"type":"object","required":["invocation"],"properties":{"invocation":{"type":"string","description":"id from [inv:1a2b3c]"},"path":{"type":"string","description":"dotted key path into the output"},"match":{"type":"string","description":"keep only items or lines containing this text"},"offset":{"type":"integer","description":"skip this many items"},"limit":{"type":"integer","description":"max items (default 40)"}}})json"},
    {"search_evidence",
     "Search the text of files and documents stored in this project. It does not search tool "
     "results (use get_evidence) and does not run tools.",
     R"json({"type":"object","required":["query"],"properties":{"query":{"type":"string"},"limit":{"type":"integer","description":"max hits (default 10)"}}})json"},
    {"record_state",
     "Update the working state that persists across turns: a finding (cite evidence), a "
     "hypothesis, a rejected hypothesis, an open question, the next action, or a note. "
     "Optional graph edits: experiment, link.",
     R"json({"type":"object","required":["kind","text"],"properties":{"kind":{"type":"string","enum":["finding","hypothesis","reject","interesting","question","next_action","note","experiment","link"]},"text":{"type":"string"},"claim_type":{"type":"string","enum":["fact","inference","hypothesis","unknown"]},"cites":{"type":"array","items":{"type":"string"},"description":"e.g. inv:1a2b3c"},"tests":{"type":"string","description":"experiment: what it tests"},"from":{"type":"string","description":"link: source"},"to":{"type":"string","description":"link: target"},"rel":{"type":"string","enum":["supports","contradicts","derived-from","tested-by","unresolved"]}}})json"},
    {"present",
     "Show the user something beside the conversation: a file of the project (any kind VOK "
     "reads opens in its own view), a stored artifact, evidence, the terminal, the browser, "
     "or a view the app adds. The user's browser opens any address, this machine's too "
     "(http://localhost:3000).",
     R"json({"type":"object","required":["view"],"properties":{"view":{"type":"string","description":"file (with path), artifact (with its id), evidence (locator inv:…), terminal (locator: a command typed at its prompt for the user to run), browser (locator: the address), or an app's view"},"artifact":{"type":"string"},"path":{"type":"string"},"locator":{"type":"string","description":"evidence: inv:…; browser: the address; terminal: the command"},"pane":{"type":"string"},"note":{"type":"string"}}})json"},
    {"search_knowledge",
     "Search external, public knowledge (docs, references) — separate from this project's "
     "evidence. Use it to recall how something generally works. Results are cited "
     "[kb:source]; this is background, NOT an observation about the target — confirm on the "
     "target before asserting it.",
     R"json({"type":"object","required":["query"],"properties":{"query":{"type":"string"},"limit":{"type":"integer","description":"max snippets (default 4)"}}})json"},
    {"find_capability",
     "Reason about capabilities, not tool names. Given the kind of information you need (a "
     "capability slug from the index, or a free-text description), returns which loaded "
     "actions serve it, or reports it is not available so you can propose acquiring it.",
     R"json({"type":"object","required":["need"],"properties":{"need":{"type":"string","description":"a capability slug or a short description of the information you need"}}})json"},
    {"propose_capability",
     "When a capability is NOT AVAILABLE, discover whether a known provider could supply it. "
     "Returns candidate providers with provenance, dependencies, and the exact check/install "
     "commands — an auditable proposal. This only reads; it installs nothing.",
     R"json({"type":"object","required":["need"],"properties":{"need":{"type":"string","description":"a capability slug or a description of what you need"}}})json"},
    {"acquire_capability",
     "Ask for a capability this agent does not have yet: one listed under CAN BE ADDED, or one "
     "find_capability or propose_capability named. It changes what the agent can do, so the "
     "person is asked first; without their yes nothing changes and you get the plan. Once "
     "added, its tools are ready to call.",
     R"json({"type":"object","required":["need"],"properties":{"need":{"type":"string","description":"the capability to add, by its name or id"}}})json"},
};

// Works for any element type whose name member converts to std::string, so tool definitions and
// listed actions share it. Order and duplicates are kept, which lets callers compare order as well
// as content.
template <typename Named>
std::vector<std::string> names_of(const std::vector<Named>& named) {
  std::vector<std::string> out;
  for (const auto& n : named) out.push_back(n.name);
  return out;
}

TEST(MetaToolDefs, AreSentByteForByte) {
  const auto defs = meta_tool_defs({.knowledge = true, .acquisition = true, .present = true});
  // This has to be an ASSERT: the loop indexes kGolden by the size of defs, so a longer list would
  // read past the end of the array if the test went on.
  ASSERT_EQ(defs.size(), std::size(kGolden));
  for (std::size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].name, kGolden[i].name);
    EXPECT_EQ(defs[i].description, kGolden[i].description) << kGolden[i].name;
    // Compares the serialized text, so reordered keys or added blanks fail even where the JSON
    // would mean the same. The streamed name tells which definition differs.
    EXPECT_EQ(defs[i].parameters->dump(), kGolden[i].parameters) << kGolden[i].name;
  }
}

TEST(MetaToolDefs, SwitchesChooseTheOptionalOnesInFixedOrder) {
  struct Case {
    MetaToolSwitches switches;
    std::vector<std::string> names;
  };
  // These four are expected with every switch off, and they come first in each case below.
  const std::vector<std::string> always = {"load_action", "get_evidence", "search_evidence",
                                           "record_state"};
  const auto plus = [&](std::vector<std::string> more) {
    // Each call starts from a fresh copy, so the names added for one case don't leak into the
    // next.
    auto out = always;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // The acquisition switch brings in its three tools together. In the last case present comes
  // before search_knowledge although knowledge is set first in the initializer: the order of the
  // result belongs to meta_tool_defs, not to the way the switches are written.
  const Case cases[] = {
      {{}, always},
      {{.present = true}, plus({"present"})},
      {{.knowledge = true}, plus({"search_knowledge"})},
      {{.acquisition = true},
       plus({"find_capability", "propose_capability", "acquire_capability"})},
      {{.knowledge = true, .acquisition = true, .present = true},
       plus({"present", "search_knowledge", "find_capability", "propose_capability",
             "acquire_capability"})},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(meta_tool_defs(c.switches)), c.names);
}

// Eleven names are recognized but at most nine definitions are sent: list_actions and record_note
// count as meta-tools although meta_tool_defs gives no definition for them, even with all switches
// on.
TEST(MetaTools, ExactlyTheElevenNamesAreMetaTools) {
  for (auto name : {"load_action", "list_actions", "get_evidence", "search_evidence",
                    "record_state", "record_note", "present", "search_knowledge", "find_capability",
                    "propose_capability", "acquire_capability"})
    EXPECT_TRUE(is_meta_tool(name)) << name;
  // Same lengths as meta-tool names but other bytes, case, blanks, action names.
  for (auto name : {"", "Present", "present ", "load_actioN", "record_notes", "files.read",
                    "search_evidencE", "list.actions", "propose_capabilitY", "record"})
    EXPECT_FALSE(is_meta_tool(name)) << name;
}

TEST(MetaTools, SplitActionCutsAtTheFirstDot) {
  struct Case {
    const char* name;
    const char* adapter;
    const char* verb;
  };
  // Only the first dot separates, so a.b.c gives a and b.c, and later dots stay in the verb.
  // Without a dot the whole name is the adapter part and the verb is empty, which makes files and
  // files. split alike. A leading dot gives an empty adapter part, and an empty name gives two
  // empty parts.
  for (const Case& c :
       {Case{"files.read", "files", "read"}, Case{"a.b.c", "a", "b.c"}, Case{"files.", "files", ""},
        Case{".read", "", "read"}, Case{"files", "files", ""}, Case{"", "", ""}}) {
    const auto [adapter, verb] = split_action(c.name);
    EXPECT_EQ(adapter, c.adapter) << c.name;
    EXPECT_EQ(verb, c.verb) << c.name;
  }
}

// An adapter offering the descriptors it is given, with an optional summary.
class ListedAdapter : public vok_tools::Adapter {
 public:
  // The adapter's name and its actions' names are independent here: nothing forces an action to
  // start with the adapter's name. The lookup test below relies on this.
  ListedAdapter(std::string name, std::vector<ActionDescriptor> actions,
                std::optional<std::string> summary)
      : name_(std::move(name)), actions_(std::move(actions)), summary_(std::move(summary)) {}

  std::string name() override { return name_; }
  std::vector<ActionDescriptor> actions() override { return actions_; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    // Satisfies the interface with a default value, whatever the action or arguments. The catalog
    // tests are about names, summaries and descriptors, not about results.
    return vok_tools::ActionOutput(Value());
  }
  // Absent and empty summaries are different cases: std::nullopt means the adapter has none, while
  // an empty string is a summary that happens to be blank.
  std::optional<std::string> summary() override { return summary_; }

 private:
  std::string name_;
  std::vector<ActionDescriptor> actions_;
  std::optional<std::string> summary_;
};

// Returns a shared_ptr ready for register_adapter. Leaving out the summary means std::nullopt, not
// an empty string.
std::shared_ptr<ListedAdapter> adapter(std::string name, std::vector<ActionDescriptor> actions,
                                       std::optional<std::string> summary = std::nullopt) {
  return std::make_shared<ListedAdapter>(std::move(name), std::move(actions), std::move(summary));
}

// The defaults, read tier and empty summary, let a test spell out only the properties it depends
// on.
ActionDescriptor action(std::string name, RiskTier risk = RiskTier::Read,
                        std::string summary = "") {
  return ActionDescriptor::create(std::move(name), std::move(summary), risk);
}

// Adapters are registered out of name order, and files lists its write action first, so the sorted
// lines and sorted names in the expected text can't come from registration order.
TEST(CapabilityIndex, OneLinePerAdapterPartInNameOrder) {
  vok_tools::Registry registry;
  registry.register_adapter(adapter("web", {action("web.search", RiskTier::Observe)}));
  // One mutating action among two read-only ones labels the whole line changes-state, so the label
  // warns about the riskiest action in the group. In the same way web stays at observe although
  // web.fetch is only a read.
  registry.register_adapter(
      adapter("files",
              {action("files.write", RiskTier::Mutate), action("files.read"), action("files.list")},
              "Project files"));
  // The blank summary is still printed, as an empty pair of parentheses after notes.add.
  registry.register_adapter(adapter("notes", {action("notes.add")}, ""));
  // A second adapter named web: its actions join the web line, its summary wins.
  registry.register_adapter(adapter("web", {action("web.fetch")}, "The web"));
  EXPECT_EQ(capability_index(registry),
            "Tools (use load_action(name) to get an action's schema before calling it):\n"
            "- files [changes-state]: files.list, files.read, files.write (Project files)\n"
            "- notes [read-only]: notes.add ()\n"
            "- web [observe]: web.fetch, web.search (The web)\n");
  // An empty registry still yields the heading line, not an empty string.
  EXPECT_EQ(capability_index(vok_tools::Registry{}),
            "Tools (use load_action(name) to get an action's schema before calling it):\n");
}

TEST(CatalogLookup, ListActionsComparesTheWholeAdapterPart) {
  vok_tools::Registry registry;
  // The second action has no dot, so its whole name is the adapter part and it belongs to files
  // too.
  registry.register_adapter(adapter("files", {action("files.read"), action("files")}));
  // This name begins with the same letters as files, so a plain prefix comparison would wrongly
  // include it.
  registry.register_adapter(adapter("filesystem", {action("filesystem.read")}));
  // Registered under the adapter more, yet expected in the files list: the action's own name
  // decides, not the adapter that offers it.
  registry.register_adapter(adapter("more", {action("files.write")}));
  // The result keeps registration order. Sorting by name would put files ahead of files.read.
  EXPECT_EQ(names_of(list_actions(registry, "files")),
            (std::vector<std::string>{"files.read", "files", "files.write"}));
  EXPECT_TRUE(list_actions(registry, "nothing").empty());
}

// The description is the risk label, a space and the action's summary. Each tier has its own
// label, the same wording that the capability index uses.
TEST(CatalogLookup, ActionToolDefCarriesRiskLabelAndSchema) {
  struct Case {
    RiskTier risk;
    const char* description;
  };
  for (const Case& c : {Case{RiskTier::Read, "[read-only] Read a file"},
                        Case{RiskTier::Observe, "[observe] Read a file"},
                        Case{RiskTier::Mutate, "[changes-state] Read a file"}}) {
    // The schema is attached to the descriptor first, so the comparison of the dump below shows
    // that it reaches the tool definition with its content and key order unchanged.
    const auto d = action("files.read", c.risk, "Read a file")
                       .with_input_schema(Value::parse(
                           R"({"type":"object","properties":{"path":{"type":"string"}}})"));
    const auto def = action_tooldef(d);
    EXPECT_EQ(def.name, "files.read");
    EXPECT_EQ(def.description, c.description);
    EXPECT_EQ(def.parameters->dump(),
              R"({"type":"object","properties":{"path":{"type":"string"}}})");
  }
}

TEST(CatalogLookup, MatchingActionsRanksTheRegistrysActions) {
  vok_tools::Registry registry;
  // The sheets adapter goes in first and its action comes last by name, so the cases can tell
  // ranking by score from ordering by name.
  registry.register_adapter(
      adapter("sheets", {action("sheets.open", RiskTier::Read, "Open xlsx workbooks")}));
  registry.register_adapter(
      adapter("docs", {action("docs.reports", RiskTier::Read, "List the reports"),
                       action("docs.summarize", RiskTier::Read, "Write a reporting summary"),
                       action("docs.reader", RiskTier::Read, "A reader")}));
  struct Case {
    const char* need;
    std::size_t limit;
    std::vector<std::string> names;
  };
  // In the first case sheets.open scores 3 and docs.reader 2, so the higher score leads although
  // docs.reader sorts first by name. Actions that match nothing are left out, so a limit of 5 can
  // return two names. A limit of 1 cuts the list after ranking and keeps the first of the tied
  // pair. A request without a matching word gives an empty list and not the whole registry, and a
  // limit of 0 means no results, not unlimited ones.
  const Case cases[] = {
      // sheets.open: the extension xlsx 2 and the summary word xlsx 1; docs.reader: read
      // begins a name word, 2.
      {"read the quarterly spreadsheet.xlsx", 5, {"sheets.open", "docs.reader"}},
      // please, get and the are stop words; report begins the name word reports (+2) and
      // the long summary word reporting (+2); equal scores in name order.
      {"please get the report", 5, {"docs.reports", "docs.summarize"}},
      {"please get the report", 1, {"docs.reports"}},
      {"go to it", 5, {}},
      {"please get the report", 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matching_actions(registry, c.need, c.limit), c.names) << c.need;
}

}  // namespace
}  // namespace vok_runtime::catalog
