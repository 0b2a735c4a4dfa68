// The editor's saved edits: "reduzuv.design_draft_save", the chunked upload
// ("reduzuv.design_draft_upload_begin", "_chunk", "_finish"), "reduzuv.design_draft_list",
// "reduzuv.design_draft_open", "reduzuv.design_draft_asset" and "reduzuv.design_draft_remove".
#include <nlohmann/json.hpp>

#include "handlers/call_list.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_design_drafts/payload/payload.hpp"
#include "vok_design_drafts/store/draft_store.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_net/base64.hpp"

namespace vok_design_host::calls {

namespace {

namespace drafts = vok_design_drafts;

// The largest value an unsigned 32-bit integer holds, 2^32 - 1. upload_chunk_of narrows the index
// to std::uint32_t after testing it against this bound; without that test 4,294,967,296 would turn
// into index 0.
constexpr std::uint64_t kMostChunkIndex = 4'294'967'295;
// The base64 length of one full chunk of 1 MiB.
constexpr std::size_t kMostChunkText = 1'398'104;

// The saved edits of the call's runtime and project, over the record source it opened.
struct Drafts {
  // store() and validator() build a new object from these two fields on every call, so a handler
  // keeps one Drafts in a local for the rest of its work.
  CoreSource source;
  std::string runtime;

  // The store over `source`, which must not move while it is used.
  drafts::DraftStore store() const { return drafts::DraftStore(source, runtime); }
  // Binds the checks to this runtime and to the owner of the source, the same pair that
  // draft_save_of hands to validate, so saving and loading are judged in the same context.
  drafts::DraftValidator validator() const {
    return drafts::payload_validator(runtime, source.owner());
  }
};

// The project comes from ctx and not from params, so a draft_id is used within the call's own
// project. An error in either step returns before a Drafts exists.
Result<Drafts> open_drafts(const std::shared_ptr<const Engine>& engine,
                           const vok_host::ProjectHandlerCtx& ctx) {
  CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  // Reads through `source`, so it has to run before the move into the returned value.
  std::string runtime =
      VOK_TRY(source.records().runtime_id(vok_interact::held::runtime_id(*engine)));
  return Drafts{std::move(source), std::move(runtime)};
}

Result<std::string> draft_id(const Value& params) {
  return text(params, "draft_id", "Saved edit identity is required");
}

// The short answer shared by a save and a finished upload: the identity alone, without the stored
// document.
Value with_id(const std::string& id) {
  return vok_host::answers::of(kDraftNamed, DraftNamed{id});
}

// Runs `work` with the call's saved edits once the engine check and the identity passed.
template <class F>
Result<Value> on_draft(const ToolState& state, const Value& params, F work) {
  // The engine check comes first, so a call that fails both tests reports the engine and not the
  // missing identity.
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(draft_id(params));
  // `work` runs before this function returns, which is what lets the handlers pass lambdas that
  // capture ctx and params by reference.
  return work(engine, id);
}

Result<Value> draft_save_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                            const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    const Value* draft = member(params, "draft");
    if (!draft) return vok_design::fail("Saved edit is required");
    // Read as stored bytes are read (bounded, then strictly), before the records are opened;
    // checked against the runtime and the project once they are.
    const drafts::Draft read =
        VOK_TRY(drafts::parse_bounded(VOK_TRY(drafts::bounded_text(*draft))));
    // A draft that is missing, too large or malformed has been refused by now, without opening the
    // records for it.
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    // validate needs the runtime and the owner, which are known once the records are open. It
    // turns the plain Draft into the ValidatedDraft that save takes.
    const drafts::ValidatedDraft checked =
        VOK_TRY(drafts::validate(read, d.runtime, d.source.owner()));
    VOK_TRY(d.store().save(id, checked, d.validator()));
    return with_id(id);
  });
}

// First step of a chunked upload. It announces the design, the total size and the digest;
// upload_chunk_of then passes on the bytes under the same draft_id, and upload_finish_of closes
// the upload with the validator. The fields are read before the records are opened, so an
// incomplete request stops early.
Result<Value> upload_begin_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                              const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    const std::string document =
        VOK_TRY(text(params, "document_id", "Design identity is required"));
    const std::uint64_t bytes = VOK_TRY(whole(params, "bytes", "Upload size is required"));
    const std::string digest = VOK_TRY(text(params, "sha256", "Upload digest is required"));
    // A SHA-256 digest in hex has 64 characters. Only the length is tested here, and a wrong
    // length gets the same message as a missing digest.
    if (digest.size() != 64) return vok_design::fail("Upload digest is required");
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    return vok_host::answers::of(
        kUploadBegun,
        UploadBegun{id, VOK_TRY(d.store().uploads().begin(id, document, bytes, digest))});
  });
}

Result<Value> upload_chunk_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                              const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    // The result is tested by hand instead of through VOK_TRY so that a missing index and one
    // above the bound share one answer.
    const auto index = whole(params, "index", "Chunk index is invalid");
    if (!index || *index > kMostChunkIndex) return vok_design::fail("Chunk index is invalid");
    const Value* data = member(params, "data");
    if (!data || !data->is_string()) return vok_design::fail("Chunk data is required");
    // A reference into params, which outlives the lambda, so up to 1.3 MB of text is not copied.
    const auto& text = data->get_ref<const std::string&>();
    // Tested before decoding, so oversized text costs no decoding work. A full chunk of 1,048,576
    // bytes makes 349,526 groups of four characters, the last one padded with "==", which gives
    // the 1,398,104 of the limit.
    if (text.size() > kMostChunkText) return vok_design::fail("Chunk exceeds its size limit");
    // Encoding the result again and comparing it with the input accepts one spelling per byte
    // sequence. "QQ==" is the byte "A" and encodes back to itself; "QR==" carries the same byte
    // with a stray low bit, so it is refused even if the decoder accepts it.
    auto bytes = vok_net::base64_decode(text);
    // Canonical only: the bits after the last byte must be zero.
    if (!bytes || vok_net::base64(*bytes) != text)
      return vok_design::fail("Chunk data is not standard base64");
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    // The cast loses nothing, because the index was held to kMostChunkIndex above. The answer
    // repeats the index so the sender can match it to its chunk.
    VOK_TRY(d.store().uploads().put_chunk(id, static_cast<std::uint32_t>(*index), *bytes));
    return vok_host::answers::of(kChunkTaken, ChunkTaken{id, *index});
  });
}

