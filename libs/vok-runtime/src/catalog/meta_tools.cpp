// The meta-tools' definitions as the model is sent them (descriptions and input schemas,
// keys in the order the model sees), the meta-tool name test and the action-name split.
#include "vok_runtime/catalog/meta_tools.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_runtime::catalog {

namespace {

using vok_core::json::Value;
using vok_model::ToolDef;

// One property of a meta-tool's input schema. An empty description writes none.
struct Prop {
  std::string_view name;
  std::string_view type;
  // Adds the name to the schema's top-level "required" list; nothing is written inside the
  // property itself.
  bool required = false;
  std::string_view description = {};
  // These are views, as are the other texts here. The definitions below fill them from string
  // literals, and schema copies them into JSON strings. Designated initialisers must follow the
  // field order, so moving a field breaks the definitions that name it.
  std::vector<std::string_view> choices = {};  // written as "enum" when given
  bool text_items = false;                     // "items": {"type": "string"}
};

// {"type": "object", "required": [...], "properties": {...}} in this key order; each
// property's keys are type, then enum or items, then description.
Value schema(std::initializer_list<Prop> props) {
  // Both containers fill in one pass over the props and are attached to the result only after the
  // loop, which lets "required" come before "properties". With no required prop, "required" is
  // still written, as an empty array.
  Value required = Value::array();
  Value properties = Value::object();
  for (const Prop& p : props) {
    Value s = Value::object();
    s["type"] = std::string(p.type);
    // An empty choices list writes no "enum" at all, leaving the property open to any value of its
    // type.
    if (!p.choices.empty()) {
      Value choices = Value::array();
      for (std::string_view c : p.choices) choices.push_back(std::string(c));
      s["enum"] = std::move(choices);
    }
    if (p.text_items) {
      Value items = Value::object();
      items["type"] = "string";
      s["items"] = std::move(items);
    }
    if (!p.description.empty()) s["description"] = std::string(p.description);
    // Names enter in the order of the props. For search_evidence this gives required ["query"],
    // while "limit" appears under properties alone.
    if (p.required) required.push_back(std::string(p.name));
    // The property is moved in last, once its keys are complete; s must not be used after this.
    properties[std::string(p.name)] = std::move(s);
  }
  Value out = Value::object();
  out["type"] = "object";
  out["required"] = std::move(required);
  out["properties"] = std::move(properties);
  return out;
}

// Copies name and description into owned strings and builds the schema at once, so the returned
// definition keeps no view of the arguments.
ToolDef def(std::string_view name, std::string_view description,
            std::initializer_list<Prop> props) {
  return ToolDef{std::string(name), std::string(description), schema(props)};
}

ToolDef load_action() {
  // The name asked for is the adapter.verb form that capability_index prints in the system prompt,
  // whose first line also tells the model to call load_action. Renaming this tool means changing
  // that text and is_meta_tool too.
  return def("load_action",
             "Load an action from the capability index so you can call it. Returns its "
             "summary; its input schema is then available.",
             {{.name = "name",
               .type = "string",
               .required = true,
               .description = "action name from the index, e.g. fs.read"}});
}

ToolDef get_evidence() {
  // Only the invocation is required. The default of 40 is told to the model in prose; the schema
  // carries no "default" key or bounds, so a change to the real default must be repeated in this
  // text.
  return def("get_evidence",
             "Read the full output of a tool you already ran, by the id in its [inv:...] "
             "reference. Use match to find lines in a large output.",
             {{.name = "invocation",
               .type = "string",
               .required = true,
               .description = "id from [inv:1a2b3c]"},
              {.name = "path", .type = "string", .description = "dotted key path into the output"},
              {.name = "match",
               .type = "string",
               .description = "keep only items or lines containing this text"},
              {.name = "offset", .type = "integer", .description = "skip this many items"},
              {.name = "limit", .type = "integer", .description = "max items (default 40)"}});
}

ToolDef search_evidence() {
  // The description sends the model to get_evidence by name for tool results, so the two
  // definitions must agree on that name. As there, the default limit is prose only.
  return def("search_evidence",
             "Search the text of files and documents stored in this project. It does not "
             "search tool results (use get_evidence) and does not run tools.",
             {{.name = "query", .type = "string", .required = true},
              {.name = "limit", .type = "integer", .description = "max hits (default 10)"}});
}

ToolDef record_state() {
  // The schema can't tie a field to a kind: a "link" without from, to or rel still satisfies it,
  // because just kind and text are required. The link and experiment fields say in their
  // descriptions which kind they serve, or rely on their choices. cites is the one array here, and
  // text_items makes its elements strings.
  return def(
      "record_state",
      "Update the working state that persists across turns: a finding (cite evidence), a "
      "hypothesis, a rejected hypothesis, an open question, the next action, or a note. "
      "Optional graph edits: experiment, link.",
      {{.name = "kind",
        .type = "string",
        .required = true,
        .choices = {"finding", "hypothesis", "reject", "interesting", "question", "next_action",
                    "note", "experiment", "link"}},
       {.name = "text", .type = "string", .required = true},
       {.name = "claim_type",
        .type = "string",
        .choices = {"fact", "inference", "hypothesis", "unknown"}},
       {.name = "cites", .type = "array", .description = "e.g. inv:1a2b3c", .text_items = true},
       {.name = "tests", .type = "string", .description = "experiment: what it tests"},
       {.name = "from", .type = "string", .description = "link: source"},
       {.name = "to", .type = "string", .description = "link: target"},
       {.name = "rel",
        .type = "string",
        .choices = {"supports", "contradicts", "derived-from", "tested-by", "unresolved"}}});
}

// The properties are the fields of the shared present directive.
ToolDef present() {
  // The view has no enum, since an app may add views of its own; its description lists the
  // built-in ones and which other field each needs. Those other fields stay optional in the
  // schema, even when the chosen view depends on one.
  return def("present",
             "Show the user something beside the conversation: a file of the project (any "
             "kind VOK reads opens in its own view), a stored artifact, evidence, the "
             "terminal, the browser, or a view the app adds. The user's browser opens any "
             "address, this machine's too (http://localhost:3000).",
             {{.name = "view",
               .type = "string",
               .required = true,
               .description = "file (with path), artifact (with its id), evidence (locator "
                              "inv:\u2026), terminal (locator: a command typed at its prompt "
                              "for the user to run), browser (locator: the address), or an "
                              "app's view"},
              {.name = "artifact", .type = "string"},
              {.name = "path", .type = "string"},
              {.name = "locator",
               .type = "string",
               .description = "evidence: inv:\u2026; browser: the address; terminal: the command"},
              {.name = "pane", .type = "string"},
              {.name = "note", .type = "string"}});
}

ToolDef search_knowledge() {
  // Its wording sets this apart from search_evidence, which covers the project's own files, and
  // asks the model to treat results as background. Offered only when switches.knowledge is set.
  return def("search_knowledge",
             "Search external, public knowledge (docs, references) \u2014 separate from this "
             "project's evidence. Use it to recall how something generally works. Results are "
             "cited [kb:source]; this is background, NOT an observation about the target \u2014 "
             "confirm on the target before asserting it.",
             {{.name = "query", .type = "string", .required = true},
              {.name = "limit", .type = "integer", .description = "max snippets (default 4)"}});
}

ToolDef find_capability() {
  // First step of three whose texts refer to one another: find_capability looks among loaded
  // actions, propose_capability reads what a provider could supply, acquire_capability asks for
  // the change. That is why one switch offers them all together.
  return def(
      "find_capability",
      "Reason about capabilities, not tool names. Given the kind of information you "
      "need (a capability slug from the index, or a free-text description), returns "
      "which loaded actions serve it, or reports it is not available so you can "
      "propose acquiring it.",
      {{.name = "need",
        .type = "string",
        .required = true,
        .description = "a capability slug or a short description of the information you need"}});
}

ToolDef propose_capability() {
  return def("propose_capability",
             "When a capability is NOT AVAILABLE, discover whether a known provider could "
             "supply it. Returns candidate providers with provenance, dependencies, and the "
             "exact check/install commands \u2014 an auditable proposal. This only reads; it "
             "installs nothing.",
             {{.name = "need",
               .type = "string",
               .required = true,
               .description = "a capability slug or a description of what you need"}});
}

ToolDef acquire_capability() {
  // The description promises that the person is asked first. This definition merely tells the
  // model so; nothing in it enforces the consent.
  return def("acquire_capability",
             "Ask for a capability this agent does not have yet: one listed under CAN BE "
             "ADDED, or one find_capability or propose_capability named. It changes what the "
             "agent can do, so the person is asked first; without their yes nothing changes "
             "and you get the plan. Once added, its tools are ready to call.",
             {{.name = "need",
               .type = "string",
               .required = true,
               .description = "the capability to add, by its name or id"}});
}

}  // namespace

