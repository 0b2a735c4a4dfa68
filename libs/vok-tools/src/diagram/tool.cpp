// The diagram tool's actions: descriptors, creating a diagram artifact and reading one back.
//
// Check order of diagram.create is kind, title, replaced diagram, structure: a bad kind hides
// every other problem, and a replaced diagram that cannot be read is reported before any
// structural issue. Loading a stored diagram names `diagram.read` in its errors whichever
// action loads it, so the model reads one wording for an unreadable diagram.
#include "vok_tools/diagram/tool.hpp"
#include "vok_tools/action_cache.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagram/scan.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_tools/artifact_input.hpp"
#include "vok_tools/diagram/diagram.hpp"
#include "vok_tools/diagram/slug.hpp"
#include "vok_tools/diagram/validate.hpp"

namespace vok_tools::diagram {

namespace {

namespace json = vok_core::json;
using model::Diagram;
using model::DiagramKind;

// These constants serve the descriptors, the dispatch in run() and the error texts, so the three
// cannot drift apart.
constexpr std::string_view kCreate = "diagram.create";
constexpr std::string_view kRead = "diagram.read";

// The answer to diagram.create. It reports the metadata and size but not the source, which the
// caller has just sent.
struct Created {
  // The file name of the produced artifact, such as "login.mmd", not an artifact id.
  std::string stored;
  DiagramKind kind = DiagramKind::Flowchart;
  std::string title;
  std::uint32_t version = 1;
  std::optional<std::string> revises;
  // Counts the Mermaid source alone, without the metadata line that the stored text has in front.
  std::uint64_t lines = 0;
};

// The quoted names are the keys of the JSON answer, so renaming one changes what callers of the
// action see.
constexpr auto kCreated = json::record<Created>(
    "struct Created", json::field("stored", &Created::stored), json::field("kind", &Created::kind),
    json::field("title", &Created::title), json::field("version", &Created::version),
    json::field("revises", &Created::revises), json::field("lines", &Created::lines));

// The answer to diagram.read: the metadata as separate members, and the source with the metadata
// line already taken off.
struct ReadBack {
  std::string artifact;
  DiagramKind kind = DiagramKind::Flowchart;
  std::string title;
  std::uint32_t version = 1;
  std::optional<std::string> revises;
  std::string source;
};

constexpr auto kReadBack = json::record<ReadBack>(
    "struct ReadBack", json::field("artifact", &ReadBack::artifact),
    json::field("kind", &ReadBack::kind), json::field("title", &ReadBack::title),
    json::field("version", &ReadBack::version), json::field("revises", &ReadBack::revises),
    json::field("source", &ReadBack::source));

// Turns a record into a JSON value through its field table, so the answers are built without
// listing their keys a second time.
template <class T, class Table>
Value output_value(const Table& table, const T& record) {
  json::ValueWriter writer;
  VOK_MUST(table.write(writer, record));  // a value writer never refuses
  return writer.take();
}

// The kind words come from the model's own list, so the enum follows it. create_diagram() checks
// its input again and is more lenient, accepting "Class diagram" where the enum says "class".
Value input_schema_of_create() {
  Value kinds = Value::array();
  for (DiagramKind kind : model::kAllKinds) kinds.push_back(std::string(model::name(kind)));
  Value properties = Value::object();
  properties["kind"] = Value::object();
  properties["kind"]["type"] = "string";
  properties["kind"]["enum"] = std::move(kinds);
  properties["title"] = Value::object();
  properties["title"]["type"] = "string";
  properties["source"] = Value::object();
  properties["source"]["type"] = "string";
  properties["source"]["description"] =
      "Mermaid text, starting with its type line (flowchart LR, sequenceDiagram, classDiagram, "
      "stateDiagram-v2, erDiagram)";
  properties["revises"] = Value::object();
  properties["revises"]["type"] = "string";
  properties["revises"]["description"] = "art:<id> of the diagram this one replaces";
  Value schema = Value::object();
  schema["type"] = "object";
  // `revises` is left out because a first version replaces nothing.
  schema["required"] = Value::array({"kind", "title", "source"});
  schema["properties"] = std::move(properties);
  return schema;
}

// Creating a diagram carries the Read tier like reading one: the action writes nothing itself and
// hands the artifact back as part of its output.
std::vector<ActionDescriptor> make_descriptors() {
  using vok_core::action::Reuse;
  using vok_core::action::RiskTier;
  ActionDescriptor create =
      ActionDescriptor::create(std::string(kCreate),
                               "store a diagram (Mermaid source) as an artifact after checking its "
                               "structure; sequence, class, state and er kinds use those Mermaid "
                               "types, the others a flowchart",
                               RiskTier::Read)
          .with_input_schema(input_schema_of_create());
  create.reuse = Reuse::Stable;
  ActionDescriptor read =
      ActionDescriptor::create(std::string(kRead), "read a stored diagram's source and metadata",
                               RiskTier::Read)
          .with_input_schema(artifact_input_schema("art:<id> of the diagram"));
  read.reuse = Reuse::Stable;
  return {std::move(create), std::move(read)};
}

// The text of a string member of the input; empty when it is missing or not a string.
std::string_view string_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  // Taken by reference because the returned view points into the input; a copied string would be
  // gone on return. The view is valid only as long as `input` is.
  return it->get_ref<const std::string&>();
}

// Reads the stored diagram with this id through the run context's resolver.
Result<Diagram> load(const BlobResolver& blobs, std::string_view id) {
  // If the resolver fails, its error is returned unchanged.
  const std::string bytes = VOK_TRY(blobs.read(id));
  // Checked before parsing, so a binary artifact gets its own message and the text scanners below
  // see only valid UTF-8.
  if (!vok_core::text::valid_utf8(bytes))
    return std::unexpected(AdapterError::bad_input(kRead, "the artifact is not text"));
  // Plain Mermaid text without a metadata line is accepted too and loads with an empty title and
  // version 1.
  auto diagram = Diagram::from_text(bytes);
  if (!diagram)
    return std::unexpected(AdapterError::bad_input(kRead, "the artifact is not a diagram"));
  return std::move(*diagram);
}

// Lines of a text: its line feeds, plus one for a last line that has none.
std::uint64_t count_lines(std::string_view text) {
  // "a\nb" has one feed and an unfinished last line, so 2; "a\nb\n" has two feeds and also gives
  // 2; the empty text gives 0.
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::string problems_detail(const std::vector<model::DiagramIssue>& issues) {
  std::string detail = "the diagram has problems; fix them and call again: ";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) detail += "; ";
    if (issues[i].line == 0)
      detail += issues[i].message;
    else
      fmt::format_to(std::back_inserter(detail), "line {}: {}", issues[i].line, issues[i].message);
  }
  return detail;
}

