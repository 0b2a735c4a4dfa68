// LastingGrant: an allow_always answer kept in the record store, allowing one grant class
// of calls in one project for good. JSON members, all four required when read:
//
//   class       the grant class
//   action      the action name of the call that was answered
//   preview     that call's preview
//   granted_at  the time of the answer, RFC 3339 in UTC ("2026-03-04T05:06:07.5Z": a
//               fraction only when not zero, without trailing zeros); empty when the time
//               cannot be written
#pragma once

#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_runtime::approval {

struct ApprovalRequest;

struct LastingGrant {
  std::string grant_class;
  std::string action;
  std::string preview;
  std::string granted_at;

  // The grant an allow_always answer to `request` at `at` keeps.
  static LastingGrant create(const ApprovalRequest& request, const vok_core::time::DateTime& at);

  friend bool operator==(const LastingGrant&, const LastingGrant&) = default;
};

VOK_JSON_CODEC(LastingGrant);

}  // namespace vok_runtime::approval
