// The JSON form of lasting grants, and the grant an allow_always answer keeps.
#include "vok_runtime/approval/lasting_grant.hpp"

#include "vok_core/json/record.hpp"
#include "vok_runtime/approval/grant_records.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_runtime::approval {

LastingGrant LastingGrant::create(const ApprovalRequest& request,
                                  const vok_core::time::DateTime& at) {
  // A time with no RFC 3339 text (a year outside 0 to 9999) is kept as the empty text: the
  // grant itself still holds.
  auto granted_at = vok_core::time::format_rfc3339(at.with_offset(0));
  // The store keeps the preview of the scrubbed call: the clipped preview of the call as asked
  // could keep part of a key.
  return LastingGrant{request.grant_class, request.action, scrubbed(request).preview,
                      granted_at ? std::move(*granted_at) : std::string()};
}

VOK_JSON_CODEC_FROM(LastingGrant, records::kLastingGrant)

}  // namespace vok_runtime::approval
