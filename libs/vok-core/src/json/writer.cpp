// The compact text writer (escaping, with the UTF-8 check in the same pass, and the number
// layout) and the value writer that builds the same members as an ordered JSON value.
#include "vok_core/json/writer.hpp"

#include "vok_core/json/escape.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "json/object_builder.hpp"
#include "vok_core/json/written.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::json {

namespace {

// Lays out shortest round-trip digits the way the system has always written numbers:
// plain decimals for magnitudes from 1e-5 up to 1e16 (integral values keep ".0"), and
// exponent form "d.ddde<k>" (no "+", no leading zeros) outside that range.
template <class F>
std::string layout_shortest(F value) {
  if (!std::isfinite(value)) return "null";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, res.ptr - sci);
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(),
                  exp10);
  // value = 0.digits * 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out.push_back('.');
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

Error invalid_utf8() {
  return Error(Error::Category::format, std::string(kInvalidUtf8));
}

}  // namespace

std::string format_f64(double d) {
  return layout_shortest(d);
}
std::string format_f32(float f) {
  return layout_shortest(f);
}

// ---- TextWriter ----

Status TextWriter::separator() {
  if (after_key_) {
    after_key_ = false;
    return {};
  }
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      return raw(",");
    }
  }
  return {};
}

Status TextWriter::null() {
  VOK_TRY(separator());
  return raw("null");
}

Status TextWriter::boolean(bool b) {
  VOK_TRY(separator());
  return raw(b ? "true" : "false");
}

Status TextWriter::u64(std::uint64_t n) {
  VOK_TRY(separator());
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return raw(std::string_view(buf, r.ptr - buf));
}

Status TextWriter::i64(std::int64_t n) {
  VOK_TRY(separator());
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return raw(std::string_view(buf, r.ptr - buf));
}

Status TextWriter::f64(double d) {
  VOK_TRY(separator());
  return raw(format_f64(d));
}

Status TextWriter::f32(float f) {
  VOK_TRY(separator());
  return raw(format_f32(f));
}

Status TextWriter::escaped(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  VOK_TRY(raw("\""));
  std::size_t run = 0;  // the first byte not written yet
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text is plain ASCII, written as it is.
    i += plain_run(s.substr(i));
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const text::Decoded d = text::decode_at(s, i);
      if (!d.valid) {
        if (invalid_ == InvalidUtf8::refuse) return std::unexpected(invalid_utf8());
        if (i > run) VOK_TRY(raw(s.substr(run, i - run)));
        VOK_TRY(raw(text::kReplacementUtf8));
        run = i + d.length;
      }
      i += d.length;
      continue;
    }
    if (i > run) VOK_TRY(raw(s.substr(run, i - run)));
    run = ++i;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      case '\b':
        esc[1] = 'b';
        break;
      case '\t':
        esc[1] = 't';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\f':
        esc[1] = 'f';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = hex[c >> 4];
        esc[5] = hex[c & 0xf];
        len = 6;
    }
    VOK_TRY(raw(std::string_view(esc, len)));
  }
  if (run < s.size()) VOK_TRY(raw(s.substr(run)));
  return raw("\"");
}

Status TextWriter::string(std::string_view s) {
  VOK_TRY(separator());
  return escaped(s);
}

Status TextWriter::begin_object() {
  VOK_TRY(separator());
  first_.push_back(true);
  return raw("{");
}

Status TextWriter::key(std::string_view k) {
  VOK_TRY(separator());
  VOK_TRY(escaped(k));
  after_key_ = true;
  return raw(":");
}

Status TextWriter::end_object() {
  assert(!first_.empty());
  first_.pop_back();
  return raw("}");
}

Status TextWriter::begin_array() {
  VOK_TRY(separator());
  first_.push_back(true);
  return raw("[");
}

Status TextWriter::end_array() {
  assert(!first_.empty());
  first_.pop_back();
  return raw("]");
}

Status TextWriter::value(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return null();
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_unsigned:
      return u64(v.get<std::uint64_t>());
    case T::number_integer:
      return i64(v.get<std::int64_t>());
    case T::number_float:
      return f64(v.get<double>());
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::binary:
      // Text already written goes out as it is; no other byte string has a JSON form.
      if (const auto text = written_text(v)) {
        VOK_TRY(separator());
        return raw(*text);
      }
      return null();
    case T::array: {
      VOK_TRY(begin_array());
      for (const auto& e : v) VOK_TRY(value(e));
      return end_array();
    }
    case T::object: {
      VOK_TRY(begin_object());
      for (const auto& [k, e] : v.items()) {
        VOK_TRY(key(k));
        VOK_TRY(value(e));
      }
      return end_object();
    }
  }
  return null();
}

