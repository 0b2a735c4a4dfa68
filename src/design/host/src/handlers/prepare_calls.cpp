// What the editor prepares for review from one point design, storing nothing:
// "reduzuv.design_prepare_import", "reduzuv.design_projection" and
// "reduzuv.design_prepare_detach".
#include "handlers/call_list.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/components/detach.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/html_import/html_import.hpp"
#include "vok_design/svg_import/svg_import.hpp"

namespace vok_design_host::calls {

namespace {

namespace components = vok_design::components;

// Counted in bytes of the markup string, not in characters: 1024 * 1024. Markup of exactly this
// size passes and one byte more is refused.
constexpr std::size_t kMostImportMarkup = 1'048'576;

// The point design `document_id` of the call's project, which must stand at `revision`
// (`changed` otherwise).
Result<vok_design::model::Document> design_at(const std::shared_ptr<const Engine>& engine,
                                              const vok_host::ProjectHandlerCtx& ctx,
                                              const std::string& document_id,
                                              std::uint64_t revision, std::string_view changed) {
  // The source is opened for the call's own project and the design is read under that source's
  // owner, so a caller cannot name another project through `document_id`.
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  auto read = vok_design::project::read_v2_snapshot(source, source.owner(), document_id, false);
  if (!read) return std::unexpected(read.error().error());
  // The revisions must be equal, not merely recent enough: a caller at revision 7 is refused when
  // the design stands at 6 as well as at 8. What is prepared from the document therefore fits the
  // state the caller has seen.
  if (read->document.revision != revision) return vok_design::fail(changed);
  return std::move(read->document);
}

// Reads and bounds the parameters first, then the design, then parses the markup, and answers with
// the command that would insert it. The command is only returned, not applied, so the caller has
// to send it on for the design to change.
Result<Value> prepare_import_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  // The keys are views of string literals, which live for the whole program, so the map may hold
  // them without copying.
  std::map<std::string_view, std::string> given;
  // All six must be present, the format and the markup included, and they share one message. The
  // loop stops at the first that cannot be read.
  for (const char* key :
       {"document_id", "parent_id", "command_id", "id_prefix", "format", "markup"})
    given[key] = VOK_TRY(text(params, key, "Missing import identity"));
  // Refused before the design is read or a parser runs, so oversized markup costs neither.
  if (given["markup"].size() > kMostImportMarkup)
    return vok_design::fail("Import exceeds its size limit");
  const std::uint64_t revision = VOK_TRY(whole(params, "revision", "Design revision is required"));
  const auto document = VOK_TRY(design_at(engine, ctx, given["document_id"], revision,
                                          "Design changed; review the import again"));
  // The parent is looked up in the document whose revision was just checked; an unknown identity
  // ends the call before any parsing.
  const auto parent = document.nodes.find(given["parent_id"]);
  if (parent == document.nodes.end()) return vok_design::fail("Choose an import target");
  std::vector<std::string> warnings;
  vok_design::model::Command command;
  // The format is compared exactly, so "HTML" in capitals is refused like an unknown format.
  if (given["format"] == "html") {
    auto fragment = VOK_TRY(vok_design::html_import::parse_html(given["markup"]));
    // Copied before the next statement, which moves the fragment into the making of its command.
    warnings = fragment.warnings;
    // The parent's present number of children goes into the command, so a parent with three
    // children gives 3. The number holds only for the revision checked above, which is why a
    // changed design is refused first.
    command = VOK_TRY(std::move(fragment).command_for_document(
        document, given["command_id"], given["parent_id"], parent->second.child_ids.size(),
        given["id_prefix"]));
  } else if (given["format"] == "svg") {
    // No warnings are taken from an SVG fragment, so the answer's list stays empty for this
    // format.
    auto fragment = VOK_TRY(vok_design::svg_import::parse_svg(given["markup"]));
    command = VOK_TRY(std::move(fragment).command_for_document(
        document, given["command_id"], given["parent_id"], parent->second.child_ids.size(),
        given["id_prefix"]));
  } else {
    return vok_design::fail("Choose HTML or SVG");
  }
  return vok_host::answers::of(kPreparedImport,
                               PreparedImport{VOK_TRY(vok_core::json::to_value(command)),
                                              std::move(warnings), given["format"]});
}

// Resolves components of the design at exactly the revision asked for, and answers with that
// revision beside them so the caller can match the result to its own copy.
Result<Value> projection_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                            const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string document_id =
      VOK_TRY(text(params, "document_id", "Design identity is required"));
  const std::uint64_t revision = VOK_TRY(whole(params, "revision", "Design revision is required"));
  const auto component = VOK_TRY(optional_text(params, "component_id", "Invalid component"));
  const auto document = VOK_TRY(
      design_at(engine, ctx, document_id, revision, "Design changed; reload the component"));
  std::vector<components::Resolution> resolutions;
  // A named component gives a list of one and no name gives the resolutions of all screens, so the
  // answer has the same array form either way. A component that cannot be resolved fails the call
  // instead of giving an empty list.
  if (component) {
    resolutions.push_back(VOK_TRY(components::resolve_component(document, *component)));
  } else {
    resolutions = VOK_TRY(components::resolve_all_screens(document));
  }
  return vok_host::answers::of(kProjection,
                               Projection{document.document_id, document.revision,
                                          VOK_TRY(vok_core::json::to_value(resolutions))});
}

// Works out the operations that would detach one instance on one screen and returns them as a
// plan, with the revision they were worked out from. The stored design is not touched.
Result<Value> prepare_detach_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  std::map<std::string_view, std::string> given;
  for (const char* key : {"document_id", "screen_id", "instance_id"})
    given[key] = VOK_TRY(text(params, key, "Missing detach identity"));
  const std::uint64_t revision = VOK_TRY(whole(params, "revision", "Design revision is required"));
  const auto document = VOK_TRY(design_at(engine, ctx, given["document_id"], revision,
                                          "Design changed; inspect the component again"));
  // Each identity drawn from here is a new random UUID, so two plans for the same detach can
  // differ in their identities. The source is passed in as a function, which leaves the detach
  // itself free of randomness of its own here.
  const components::IdentitySource fresh = []() -> Result<std::string> {
    return vok_core::ids::random_uuid();
  };
  const auto operations = VOK_TRY(
      components::detach_instance(document, given["screen_id"], given["instance_id"], fresh));
  return vok_host::answers::of(
      kDetachPlan, DetachPlan{document.document_id, document.revision, given["instance_id"],
                              VOK_TRY(vok_core::json::to_value(operations))});
}

}  // namespace

// The inner function reports in the design's own result type; `answered` turns that into the
// host's, as in the two calls below.
vok_host::Result<Value> prepare_import(const ToolState& state,
                                       const vok_host::ProjectHandlerCtx& ctx,
                                       const Value& params) {
  return answered(prepare_import_of(state, ctx, params));
}

vok_host::Result<Value> projection(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                   const Value& params) {
  return answered(projection_of(state, ctx, params));
}

vok_host::Result<Value> prepare_detach(const ToolState& state,
                                       const vok_host::ProjectHandlerCtx& ctx,
                                       const Value& params) {
  return answered(prepare_detach_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
