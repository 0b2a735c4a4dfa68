// The table of the design host calls (handlers.hpp).
#include <array>
#include <exception>

#include <fmt/format.h>

#include "handlers/call_list.hpp"
#include "vok_design_host/handlers/handlers.hpp"

namespace vok_design_host {

namespace {

using calls::Value;
using Place = vok_host::HandlerDeclaration::Place;
using H = vok_host::HandlerDeclaration;

// One row of the table: a name and the function that answers it. Exactly one of the two pointers
// must be set. A row with neither would compile, yet its handler would call through a null
// pointer.
struct Entry {
  std::string_view name;
  calls::Call call = nullptr;
  // Tried first by the handler, and the only form that is given the cancel token. In the table
  // below only "reduzuv.design_render_export" uses it, with null in the `call` place.
  calls::CancellableCall cancellable = nullptr;
};

// Registration order.
constexpr auto kCalls = std::to_array<Entry>({
    {"reduzuv.design_status", &calls::status},
    {"reduzuv.design_set_enabled", &calls::set_enabled},
    {"reduzuv.design_list", &calls::list},
    {"reduzuv.design_create", &calls::create},
    {"reduzuv.design_prepare_import", &calls::prepare_import},
    {"reduzuv.design_render_export", nullptr, &calls::render_export},
    {"reduzuv.design_projection", &calls::projection},
    {"reduzuv.design_prepare_detach", &calls::prepare_detach},
    {"reduzuv.design_font", &calls::font},
    {"reduzuv.design_open", &calls::open},
    {"reduzuv.design_inspect_staged_image", &calls::inspect_staged_image},
    {"reduzuv.design_publish_staged_image", &calls::publish_staged_image},
    {"reduzuv.design_image_read", &calls::image_read},
    {"reduzuv.design_inspect_html_export", &calls::inspect_html_export},
    {"reduzuv.design_draft_save", &calls::draft_save},
    {"reduzuv.design_draft_upload_begin", &calls::draft_upload_begin},
    {"reduzuv.design_draft_upload_chunk", &calls::draft_upload_chunk},
    {"reduzuv.design_draft_upload_finish", &calls::draft_upload_finish},
    {"reduzuv.design_draft_list", &calls::draft_list},
    {"reduzuv.design_draft_open", &calls::draft_open},
    {"reduzuv.design_draft_asset", &calls::draft_asset},
    {"reduzuv.design_draft_remove", &calls::draft_remove},
    {"reduzuv.design_abandon_manual", &calls::abandon_manual},
    {"reduzuv.design_abandon_history", &calls::abandon_history},
    {"reduzuv.design_command", &calls::command},
    {"reduzuv.design_import_svg", &calls::import_svg},
    {"reduzuv.design_inspect_html", &calls::inspect_html},
    {"reduzuv.design_import_html", &calls::import_html},
    {"reduzuv.design_history", &calls::history},
    {"reduzuv.design_proposal", &calls::proposal},
    {"reduzuv.design_keep", &calls::keep},
    {"reduzuv.design_discard", &calls::discard},
});

// Built at compile time from the table, so the names keep its order and count and a new row needs
// no second entry here. The views point at string literals and stay valid.
constexpr auto kNames = [] {
  std::array<std::string_view, kCalls.size()> out{};
  for (std::size_t i = 0; i < kCalls.size(); ++i) out[i] = kCalls[i].name;
  return out;
}();

}  // namespace

// The span looks at a constant with static storage, so the caller may keep it for as long as the
// program runs.
std::span<const std::string_view> names() {
  return kNames;
}

// Makes one handler for each row of the table. Every handler holds its own share of `state`, so
// the state lives until the last handler is gone, even if the caller drops its pointer at once.
// The pointer must not be null, since each call dereferences it.
vok_host::Handlers handlers(std::shared_ptr<const ToolState> state) {
  vok_host::Handlers out;
  for (const Entry& entry : kCalls) {
    // If a name stood twice in the table, the later row would win here without any error, while
    // `names` would still list it twice. The entry is captured by value, which copies just a view
    // and two pointers.
    out.insert_or_assign(
        std::string(entry.name),
        vok_host::ProjectHandler(
            [state, entry](const vok_host::ProjectHandlerCtx& ctx, Value params,
                           const vok_os::sync::CancelToken& cancel) -> vok_host::HandlerResult {
              // A failure that escapes the work ends this call alone, with its text.
              try {
                // The other calls never see the token: once started, they run to their own end
                // whatever its state.
                if (entry.cancellable) return entry.cancellable(*state, ctx, params, cancel);
                return entry.call(*state, ctx, params);
              } catch (const std::exception& e) {
                // Ordinary failures come back as results and do not pass here. Only exceptions
                // derived from std::exception are turned into an answer: one whose text is "disk
                // full" gives "Design call failed: disk full".
                return vok_host::fail(fmt::format("Design call failed: {}", e.what()));
              }
            }));
  }
  return out;
}

namespace answers = vok_host::answers;

namespace {

// The page's types of the members the design's own codec writes: the design's records, by the
// names the page's wire types make from their schemas.
constexpr auto kWithDocument = std::to_array<answers::PageType>({{"document", "DesignDocument"}});
// Both members are raw values in the C++ record, so their page types must be named by hand. Shared
// by the calls that answer with a change: commands, imports, history and keeping a proposal.
constexpr auto kWithChange = std::to_array<answers::PageType>(
    {{"receipt", "DesignReceipt"}, {"document", "DesignDocument"}});
// The designs a list holds, as the page's type of a design's summary.
constexpr auto kWithDesigns = std::to_array<answers::PageType>({{"designs", "DesignSummary[]"}});
// The key must match the member's name in the record it is paired with in `declared`, here the
// installed font's answer.
constexpr auto kWithAsset = std::to_array<answers::PageType>({{"asset", "DesignAsset"}});
// An array type even when one component was asked for, because the projection call wraps a single
// resolution in a list.
constexpr auto kWithResolutions =
    std::to_array<answers::PageType>({{"resolutions", "DesignResolution[]"}});
// One command, not a list: preparing an import puts the whole insertion into a single command.
constexpr auto kWithCommand = std::to_array<answers::PageType>({{"command", "DesignCommand"}});
// A page of saved edits: each by its identity, its design, its state and its size.
constexpr auto kWithDrafts = std::to_array<answers::PageType>(
    {{"drafts", R"({ id: string; document_id: string; status: "writing" | "ready" | "deleting"; )"
                R"(bytes: number }[])"}});
// The detach plan, unlike the prepared import, holds a list of operations, hence the array type.
constexpr auto kWithOperations =
    std::to_array<answers::PageType>({{"operations", "DesignOperation[]"}});
// The preview's three members are all optional because `preview_of` writes either `original` and
// `proposed` or `unavailable` alone. A change to the keys written there has to be repeated in this
// text, which the C++ types do not check.
constexpr auto kWithProposal = std::to_array<answers::PageType>(
    {{"proposal", "DesignProposal"},
     {"preview",
      "{ original?: DesignDocument; proposed?: DesignDocument; unavailable?: string }"}});

}  // namespace

// Pairs the name of a call with the shape of its answer, for the page's types. The names are
// written out again here and not drawn from `kCalls`, so a new or renamed call has to be entered
// in both places. `typed_shape` is used where a record has members that need a page type named
// above, and plain `shape` where the record describes itself.
std::span<const vok_host::HandlerDeclaration> declared() {
  // The staged image's inspection and the abandon calls answer one of two records each, and
  // declare none.
  static constexpr auto kDeclared = std::to_array<H>({
      H::record("reduzuv.design_status", Place::project, answers::shape<calls::kStatus>),
      H::record("reduzuv.design_set_enabled", Place::project, answers::shape<calls::kEnabled>),
      H::record("reduzuv.design_list", Place::project,
                answers::typed_shape<calls::kListed, kWithDesigns>),
      H::record("reduzuv.design_create", Place::project,
                answers::typed_shape<calls::kCreated, kWithDocument>),
      H::record("reduzuv.design_prepare_import", Place::project,
                answers::typed_shape<calls::kPreparedImport, kWithCommand>),
      H::record("reduzuv.design_render_export", Place::project, answers::shape<calls::kExported>),
      H::record("reduzuv.design_projection", Place::project,
                answers::typed_shape<calls::kProjection, kWithResolutions>),
      H::record("reduzuv.design_prepare_detach", Place::project,
                answers::typed_shape<calls::kDetachPlan, kWithOperations>),
      H::record("reduzuv.design_font", Place::project,
                answers::typed_shape<calls::kInstalledFont, kWithAsset>),
      H::record("reduzuv.design_open", Place::project,
                answers::typed_shape<calls::kOpened, kWithDocument>),
      H::record("reduzuv.design_publish_staged_image", Place::project,
                answers::shape<calls::kPublishedImage>),
      H::record("reduzuv.design_image_read", Place::project, answers::shape<calls::kImageRead>),
      H::record("reduzuv.design_inspect_html_export", Place::project,
                answers::shape<calls::kExportInspected>),
      H::record("reduzuv.design_draft_save", Place::project, answers::shape<calls::kDraftNamed>),
      H::record("reduzuv.design_draft_upload_begin", Place::project,
                answers::shape<calls::kUploadBegun>),
      H::record("reduzuv.design_draft_upload_chunk", Place::project,
                answers::shape<calls::kChunkTaken>),
      H::record("reduzuv.design_draft_upload_finish", Place::project,
                answers::shape<calls::kDraftNamed>),
      H::record("reduzuv.design_draft_list", Place::project,
                answers::typed_shape<calls::kDraftsListed, kWithDrafts>),
      H::record("reduzuv.design_draft_open", Place::project, answers::shape<calls::kDraftOpened>),
      H::record("reduzuv.design_draft_asset", Place::project, answers::shape<calls::kAssetBytes>),
      H::record("reduzuv.design_draft_remove", Place::project,
                answers::shape<calls::kDraftRemoved>),
      H::record("reduzuv.design_command", Place::project,
                answers::typed_shape<calls::kChange, kWithChange>),
      H::record("reduzuv.design_import_svg", Place::project,
                answers::typed_shape<calls::kChange, kWithChange>),
      H::record("reduzuv.design_inspect_html", Place::project,
                answers::shape<calls::kHtmlInspection>),
      H::record("reduzuv.design_import_html", Place::project,
                answers::typed_shape<calls::kHtmlChange, kWithChange>),
      H::record("reduzuv.design_history", Place::project,
                answers::typed_shape<calls::kChange, kWithChange>),
      H::record("reduzuv.design_proposal", Place::project,
                answers::typed_shape<calls::kProposalView, kWithProposal>),
      H::record("reduzuv.design_keep", Place::project,
                answers::typed_shape<calls::kChange, kWithChange>),
      H::record("reduzuv.design_discard", Place::project, answers::shape<answers::kDone>),
  });
  // The array is static, so the span returned stays valid after the function ends.
  return kDeclared;
}

}  // namespace vok_design_host
