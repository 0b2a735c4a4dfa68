// The ref table and its counter.
#include "drovik_core/refs/ref_map.hpp"

#include "drovik_core/refs/identity.hpp"
#include "drovik_core/tree/role.hpp"

namespace drovik_core {

Result<std::string> RefMap::allocate_validated(RefEntry entry) {
  if (next_ == UINT32_MAX)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "RefMap exhausted its identifier space")
            .with_delivery(DeliveryDisposition::not_delivered));
  ++next_;
  std::string ref = "@e" + std::to_string(next_);
  entries_.insert_or_assign(ref, std::move(entry));
  return ref;
}

Result<RefMap::Outcome> RefMap::try_allocate_observed(RefEntry entry) {
  if (!role_is_canonical(entry.identity.role) ||
      role_from_token(entry.identity.role) == Role::unknown)
    return Outcome(Refused::invalid_role);
  if (!validate_ref_entry(entry)) return Outcome(Refused::invalid_entry);
  std::string ref = VOK_TRY(allocate_validated(std::move(entry)));
  return Outcome(Allocated{std::move(ref)});
}

const RefEntry* RefMap::get(std::string_view ref) const {
  const auto it = entries_.find(std::string(ref));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace drovik_core
