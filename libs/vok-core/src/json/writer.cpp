#include "vok_core/json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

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

}  // namespace

std::string format_f64(double d) { return layout_shortest(d); }
std::string format_f32(float f) { return layout_shortest(f); }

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
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > run) {
      VOK_TRY(raw(s.substr(run, i - run)));
    }
    run = i + 1;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\b': esc[1] = 'b'; break;
      case '\t': esc[1] = 't'; break;
      case '\n': esc[1] = 'n'; break;
      case '\f': esc[1] = 'f'; break;
      case '\r': esc[1] = 'r'; break;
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
  if (run < s.size()) {
    VOK_TRY(raw(s.substr(run)));
  }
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
    case T::discarded: return null();
    case T::boolean: return boolean(v.get<bool>());
    case T::number_unsigned: return u64(v.get<std::uint64_t>());
    case T::number_integer: return i64(v.get<std::int64_t>());
    case T::number_float: return f64(v.get<double>());
    case T::string: return string(v.get_ref<const std::string&>());
    case T::binary: return null();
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
};

ValueWriter::ValueWriter() = default;
ValueWriter::~ValueWriter() = default;

Status ValueWriter::put(Value&& v) {
  if (stack_.empty()) {
    root_ = std::make_unique<Value>(std::move(v));
    return {};
  }
  Value& c = *stack_.back().container;
  if (c.is_array()) {
    c.push_back(std::move(v));
  } else {
    c[pending_key_] = std::move(v);
  }
  return {};
}

Status ValueWriter::null() { return put(Value()); }
Status ValueWriter::boolean(bool b) { return put(Value(b)); }
Status ValueWriter::u64(std::uint64_t n) { return put(Value(n)); }
Status ValueWriter::i64(std::int64_t n) { return put(Value(n)); }
Status ValueWriter::f64(double d) { return put(std::isfinite(d) ? Value(d) : Value()); }
Status ValueWriter::f32(float f) {
  // Keep the 32-bit value's shortest digits: 0.1f becomes 0.1, not 0.10000000149011612.
  if (!std::isfinite(f)) return put(Value());
  return put(Value(std::strtod(format_f32(f).c_str(), nullptr)));
}
Status ValueWriter::string(std::string_view s) { return put(Value(std::string(s))); }

Status ValueWriter::begin_object() {
  Value* target;
  if (stack_.empty()) {
    root_ = std::make_unique<Value>(Value::object());
    target = root_.get();
  } else {
    Value& c = *stack_.back().container;
    if (c.is_array()) {
      c.push_back(Value::object());
      target = &c.back();
    } else {
      target = &(c[pending_key_] = Value::object());
    }
  }
  stack_.push_back({target});
  return {};
}

Status ValueWriter::key(std::string_view k) {
  pending_key_.assign(k);
  return {};
}

Status ValueWriter::end_object() {
  stack_.pop_back();
  return {};
}

Status ValueWriter::begin_array() {
  Value* target;
  if (stack_.empty()) {
    root_ = std::make_unique<Value>(Value::array());
    target = root_.get();
  } else {
    Value& c = *stack_.back().container;
    if (c.is_array()) {
      c.push_back(Value::array());
      target = &c.back();
    } else {
      target = &(c[pending_key_] = Value::array());
    }
  }
  stack_.push_back({target});
  return {};
}

Status ValueWriter::end_array() {
  stack_.pop_back();
  return {};
}

Status ValueWriter::value(const Value& v) { return put(Value(v)); }

Value ValueWriter::take() { return root_ ? std::move(*root_) : Value(); }

}  // namespace vok_core::json
