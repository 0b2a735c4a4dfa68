// The records of two idempotent writes a person makes on an automation: a start by hand
// (`ManualStart`: which automation, the revision the person reviewed, the earlier start they
// last saw, the client's identity for this start and the input values), the receipt of an
// acknowledged start (`StartReceipt`, kind "automation_start_receipt", id = the automation:
// the start and the run and work item it became), and the answer to saving an automation's
// source (`SaveReceipt`: the automation, the revision the save created and its digest).
// None of them carries or checks the trigger.
//
// JSON: every key always, in declared order (`previous` null when none); unknown keys are
// skipped. ManualStart requires automation, expected, request and inputs (`previous` may be
// missing); SaveReceipt and StartReceipt require all three of theirs. The array forms hold
// all the values by position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/input_value.hpp"

namespace vok_orchestrate::automation {

inline constexpr std::string_view kManualStartKind = "automation_manual_start";
inline constexpr std::string_view kStartReceiptKind = "automation_start_receipt";

struct ManualStart {
  std::optional<std::string> previous{};  // the run of the start receipt the person saw
  std::string automation{};
  std::uint64_t expected = 0;  // the revision the person reviewed
  std::string request{};       // the client's identity of this start
  Inputs inputs{};

  friend bool operator==(const ManualStart&, const ManualStart&) = default;
};
VOK_JSON_CODEC(ManualStart);

struct SaveReceipt {
  std::string automation{};
  std::uint64_t revision = 0;
  std::string digest{};

  friend bool operator==(const SaveReceipt&, const SaveReceipt&) = default;
};
VOK_JSON_CODEC(SaveReceipt);

struct StartReceipt {
  ManualStart request{};
  std::string run{};
  std::string work{};

  friend bool operator==(const StartReceipt&, const StartReceipt&) = default;
};
VOK_JSON_CODEC(StartReceipt);

}  // namespace vok_orchestrate::automation