Result<Value> upload_finish_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                               const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    // The announced upload meets the validator here; begin and put_chunk are not given one. An
    // error returns before the identity is answered.
    VOK_TRY(d.store().uploads().finish(id, d.validator()));
    return with_id(id);
  });
}

Result<Value> draft_list_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                            const Value& params) {
  // A list names no single saved edit, so it makes the engine check itself instead of going
  // through on_draft, which would demand a draft_id.
  const auto engine = VOK_TRY(engine_check(state));
  const auto after = VOK_TRY(optional_text(params, "after", "Invalid page cursor"));
  const auto limit = VOK_TRY(optional_whole(params, "limit", "Invalid page size"));
  // The range is inclusive: 1 and 50 pass, 0 and 51 are refused. A call without a limit gets 50
  // below.
  if (limit && (*limit < 1 || *limit > 50)) return vok_design::fail("Invalid page size");
  const Drafts d = VOK_TRY(open_drafts(engine, ctx));
  const drafts::DraftPage page = VOK_TRY(d.store().list(after, limit.value_or(50)));
  // Starting from an explicit array makes an empty page answer [] and not null. page.next goes out
  // as the store gave it, for the caller to continue from.
  DraftsListed out{Value::array(), page.next};
  for (const auto& s : page.drafts)
    out.drafts.push_back(Value{{"id", s.id},
                               {"document_id", s.document_id},
                               {"status", std::string(drafts::status_word(s.status))},
                               {"bytes", s.bytes}});
  return vok_host::answers::of(kDraftsListed, out);
}

Result<Value> draft_open_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                            const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    // Loads through the validator, so a stored edit that no longer passes for this runtime and
    // owner is answered as an error and not opened.
    const auto loaded = VOK_TRY(d.store().load_validated(id, d.validator()));
    // The store holds the edit as JSON text. Parsing it puts a nested object into the answer,
    // where the raw text would arrive as a quoted string.
    return vok_host::answers::of(kDraftOpened, DraftOpened{Value::parse(loaded.first.json)});
  });
}

Result<Value> draft_asset_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    const std::string path = VOK_TRY(text(params, "path", "Asset path is required"));
    std::string digest = VOK_TRY(text(params, "digest", "Asset digest is required"));
    // The lambda takes unsigned char because std::isxdigit is undefined for negative values, which
    // a plain char above 127 can have.
    const bool hex = digest.size() == 64 && std::ranges::all_of(digest, [](unsigned char c) {
                       return std::isxdigit(c) != 0;
                     });
    if (!hex) return vok_design::fail("Invalid asset digest");
    // Hex is accepted in either case and passed on in lower case, so "AB..." and "ab..." ask for
    // the same asset.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    const std::string bytes = VOK_TRY(d.store().asset(id, path, digest, d.validator()));
    // JSON strings hold text, so the raw bytes travel as base64.
    return vok_host::answers::of(kAssetBytes, AssetBytes{vok_net::base64(bytes)});
  });
}

Result<Value> draft_remove_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                              const Value& params) {
  return on_draft(state, params, [&](const auto& engine, const std::string& id) -> Result<Value> {
    const Drafts d = VOK_TRY(open_drafts(engine, ctx));
    // No validator is passed here, unlike opening: removal does not ask this handler to prove that
    // the edit is still valid. The answer carries what the store returned.
    return vok_host::answers::of(kDraftRemoved, DraftRemoved{VOK_TRY(d.store().remove(id))});
  });
}

}  // namespace

// The entry points below share one shape: the matching _of function does the work and returns this
// module's Result, and `answered` turns that into the vok_host::Result the host expects.
vok_host::Result<Value> draft_save(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                   const Value& params) {
  return answered(draft_save_of(state, ctx, params));
}

vok_host::Result<Value> draft_upload_begin(const ToolState& state,
                                           const vok_host::ProjectHandlerCtx& ctx,
                                           const Value& params) {
  return answered(upload_begin_of(state, ctx, params));
}

vok_host::Result<Value> draft_upload_chunk(const ToolState& state,
                                           const vok_host::ProjectHandlerCtx& ctx,
                                           const Value& params) {
  return answered(upload_chunk_of(state, ctx, params));
}

vok_host::Result<Value> draft_upload_finish(const ToolState& state,
                                            const vok_host::ProjectHandlerCtx& ctx,
                                            const Value& params) {
  return answered(upload_finish_of(state, ctx, params));
}

vok_host::Result<Value> draft_list(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                   const Value& params) {
  return answered(draft_list_of(state, ctx, params));
}

vok_host::Result<Value> draft_open(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                   const Value& params) {
  return answered(draft_open_of(state, ctx, params));
}

vok_host::Result<Value> draft_asset(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                    const Value& params) {
  return answered(draft_asset_of(state, ctx, params));
}

vok_host::Result<Value> draft_remove(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                     const Value& params) {
  return answered(draft_remove_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
