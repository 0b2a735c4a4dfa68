// The checks that keep detached content consistent. A nested occurrence (an instance inside
// another instance's expansion) is detached by an `attach_detachment` edit whose payload must
// be exactly the copy derived here from the current document; detached content whose
// occurrence disappeared is brought back onto its owner's screen only while it is orphaned
// there; and detached content is edited only while its occurrence exists and nothing above
// it in the resolved screen is locked. All of them only read the document.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/operation.hpp"

namespace vok_design::components {

// Planning's own byte counter, and the fixed cost of every copied node.
inline constexpr std::uint64_t kDetachBytes = 16'777'216;
inline constexpr std::uint64_t kDetachNodeCost = 1'024;

// Gives a new object id for each copied node (the host call's source gives UUIDs).
using IdentitySource = std::function<Result<std::string>()>;

// The plan that detaches a top-level instance of a screen: replace the instance by a
// container, insert the copies of its expansion depth first, extend the interaction links
// when links were copied, and lock again, last copied first, what was locked. At most 1,000
// operations (999 copied nodes).
Result<std::vector<model::Operation>> detach_instance(const model::Document& d,
                                                      std::string_view screen_id,
                                                      std::string_view instance_id,
                                                      const IdentitySource& identities);

// Success when the payload is the copy this derives for the occurrence the record names.
Status verify_detachment_payload(const model::Document& d, const model::Detachment& record,
                                 const model::NodeMap& nodes,
                                 const std::vector<model::InteractionLink>& links,
                                 const std::vector<std::string>& allocated_ids);

// Success when the record is orphaned on its owner's screen and the target parent lies on
// that same screen.
Status ensure_orphan_recoverable(const model::Document& d, const model::Detachment& record,
                                 std::string_view target_parent_id);

// Success when the record's occurrence still exists and no node above it in the resolved
// screen is locked.
Status ensure_detached_root_unlocked(const model::Document& d, const model::Detachment& record);

}  // namespace vok_design::components
