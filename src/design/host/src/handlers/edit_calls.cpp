// A person's edit commands and markup imports: "reduzuv.design_command",
// "reduzuv.design_import_svg", "reduzuv.design_inspect_html" and "reduzuv.design_import_html".
#include "handlers/call_list.hpp"
#include "ports/publication_port.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/html_import/html_import.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/svg_import/svg_import.hpp"

namespace vok_design_host::calls {

namespace {

namespace project = vok_design::project;
namespace model = vok_design::model;

// Compared with std::string::size, so it counts bytes and not characters. Text made of two-byte
// UTF-8 characters reaches it after 524,288 of them.
constexpr std::size_t kMostMarkup = 1'048'576;

// Publishes `command` for the call's project and sends the change event.
Result<Published> changed(const ToolState& state, const std::shared_ptr<const Engine>& engine,
                          const vok_host::ProjectHandlerCtx& ctx, const model::Command& command,
                          bool fragment, std::string_view missing) {
  // The publication is opened anew for the call's own project and held until the command is
  // through.
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  // An error returns here, so no change event goes out for a command that was not published.
  // `fragment` is false for a person's edit and true for both imports; `missing` is the message
  // passed along for an unavailable receipt.
  Published published = VOK_TRY(designs->command(command, fragment, missing));
  emit_changed(ctx, published);
  return published;
}

Result<Value> command_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                         const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  // The whole params object is read as the command, so its fields sit at the top level of the call
  // and a malformed one is refused before the namespace is touched.
  const model::Command command = VOK_TRY(record<model::Command>(params));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const Published published =
      VOK_TRY(changed(state, engine, ctx, command, false, "Saved command receipt is unavailable"));
  // By this point the command is published and its event sent. An error from change_of therefore
  // concerns the answer and does not take the edit back.
  return answer_moving(kChange, VOK_TRY(change_of(published)), &Change::document, "document");
}

// The markup of an import or inspection: a text of at most 1 MiB.
Result<std::string> markup(const Value& params, std::string_view key, std::string_view required,
                           std::string_view too_large) {
  // A missing value and one that is not a string share the `required` message. Exactly 1,048,576
  // bytes still pass, and an empty string passes too and is left to the parser.
  const Value* v = member(params, key);
  if (!v || !v->is_string()) return vok_design::fail(required);
  const auto& text = v->get_ref<const std::string&>();
  if (text.size() > kMostMarkup) return vok_design::fail(too_large);
  return text;
}

// Where an import goes: its design, command, parent and name prefix, its base revision and
// position.
struct Placement {
  std::string document_id;
  std::string command_id;
  std::string parent_id;
  std::string id_prefix;
  std::uint64_t base_revision = 0;
  std::uint64_t index = 0;
};

Result<Placement> placement(const Value& params) {
  Placement p;
  // Pairs each key with the field it fills, so the four share one read and one message. The pairs
  // must have the same type, here a key pointer and a string pointer, for the braced list to
  // compile.
  for (auto [key, slot] :
       {std::pair{"document_id", &p.document_id}, std::pair{"command_id", &p.command_id},
        std::pair{"parent_id", &p.parent_id}, std::pair{"id_prefix", &p.id_prefix}})
    *slot = VOK_TRY(text(params, key, "Missing import identity"));
  // Runs after all four were read: a call with a malformed document_id and no id_prefix hears of
  // the missing one first. The prefix must be a valid identity on its own, since it goes through
  // the same test.
  for (const auto* id : {&p.document_id, &p.command_id, &p.parent_id, &p.id_prefix})
    if (!vok_design::encoding::valid_id(*id)) return vok_design::fail("Invalid import identity");
  p.base_revision = VOK_TRY(whole(params, "base_revision", "Design revision is required"));
  p.index = VOK_TRY(whole(params, "index", "Object position is required"));
  return p;
}

// Joins the placement with the operations made from the markup, so an import is published through
// the same path as an edit, against the base revision the caller named.
model::Command import_command(const Placement& p, std::vector<model::Operation> operations) {
  return model::Command{p.command_id, p.document_id, p.base_revision, std::move(operations)};
}

Result<Value> import_svg_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                            const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  const std::string svg =
      VOK_TRY(markup(params, "svg", "SVG content is required", "SVG exceeds its size limit"));
  // Size and placement are checked before the namespace is ensured and the markup parsed, so a
  // call with bad identities does neither.
  const Placement p = VOK_TRY(placement(params));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  auto fragment = VOK_TRY(vok_design::svg_import::parse_svg(svg));
  // Called on an rvalue, so the fragment is used up here and must not be read afterwards.
  auto operations = VOK_TRY(std::move(fragment).into_operations(p.parent_id, p.index, p.id_prefix));
  const Published published =
      VOK_TRY(changed(state, engine, ctx, import_command(p, std::move(operations)), true,
                      "Saved import receipt is unavailable"));
  return answer_moving(kChange, VOK_TRY(change_of(published)), &Change::document, "document");
}

// Needs neither the engine nor the project: it parses the markup and publishes nothing. The digest
// it answers is the one import_html_of wants back as source_digest, together with the warnings a
// person should see before importing.
Result<Value> inspect_html_of(const Value& params) {
  const std::string html =
      VOK_TRY(markup(params, "html", "HTML content is required", "HTML exceeds its size limit"));
  auto fragment = VOK_TRY(vok_design::html_import::parse_html(html));
  return vok_host::answers::of(kHtmlInspection, HtmlInspection{std::move(fragment.source.sha256),
                                                               std::move(fragment.warnings)});
}

Result<Value> import_html_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  const std::string html =
      VOK_TRY(markup(params, "html", "HTML content is required", "HTML exceeds its size limit"));
  // The digest from an earlier inspect_html answer. Without it the import stops before anything is
  // parsed.
  const std::string reviewed =
      VOK_TRY(text(params, "source_digest", "Review the HTML import first"));
  const Placement p = VOK_TRY(placement(params));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  auto fragment = VOK_TRY(vok_design::html_import::parse_html(html));
  // The markup is parsed again and its digest compared with the reviewed one, which ties the
  // import to the content the person saw. The comparison is exact, so the digest must come back as
  // it was given, letter case included.
  if (fragment.source.sha256 != reviewed) return vok_design::fail("HTML changed after review");
  // Copied out first, because the next step consumes the fragment and the answer still needs the
  // warnings.
  std::vector<std::string> warnings = fragment.warnings;
  auto operations = VOK_TRY(std::move(fragment).into_operations(p.parent_id, p.index, p.id_prefix));
  const Published published =
      VOK_TRY(changed(state, engine, ctx, import_command(p, std::move(operations)), true,
                      "Saved import receipt is unavailable"));
  Change change = VOK_TRY(change_of(published));
  // Carries the same change as an SVG import plus the warnings, so its parts are moved one by one
  // into the wider answer.
  return vok_host::answers::of(
      kHtmlChange, HtmlChange{std::move(change.receipt), std::move(change.document),
                              std::move(change.undo), std::move(change.redo), std::move(warnings)});
}

}  // namespace

vok_host::Result<Value> command(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  return answered(command_of(state, ctx, params));
}

vok_host::Result<Value> import_svg(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                   const Value& params) {
  return answered(import_svg_of(state, ctx, params));
}

vok_host::Result<Value> inspect_html(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                     const Value& params) {
  // State and context stay unnamed because the inspection depends on the markup alone.
  return answered(inspect_html_of(params));
}

vok_host::Result<Value> import_html(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                    const Value& params) {
  return answered(import_html_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