// The order of the pushes is the order of the returned list. The first four tools are
// unconditional, and each switch appends its own after them, so all switches off gives four
// definitions.
std::vector<ToolDef> meta_tool_defs(MetaToolSwitches switches) {
  std::vector<ToolDef> out;
  // The most this can hold: 4 fixed, 1 for present, 1 for knowledge and 3 for acquisition make 9.
  // Raise it with a new tool to avoid a reallocation.
  out.reserve(9);
  out.push_back(load_action());
  out.push_back(get_evidence());
  out.push_back(search_evidence());
  out.push_back(record_state());
  if (switches.present) out.push_back(present());
  if (switches.knowledge) out.push_back(search_knowledge());
  if (switches.acquisition) {
    out.push_back(find_capability());
    out.push_back(propose_capability());
    out.push_back(acquire_capability());
  }
  return out;
}

// Exact, case-sensitive match that ignores the switches: "present" answers true even when
// meta_tool_defs left it out. It also accepts record_note and list_actions, which have no
// definition here. A new meta-tool must be added under the case of its name's length, or it
// answers false.
bool is_meta_tool(std::string_view name) {
  // The length picks the one to three names that can match; called once per tool call.
  switch (name.size()) {
    case 7:
      return name == "present";
    case 11:
      return name == "load_action" || name == "record_note";
    case 12:
      return name == "list_actions" || name == "get_evidence" || name == "record_state";
    case 15:
      return name == "search_evidence" || name == "find_capability";
    case 16:
      return name == "search_knowledge";
    case 18:
      return name == "propose_capability" || name == "acquire_capability";
    default:
      return false;
  }
}

// Returns owned copies, so capability_index can move both halves into its groups after the name is
// gone.
std::pair<std::string, std::string> split_action(std::string_view name) {
  const std::string_view adapter = vok_tools::adapter_name_of(name);
  // The extra 1 skips the separator: with adapter "fs", "fs.read" yields substr(3), "read". The
  // size test keeps the start within the name, so substr can't throw; when the adapter part is the
  // whole name, the verb is empty.
  const std::string_view verb =
      adapter.size() < name.size() ? name.substr(adapter.size() + 1) : std::string_view{};
  return {std::string(adapter), std::string(verb)};
}

}  // namespace vok_runtime::catalog
