// The turn owner's field table.
#include "vok_design/core_source/turn_owner.hpp"

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"

namespace vok_design::core_source {

namespace json = vok_core::json;

namespace {

// These names are the stored form of an owner, so changing one changes how existing records read.
// The lease identity goes through the two functions below.
constexpr auto kTurnOwnerTable = json::record<TurnOwner>(
    "struct TurnOwner", model::detail::kClosedObject, json::field("pid", &TurnOwner::pid),
    json::field("start", &TurnOwner::start), json::field("lease", &TurnOwner::lease),
    json::field("lease_identity", &TurnOwner::lease_identity));

}  // namespace

VOK_JSON_CODEC_FROM(TurnOwner, kTurnOwnerTable)

json::Status json_write(json::Writer& w, const LeaseIdentity& v) {
  // Written as a bare pair, device first: device 5 and inode 91 give [5,91]. The reader relies on
  // that order.
  return json::Codec<std::vector<std::uint64_t>>::write(w, {v.device, v.inode});
}
json::Status json_read(const json::In& in, LeaseIdentity& out) {
  std::vector<std::uint64_t> pair;
  VOK_TRY(json::Codec<std::vector<std::uint64_t>>::read(in, pair));
  // Checked before indexing; a refused length leaves the output untouched.
  if (pair.size() != 2)
    return std::unexpected(json::invalid_length(pair.size(), "a tuple of size 2"));
  out = {pair[0], pair[1]};
  return {};
}

}  // namespace vok_design::core_source
