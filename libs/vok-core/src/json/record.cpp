// The loops every record codec shares: a record's table of fields read from an object's
// members or from an array's elements, and written as an object's members.
#include "vok_core/json/record.hpp"

#include <bitset>
#include <set>

#include <fmt/format.h>

namespace vok_core::json::detail {

Status read_record_object(const RecordReading& r, const In& obj, void* out, std::uint32_t skip) {
  const std::size_t n = r.fields.size();
  std::bitset<64> seen;
  std::set<std::string_view> others;
  VOK_TRY(obj.each([&](const In& member) -> Status {
    if (member.index() == skip) return {};
    const std::string_view key = member.key();
    std::size_t i = 0;
    while (i < n && r.keys[i] != key) ++i;
    if (i == n) {
      if (r.policy.refuse_unknown_keys) return std::unexpected(unknown_field(key, r.keys));
      if (r.policy.refuse_repeated_keys && !others.insert(key).second)
        return std::unexpected(duplicate_field(key));
      return {};
    }
    if (seen[i]) return std::unexpected(duplicate_field(key));
    seen[i] = true;
    const FieldReader& f = r.fields[i];
    return f.read(f.field, member, out);
  }));
  // Fields never met, in table order.
  for (std::size_t i = 0; i < n; ++i) {
    const FieldReader& f = r.fields[i];
    if (seen[i] || f.defaulted) continue;
    if (!f.resets) return std::unexpected(missing_field(f.key));
    f.reset(f.field, out);
  }
  return {};
}

Status read_record_array(const RecordReading& r, const In& arr, void* out, std::uint32_t start) {
  const std::size_t n = r.fields.size();
  const std::uint32_t total = arr.count();
  const std::uint32_t present = total > start ? total - start : 0;
  std::uint32_t c = arr.node().first;
  for (std::uint32_t k = 0; k < start && k < total; ++k) c = arr.doc().node(c).next;
  for (std::size_t i = 0; i < n; ++i) {
    const FieldReader& f = r.fields[i];
    if (i < present) {
      VOK_TRY(f.read(f.field, arr.at(c), out));
      c = arr.doc().node(c).next;
    } else if (!f.defaulted || r.policy.exact_array_length) {
      if (r.policy.short_array_names_record_only)
        return std::unexpected(invalid_length(i, r.expecting));
      return std::unexpected(
          invalid_length(i, fmt::format("{} with {}", r.expecting, elements(n))));
    }
  }
  if (present > n) return std::unexpected(overlong(arr.mode(), present, n));
  return {};
}

Status write_record_members(std::span<const FieldWriter> fields, Writer& w, const void* record) {
  for (const FieldWriter& f : fields) {
    if (f.omit_empty && f.empty != nullptr && f.empty(f.field, record)) continue;
    VOK_TRY(w.key(f.key));
    VOK_TRY(f.write(f.field, w, record));
  }
  return {};
}

}  // namespace vok_core::json::detail