// ---- ValueWriter ----

struct ValueWriter::Frame {
  Value* container;
  std::optional<detail::ObjectBuilder> members;  // for an object
};

namespace {

// `s` as the text a value holds: as it is, repaired, or refused.
Result<std::string> sound_text(std::string_view s, InvalidUtf8 invalid) {
  if (text::valid_utf8(s)) return std::string(s);
  if (invalid == InvalidUtf8::refuse) return std::unexpected(invalid_utf8());
  return text::lossy_utf8(s);
}

// A copy of `v` whose strings and keys are valid UTF-8 (repaired or refused).
Result<Value> sound_copy(const Value& v, InvalidUtf8 invalid) {
  switch (v.type()) {
    case Value::value_t::string:
      return Value(VOK_TRY(sound_text(v.get_ref<const std::string&>(), invalid)));
    case Value::value_t::array: {
      Value out = Value::array();
      out.get_ref<Value::array_t&>().reserve(v.size());
      for (const auto& e : v) out.push_back(VOK_TRY(sound_copy(e, invalid)));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      detail::ObjectBuilder members(out);
      for (const auto& [k, e] : v.items()) {
        Value element = VOK_TRY(sound_copy(e, invalid));
        // Repaired keys may meet: the later one's value wins, as in any object.
        members.slot(VOK_TRY(sound_text(k, invalid))) = std::move(element);
      }
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

bool well_formed(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return text::valid_utf8(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return std::ranges::all_of(v, [](const Value& e) { return well_formed(e); });
    case Value::value_t::object:
      for (const auto& [k, e] : v.items())
        if (!text::valid_utf8(k) || !well_formed(e)) return false;
      return true;
    default:
      return true;
  }
}

ValueWriter::ValueWriter(InvalidUtf8 invalid) : invalid_(invalid) {}
ValueWriter::~ValueWriter() = default;

// The place of the next value: the root, a new array element or the pending member.
Value& ValueWriter::place() {
  if (stack_.empty()) {
    root_ = std::make_unique<Value>();
    return *root_;
  }
  Frame& f = stack_.back();
  if (!f.members) return f.container->emplace_back();
  return f.members->slot(pending_key_);
}

Status ValueWriter::put(Value&& v) {
  place() = std::move(v);
  return {};
}

Status ValueWriter::null() {
  return put(Value());
}
Status ValueWriter::boolean(bool b) {
  return put(Value(b));
}
Status ValueWriter::u64(std::uint64_t n) {
  return put(Value(n));
}
Status ValueWriter::i64(std::int64_t n) {
  return put(Value(n));
}
Status ValueWriter::f64(double d) {
  return put(std::isfinite(d) ? Value(d) : Value());
}
Status ValueWriter::f32(float f) {
  // Keep the 32-bit value's shortest digits: 0.1f becomes 0.1, not 0.10000000149011612.
  if (!std::isfinite(f)) return put(Value());
  return put(Value(std::strtod(format_f32(f).c_str(), nullptr)));
}
Status ValueWriter::string(std::string_view s) {
  return put(Value(VOK_TRY(sound_text(s, invalid_))));
}

Status ValueWriter::begin_object() {
  Value& target = place();
  target = Value::object();
  stack_.push_back({&target, detail::ObjectBuilder(target)});
  return {};
}

Status ValueWriter::key(std::string_view k) {
  pending_key_ = VOK_TRY(sound_text(k, invalid_));
  return {};
}

Status ValueWriter::end_object() {
  stack_.pop_back();
  return {};
}

Status ValueWriter::begin_array() {
  Value& target = place();
  target = Value::array();
  stack_.push_back({&target, std::nullopt});
  return {};
}

Status ValueWriter::end_array() {
  stack_.pop_back();
  return {};
}

Status ValueWriter::value(const Value& v) {
  return put(VOK_TRY(sound_copy(v, invalid_)));
}

Value ValueWriter::take() {
  return root_ ? std::move(*root_) : Value();
}

}  // namespace vok_core::json
