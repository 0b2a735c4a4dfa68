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
  slots_.emplace_back(next_, std::move(entry));
  ++size_;
  return "@e" + std::to_string(next_);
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
  if (ref.size() < 3 || ref.size() > 12 || ref.substr(0, 2) != "@e" || ref[2] == '0')
    return nullptr;
  std::uint64_t n = 0;
  for (const char c : ref.substr(2)) {
    if (c < '0' || c > '9') return nullptr;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return nullptr;
  const auto number = static_cast<std::uint32_t>(n);
  // Numbers are usually dense from 1: try the direct slot first.
  if (number >= 1 && number <= slots_.size() && slots_[number - 1].first == number)
    return &slots_[number - 1].second;
  const auto it =
      std::lower_bound(slots_.begin(), slots_.end(), number,
                       [](const auto& slot, std::uint32_t k) { return slot.first < k; });
  return it != slots_.end() && it->first == number ? &it->second : nullptr;
}

std::vector<std::pair<std::string, const RefEntry*>> RefMap::entries() const {
  std::vector<std::pair<std::string, const RefEntry*>> out;
  out.reserve(slots_.size());
  for (const auto& [number, entry] : slots_)
    out.emplace_back("@e" + std::to_string(number), &entry);
  return out;
}

}  // namespace drovik_core
