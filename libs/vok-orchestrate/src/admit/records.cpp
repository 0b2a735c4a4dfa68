// The admission records' field tables, the submission key and the request digest.
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/admit/receipt_records.hpp"

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"

namespace vok_orchestrate::admission {

namespace json = vok_core::json;

namespace {

// Of these fields `images` alone is marked optional, so a stored submission without it can still
// be read.
constexpr auto kAdmitSubmission = json::record<Submission>(
    "struct Submission", json::field("receipt", &Submission::receipt),
    json::field("target", &Submission::target), json::field("spec", &Submission::spec),
    json::field("artifacts", &Submission::artifacts), json::field("rules", &Submission::rules),
    json::field("agent", &Submission::agent),
    json::field("images", &Submission::images).optional());

OrchError admit_unbounded() {
  return OrchError::not_allowed("a submission needs an origin and a bounded request key");
}

}  // namespace

VOK_JSON_CODEC_FROM(WorkReceipt, records::kWorkReceipt)
VOK_JSON_CODEC_FROM(Submission, kAdmitSubmission)

Result<std::string> identity(std::string_view project, std::string_view origin,
                             std::string_view request) {
  // Bounds are in bytes and checked before hashing. The project is not bounded here.
  if (origin.empty() || origin.size() > kMaxOrigin || request.empty() ||
      request.size() > kMaxRequest)
    return std::unexpected(admit_unbounded());
  // Hashing a JSON array keeps the parts apart: origin `ab` with request `c` and origin `a` with
  // request `bc` would join to the same text, but give different arrays and so different keys.
  vok_core::hash::Blake3Sink sink;
  json::TextWriter w(sink);
  // The writer refuses only text that is not UTF-8, which no request may name.
  const bool written = w.begin_array() && w.string(project) && w.string(origin) &&
                       w.string(request) && w.end_array();
  if (!written) return std::unexpected(admit_unbounded());
  return "wr-" + sink.hex();
}

Result<std::string> request_digest(const WorkTarget& target, const spec::TaskSpec& spec,
                                   const std::optional<std::string>& selected) {
  vok_core::hash::Blake3Sink sink;
  json::TextWriter w(sink);
  VOK_TRY(w.begin_array());
  VOK_TRY(json::write(w, target));
  VOK_TRY(json::write(w, spec));
  // The selected execution is added as a third element when there is one, and the prefix follows:
  // `v1:` covers target and spec, `v2:` all three. Stored digests are compared as text, so a
  // change to what is written here makes repeats of earlier requests fail `check`.
  if (selected) VOK_TRY(w.string(*selected));
  VOK_TRY(w.end_array());
  return (selected ? "v2:" : "v1:") + sink.hex();
}

// A match means the request is a repeat and its receipt may be returned; a difference in either
// value is refused.
Status check(const Submission& stored, std::string_view project, std::string_view digest) {
  if (stored.receipt.project == project && stored.receipt.digest == digest) return {};
  return std::unexpected(
      OrchError::not_allowed("the submission key already names another request"));
}

}  // namespace vok_orchestrate::admission
