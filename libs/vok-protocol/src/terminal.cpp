// Field tables of the Terminal messages (terminal.hpp).
#include "vok_protocol/terminal.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// Applies to requests and answers alike: repeated keys and arrays of the wrong length are refused,
// while refuse_unknown_keys is left unset.
constexpr json::Policy kTerminalPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// computer is the only key that may be left out. copyLargeProject has to be stated even when it is
// false, because the table supplies no default for a missing key.
constexpr auto kTerminalOpenRequest = json::record<TerminalOpenRequest>(
    "struct TerminalOpenRequest", kTerminalPolicy,
    json::field("projectId", &TerminalOpenRequest::project_id),
    json::field("computer", &TerminalOpenRequest::computer).optional(),
    json::field("cols", &TerminalOpenRequest::cols),
    json::field("rows", &TerminalOpenRequest::rows),
    json::field("copyLargeProject", &TerminalOpenRequest::copy_large_project));

// computer is optional in the request but not here, so the answer has the key in either case. The
// nine keys are written in this order, and an array form needs exactly nine elements.
constexpr auto kTerminalOpenResponse =
    json::record<TerminalOpenResponse>("struct TerminalOpenResponse", kTerminalPolicy,
                                       json::field("handle", &TerminalOpenResponse::handle),
                                       json::field("generation", &TerminalOpenResponse::generation),
                                       json::field("cwd", &TerminalOpenResponse::cwd),
                                       json::field("history", &TerminalOpenResponse::history),
                                       json::field("cursor", &TerminalOpenResponse::cursor),
                                       json::field("ended", &TerminalOpenResponse::ended),
                                       json::field("reattached", &TerminalOpenResponse::reattached),
                                       json::field("project", &TerminalOpenResponse::project),
                                       json::field("computer", &TerminalOpenResponse::computer));

// handle and generation come first here and in the write, resize and end requests. Keeping them in
// the same places keeps the array forms alike, with the part that differs after them.
constexpr auto kTerminalReadRequest =
    json::record<TerminalReadRequest>("struct TerminalReadRequest", kTerminalPolicy,
                                      json::field("handle", &TerminalReadRequest::handle),
                                      json::field("generation", &TerminalReadRequest::generation),
                                      json::field("after", &TerminalReadRequest::after));

// The answer has generation but no handle, so a caller with several reads under way must remember
// which handle each one was for. data, base, cursor and gap are all plain fields, so none of their
// keys is dropped when there is nothing new to report.
constexpr auto kTerminalReadResponse =
    json::record<TerminalReadResponse>("struct TerminalReadResponse", kTerminalPolicy,
                                       json::field("generation", &TerminalReadResponse::generation),
                                       json::field("data", &TerminalReadResponse::data),
                                       json::field("base", &TerminalReadResponse::base),
                                       json::field("cursor", &TerminalReadResponse::cursor),
                                       json::field("gap", &TerminalReadResponse::gap),
                                       json::field("ended", &TerminalReadResponse::ended));

// The table sets only names and order. It puts no limit on the length of data and makes no check
// on sequence, so such rules cannot be assumed from a successful read.
constexpr auto kTerminalWriteRequest =
    json::record<TerminalWriteRequest>("struct TerminalWriteRequest", kTerminalPolicy,
                                       json::field("handle", &TerminalWriteRequest::handle),
                                       json::field("generation", &TerminalWriteRequest::generation),
                                       json::field("sequence", &TerminalWriteRequest::sequence),
                                       json::field("data", &TerminalWriteRequest::data));

// The size is given as cols, then rows, as in the open request. Swapping the two lines would leave
// objects readable but turn the array form around without an error.
constexpr auto kTerminalResizeRequest = json::record<TerminalResizeRequest>(
    "struct TerminalResizeRequest", kTerminalPolicy,
    json::field("handle", &TerminalResizeRequest::handle),
    json::field("generation", &TerminalResizeRequest::generation),
    json::field("cols", &TerminalResizeRequest::cols),
    json::field("rows", &TerminalResizeRequest::rows));

// Holds just the two leading fields of the other requests. An extra key such as data does not make
// it unreadable, so a read request's object can also be read as this type; the caller must choose
// the type, not the reader.
constexpr auto kTerminalEndRequest =
    json::record<TerminalEndRequest>("struct TerminalEndRequest", kTerminalPolicy,
                                     json::field("handle", &TerminalEndRequest::handle),
                                     json::field("generation", &TerminalEndRequest::generation));

// Wrapped in an object instead of a bare boolean, so the written text is {"accepted":true} or
// {"accepted":false}.
constexpr auto kTerminalOperationResponse = json::record<TerminalOperationResponse>(
    "struct TerminalOperationResponse", kTerminalPolicy,
    json::field("accepted", &TerminalOperationResponse::accepted));

}  // namespace

// Eight tables and eight lines, in the same order. The table name is passed separately from the
// type, so a copied line needs both of its arguments changed.
VOK_JSON_CODEC_FROM(TerminalOpenRequest, kTerminalOpenRequest)
VOK_JSON_CODEC_FROM(TerminalOpenResponse, kTerminalOpenResponse)
VOK_JSON_CODEC_FROM(TerminalReadRequest, kTerminalReadRequest)
VOK_JSON_CODEC_FROM(TerminalReadResponse, kTerminalReadResponse)
VOK_JSON_CODEC_FROM(TerminalWriteRequest, kTerminalWriteRequest)
VOK_JSON_CODEC_FROM(TerminalResizeRequest, kTerminalResizeRequest)
VOK_JSON_CODEC_FROM(TerminalEndRequest, kTerminalEndRequest)
VOK_JSON_CODEC_FROM(TerminalOperationResponse, kTerminalOperationResponse)

}  // namespace vok_protocol