// Nothing is produced until every check has passed; each failure returns early with an error and
// no artifact.
Result<ActionOutput> create_diagram(const Value& input, const BlobResolver& blobs) {
  // A missing or non-string kind reads as empty text and so ends in the unknown-kind error, with
  // nothing between the backticks.
  const std::string_view kind_text = scan::trim(string_member(input, "kind"));
  const auto kind = model::parse_kind(kind_text);
  if (!kind)
    return std::unexpected(
        AdapterError::bad_input(kCreate, fmt::format("unknown kind `{}`", kind_text)));
  const std::string_view title = scan::trim(string_member(input, "title"));
  if (title.empty())
    return std::unexpected(AdapterError::bad_input(kCreate, "a diagram needs a title"));
  // The trimmed source is what gets validated, counted and stored, so blank lines around the
  // caller's text have no influence on any of these.
  const std::string_view source = scan::trim(string_member(input, "source"));
  Diagram diagram = Diagram::create(*kind, std::string(title), std::string(source));

  // The prefix is optional: "art:7" and "7" name the same diagram, and the bare id is what is
  // loaded and recorded. An empty value means that nothing is replaced.
  std::string_view replaced = scan::trim(string_member(input, "revises"));
  while (replaced.starts_with("art:")) replaced.remove_prefix(4);
  if (!replaced.empty()) {
    const Diagram previous = VOK_TRY(load(blobs, replaced));
    // Replacing a version 3 diagram gives version 4. Only the number is taken over; kind, title
    // and source come from this call.
    diagram.version = previous.version + 1;
    diagram.revises = std::string(replaced);
  }

  if (const auto issues = model::validate(diagram.kind, diagram.source); !issues.empty())
    return std::unexpected(AdapterError::bad_input(kCreate, problems_detail(issues)));

  std::string file_name = slug(diagram.title) + ".mmd";
  // Copies the file name and the metadata, so this has to come before file_name is moved into the
  // artifact.
  const Created created{file_name,       diagram.kind,    diagram.title,
                        diagram.version, diagram.revises, count_lines(diagram.source)};
  // The artifact's text starts with the metadata line, which is how a later read or replacement
  // finds the title and version again.
  return ActionOutput(output_value(kCreated, created))
      .with_artifact(ProducedArtifact::bytes(ArtifactKind::other("diagram"), std::move(file_name),
                                             diagram.to_text()));
}

Result<ActionOutput> read_diagram(const Value& input, const BlobResolver& blobs) {
  std::string id = VOK_TRY(arg_artifact(kRead, input));
  Diagram diagram = VOK_TRY(load(blobs, id));
  // The id is moved only now, after load() has used it, and is echoed exactly as the caller gave
  // it.
  const ReadBack back{std::move(id),
                      diagram.kind,
                      std::move(diagram.title),
                      diagram.version,
                      std::move(diagram.revises),
                      std::move(diagram.source)};
  return ActionOutput(output_value(kReadBack, back));
}

}  // namespace

std::string Diagrams::name() {
  return "diagram";
}

std::vector<ActionDescriptor> Diagrams::actions() {
  // Copies the shared list, so both ways of asking give the same descriptors.
  return *action_list();
}

ActionList Diagrams::action_list() {
  return made_once([] { return make_descriptors(); });
}

Result<ActionOutput> Diagrams::run(std::string_view action, Value input, const RunCtx& ctx,
                                   const vok_os::sync::CancelToken& /*cancel*/) {
  // Neither action looks at the cancel token; once started, it runs to its end.
  if (action == kCreate) return create_diagram(input, ctx.blobs);
  if (action == kRead) return read_diagram(input, ctx.blobs);
  // Names are compared whole, so a bare "create" is unknown too.
  return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
}

}  // namespace vok_tools::diagram
