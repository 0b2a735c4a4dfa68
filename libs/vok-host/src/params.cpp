// The lenient readings of host method params (params.hpp).
#include "params.hpp"

#include <algorithm>

namespace vok_host::params {

namespace json = vok_core::json;

json::Status Text::write(json::Writer& w, const std::string& v) {
  return json::Codec<std::string>::write(w, v);
}

// A member of another kind leaves `out` as it came and still answers success, so the caller's
// starting value is the default: {"id": 7} read into a fresh record keeps id "".
json::Status Text::read(const json::In& in, std::string& out) {
  if (in.kind() == json::Kind::string) out.assign(in.str());
  return {};
}

json::Status MaybeText::write(json::Writer& w, const std::optional<std::string>& v) {
  return json::Codec<std::optional<std::string>>::write(w, v);
}

json::Status MaybeText::read(const json::In& in, std::optional<std::string>& out) {
  if (in.kind() == json::Kind::string) out.emplace(in.str());
  return {};
}

std::optional<std::uint64_t> count_of(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The sign is tested before the cast, since -1 cast to uint64 would become 18446744073709551615,
  // a huge count instead of none.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t clamped(const std::optional<std::uint64_t>& count, std::uint64_t fallback) {
  // A count of 1 gives 2, 80 stays 80 and 5000 gives 1000; a count of 0 is still a count and gives
  // 2, not the fallback.
  return count ? std::clamp<std::uint64_t>(*count, 2, 1000) : fallback;
}

json::Status Count::write(json::Writer& w, const std::optional<std::uint64_t>& v) {
  return json::Codec<std::optional<std::uint64_t>>::write(w, v);
}

json::Status Count::read(const json::In& in, std::optional<std::uint64_t>& out) {
  if (in.kind() == json::Kind::u64) out = in.node().num.u;
  // A signed node counts only from 0 up; a negative one leaves `out` without a value. A float is
  // not taken, so 3.5 is no count.
  if (in.kind() == json::Kind::i64 && in.node().num.i >= 0)
    out = static_cast<std::uint64_t>(in.node().num.i);
  return {};
}

json::Status Number::write(json::Writer& w, const std::optional<double>& v) {
  return json::Codec<std::optional<double>>::write(w, v);
}

json::Status Number::read(const json::In& in, std::optional<double>& out) {
  // Integers above 2^53 may round here, as a double cannot hold each of them exactly.
  if (in.kind() == json::Kind::u64) out = static_cast<double>(in.node().num.u);
  if (in.kind() == json::Kind::i64) out = static_cast<double>(in.node().num.i);
  if (in.kind() == json::Kind::f64) out = in.node().num.f;
  return {};
}

json::Status Flag::write(json::Writer& w, bool v) {
  return json::Codec<bool>::write(w, v);
}

json::Status Flag::read(const json::In& in, bool& out) {
  if (in.kind() == json::Kind::boolean) out = in.node().b;
  return {};
}

json::Status Texts::write(json::Writer& w, const std::vector<std::string>& v) {
  return json::Codec<std::vector<std::string>>::write(w, v);
}

// Elements are appended to what `out` holds, so it must start empty. ["a", 1, "b"] gives "a" and
// "b": the 1 is passed over without ending the walk, and later positions shift down.
json::Status Texts::read(const json::In& in, std::vector<std::string>& out) {
  if (in.kind() != json::Kind::array) return {};
  return in.each([&](const json::In& e) -> json::Status {
    if (e.kind() == json::Kind::string) out.emplace_back(e.str());
    return {};
  });
}

json::Status Member::write(json::Writer& w, const Value& v) {
  return json::Codec<Value>::write(w, v);
}

json::Status Member::read(const json::In& in, Value& out) {
  out = in.value();
  return {};
}

json::Status Present::write(json::Writer& w, const std::optional<Value>& v) {
  // No value is written as null, which `read` would take back as a value holding null, so the two
  // do not mirror each other for an empty optional.
  return v ? json::Codec<Value>::write(w, *v) : w.null();
}

json::Status Present::read(const json::In& in, std::optional<Value>& out) {
  // The optional is filled even from a JSON null, which lets a handler tell a null it was sent
  // from a key left out.
  out = in.value();
  return {};
}

}  // namespace vok_host::params
