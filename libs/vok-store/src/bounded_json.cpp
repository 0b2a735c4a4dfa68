// Bounded JSON encoding (see bounded_json.hpp): the value's ordinary compact text streamed
// into a BoundedWriter; every failure, the writer's refusal at the limit included, becomes
// RecordTooLarge and the underlying error is dropped.
#include "vok_store/bounded_json.hpp"

#include "vok_core/result.hpp"
#include "vok_store/bounded_writer.hpp"

namespace vok_store {

namespace {

// Runs `encode` once against a fresh sink. The text is taken out only after `encode` reports
// success, so a caller gets the whole encoding or an error, never a cut-off prefix.
template <class Encode>
StoreResult<std::string> bounded(std::size_t limit, Encode&& encode) {
  BoundedWriter sink(limit);
  vok_core::json::TextWriter w(sink);
  if (auto s = encode(w); !s) return std::unexpected(StoreError(StoreError::RecordTooLarge{}));
  return std::move(sink).take();
}

// `T` selects the `vok_core::json::write` overload.
template <class T>
StoreResult<std::string> bounded_record(const T& v, std::size_t limit) {
  return bounded(limit, [&](vok_core::json::Writer& w) { return vok_core::json::write(w, v); });
}

}  // namespace

StoreResult<std::string> bounded_json(const vok_core::json::Value& value) {
  return bounded_record(value, kBoundedValueLimit);
}
StoreResult<std::string> bounded_json(const vok_core::Invocation& invocation) {
  return bounded_record(invocation, kBoundedValueLimit);
}
StoreResult<std::string> bounded_json(const vok_core::Artifact& artifact) {
  return bounded_record(artifact, kBoundedValueLimit);
}

// Encodes by position, without keys: scope "s", invocation "i", outputs "a" and "b" and one record
// of "x" and "y" give ["s","i",["a","b"],[["x","y"]]]. One sink takes it all, so the limit covers
// the whole publication, not each record.
StoreResult<std::string> bounded_json(const PublicationText& p) {
  return bounded(kBoundedPublicationLimit,
                 [&](vok_core::json::Writer& w) -> vok_core::json::Status {
                   VOK_TRY(w.begin_array());
                   VOK_TRY(w.string(p.scope));
                   VOK_TRY(w.string(p.invocation));
                   // With no outputs this still writes [], which keeps the records at the fourth
                   // position.
                   VOK_TRY(w.begin_array());
                   for (const auto& o : p.outputs) VOK_TRY(w.string(o));
                   VOK_TRY(w.end_array());
                   VOK_TRY(w.begin_array());
                   for (const auto& r : p.records) {
                     VOK_TRY(w.begin_array());
                     for (const auto& t : r) VOK_TRY(w.string(t));
                     VOK_TRY(w.end_array());
                   }
                   VOK_TRY(w.end_array());
                   // The outer bracket's status is the result, so a refusal at this last step also
                   // fails the encoding.
                   return w.end_array();
                 });
}

}  // namespace vok_store
