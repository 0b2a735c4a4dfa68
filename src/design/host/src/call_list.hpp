// The design host calls, each given the tool state, the call's project and its params.
#pragma once

#include "calls.hpp"

namespace vok_design_host::calls {

using Call = vok_host::Result<Value> (*)(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                         const Value&);

// status_calls.cpp
vok_host::Result<Value> status(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
// The functions share the exact signature of Call, so each can be held in one table of function
// pointers; one that differs would not convert. The tool state comes as a const reference to the
// base class, so a call can ask for the engine or the last failure but cannot bind an engine or
// record a failure through it.
vok_host::Result<Value> set_enabled(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                    const Value&);
vok_host::Result<Value> list(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> create(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);

// edit_calls.cpp
vok_host::Result<Value> command(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> import_svg(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> inspect_html(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                     const Value&);
vok_host::Result<Value> import_html(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                    const Value&);

// abandon_calls.cpp
vok_host::Result<Value> abandon_manual(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                       const Value&);
vok_host::Result<Value> abandon_history(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                        const Value&);

// draft_calls.cpp
vok_host::Result<Value> draft_save(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
// Handlers keep nothing between calls, so whatever links the begin, chunk and finish calls of one
// upload must come from the params or from stored data, not from variables of these functions.
vok_host::Result<Value> draft_upload_begin(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                           const Value&);
vok_host::Result<Value> draft_upload_chunk(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                           const Value&);
vok_host::Result<Value> draft_upload_finish(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                            const Value&);
vok_host::Result<Value> draft_list(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> draft_open(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> draft_asset(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                    const Value&);
vok_host::Result<Value> draft_remove(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                     const Value&);

// media_calls.cpp
vok_host::Result<Value> font(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> inspect_staged_image(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                             const Value&);
vok_host::Result<Value> publish_staged_image(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                             const Value&);
vok_host::Result<Value> image_read(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> inspect_html_export(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                            const Value&);

// prepare_calls.cpp
vok_host::Result<Value> prepare_import(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                       const Value&);
vok_host::Result<Value> projection(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> prepare_detach(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                       const Value&);

// export_calls.cpp
vok_host::Result<Value> render_export(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                      const Value&);

// open_calls.cpp
vok_host::Result<Value> open(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);

// review_calls.cpp
vok_host::Result<Value> history(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> proposal(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                 const Value&);
// The publication namespace also has functions named keep and history, with other parameters and
// another result type. Code that uses both namespaces must qualify the names.
vok_host::Result<Value> keep(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
// This is the last of 32 functions, the number that handlers.hpp gives for the host's calls, so
// adding or removing one means updating that count too.
vok_host::Result<Value> discard(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);

// The answers' records, for the declarations.
struct StudioStatus {
  // The initial values matter: a default-constructed bool or integer member would otherwise be
  // indeterminate. The string needs none, as it starts empty.
  bool enabled = false;
  std::uint64_t generation = 0;
  std::string owner;
};
// Each entry pairs the key with the member that holds its value. The keys are plain strings, so
// renaming a member does not rename its key, and a member added to the struct stays out of the
// declaration until it is listed here. Being inline, the constant can sit in this header and be
// included by several sources.
inline constexpr auto kStatus = vok_host::answers::record<StudioStatus>(
    vok_core::json::field("enabled", &StudioStatus::enabled),
    vok_core::json::field("generation", &StudioStatus::generation),
    vok_core::json::field("owner", &StudioStatus::owner));

// The optional bool has three states: true, false and none. Testing it directly only asks whether
// a value is present, so a present false also passes; read the value itself to learn the setting.
// In StudioStatus the same key is a plain bool and has no such third state.
struct Enabled {
  Value receipt;
  std::optional<bool> enabled;
  std::optional<std::string> unavailable;
};
// All three members are declared, including the two that may be empty, so a reader of the
// declaration learns of them even when an answer has no value for them.
inline constexpr auto kEnabled =
    vok_host::answers::record<Enabled>(vok_core::json::field("receipt", &Enabled::receipt),
                                       vok_core::json::field("enabled", &Enabled::enabled),
                                       vok_core::json::field("unavailable", &Enabled::unavailable));

// The list is wrapped in a record, so the declared answer is an object with the key "designs" and
// not a bare list. As a Value, the member leaves the shape of the entries open: the compiler will
// not notice a change in it.
struct Listed {
  Value designs;
};
inline constexpr auto kListed =
    vok_host::answers::record<Listed>(vok_core::json::field("designs", &Listed::designs));

struct Created {
  Value document;
};
inline constexpr auto kCreated =
    vok_host::answers::record<Created>(vok_core::json::field("document", &Created::document));

// The warnings are a plain vector, so having none is an empty list and not a missing value.
struct HtmlInspection {
  std::string source_digest;
  std::vector<std::string> warnings;
};
inline constexpr auto kHtmlInspection = vok_host::answers::record<HtmlInspection>(
    vok_core::json::field("source_digest", &HtmlInspection::source_digest),
    vok_core::json::field("warnings", &HtmlInspection::warnings));

// Undo and redo are optional strings rather than flags: each holds a text or nothing,
// independently of the other. Opened has the same two members and a document too, so a change to
// their keys or types concerns both records.
struct HtmlChange {
  Value receipt;
  Value document;
  std::optional<std::string> undo;
  std::optional<std::string> redo;
  std::vector<std::string> warnings;
};
inline constexpr auto kHtmlChange =
    vok_host::answers::record<HtmlChange>(vok_core::json::field("receipt", &HtmlChange::receipt),
                                          vok_core::json::field("document", &HtmlChange::document),
                                          vok_core::json::field("undo", &HtmlChange::undo),
                                          vok_core::json::field("redo", &HtmlChange::redo),
                                          vok_core::json::field("warnings", &HtmlChange::warnings));

// Nothing in the struct ties editable to read_only_reason. Code that fills it must set them
// together, for editable starts as false with no reason given.
struct Opened {
  Value document;
  bool editable = false;
  std::optional<std::string> undo;
  std::optional<std::string> redo;
  std::optional<std::string> read_only_reason;
};
inline constexpr auto kOpened = vok_host::answers::record<Opened>(
    vok_core::json::field("document", &Opened::document),
    vok_core::json::field("editable", &Opened::editable),
    vok_core::json::field("undo", &Opened::undo), vok_core::json::field("redo", &Opened::redo),
    vok_core::json::field("read_only_reason", &Opened::read_only_reason));

// Both parts are plain Values, so swapping them would still compile; only the member names and the
// keys below keep the proposal and its preview apart.
struct ProposalView {
  Value proposal;
  Value preview;
};
inline constexpr auto kProposalView = vok_host::answers::record<ProposalView>(
    vok_core::json::field("proposal", &ProposalView::proposal),
    vok_core::json::field("preview", &ProposalView::preview));

}  // namespace vok_design_host::calls
