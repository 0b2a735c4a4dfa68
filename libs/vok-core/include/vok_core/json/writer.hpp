// The writer every record writes through. Two forms share one interface so a record's
// field table is written once for both:
//   - TextWriter: deterministic compact text into a Sink (no blanks; quote, backslash and
//     control characters escaped as \b \t \n \f \r or lower-case \u00XX; everything else,
//     non-ASCII and "/" included, written as is; shortest round-trip numbers);
//   - ValueWriter: builds an ordered JSON value with the same members in the same order.
// Calls must be well nested (begin/end, key before each object member); the writers do
// not check this beyond debug assertions.
//
// Strings and keys must be valid UTF-8, since a text the reader refuses could never be read
// back. Both writers check this while they copy the text (one pass, no second scan) and by
// default refuse ill-formed text with the format error "invalid UTF-8 in string", before
// any of it reaches a value (the text writer's sink may already hold the bytes before it).
// Writers of texts that cannot fail (json::dump, fingerprints) replace each ill-formed
// sequence with U+FFFD instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/error.hpp"
#include "vok_core/json/sink.hpp"

namespace vok_core::json {

using Value = nlohmann::ordered_json;

// The message of a refused string or key.
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in string";

// What a writer does with a string or key that is not valid UTF-8.
enum class InvalidUtf8 : std::uint8_t {
  refuse,   // fail with kInvalidUtf8 (how records are written)
  replace,  // write each ill-formed sequence as U+FFFD
};

// Whether every string and key of `v` is valid UTF-8: a value either writer takes as it is,
// with nothing to refuse or replace.
bool well_formed(const Value& v);

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status null() = 0;
  virtual Status boolean(bool b) = 0;
  virtual Status u64(std::uint64_t n) = 0;
  virtual Status i64(std::int64_t n) = 0;
  virtual Status f64(double d) = 0;
  // A 32-bit float written with its own shortest digits (0.1f is written 0.1).
  virtual Status f32(float f) = 0;
  virtual Status string(std::string_view s) = 0;
  virtual Status begin_object() = 0;
  virtual Status key(std::string_view k) = 0;
  virtual Status end_object() = 0;
  virtual Status begin_array() = 0;
  virtual Status end_array() = 0;
  // Writes a whole JSON value (members in their stored order).
  virtual Status value(const Value& v) = 0;
};

class TextWriter final : public Writer {
 public:
  explicit TextWriter(Sink& sink, InvalidUtf8 invalid = InvalidUtf8::refuse)
      : sink_(sink), invalid_(invalid) {}
  Status null() override;
  Status boolean(bool b) override;
  Status u64(std::uint64_t n) override;
  Status i64(std::int64_t n) override;
  Status f64(double d) override;
  Status f32(float f) override;
  Status string(std::string_view s) override;
  Status begin_object() override;
  Status key(std::string_view k) override;
  Status end_object() override;
  Status begin_array() override;
  Status end_array() override;
  Status value(const Value& v) override;

 private:
  Status separator();
  Status raw(std::string_view bytes) { return sink_.write(bytes); }
  Status escaped(std::string_view s);

  Sink& sink_;
  InvalidUtf8 invalid_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

class ValueWriter final : public Writer {
 public:
  explicit ValueWriter(InvalidUtf8 invalid = InvalidUtf8::refuse);
  ~ValueWriter() override;
  Status null() override;
  Status boolean(bool b) override;
  Status u64(std::uint64_t n) override;
  Status i64(std::int64_t n) override;
  Status f64(double d) override;
  Status f32(float f) override;
  Status string(std::string_view s) override;
  Status begin_object() override;
  Status key(std::string_view k) override;
  Status end_object() override;
  Status begin_array() override;
  Status end_array() override;
  Status value(const Value& v) override;

  // The value written; valid once the outermost value is complete.
  Value take();

 private:
  Value& place();
  Status put(Value&& v);
  struct Frame;
  InvalidUtf8 invalid_;
  std::unique_ptr<Value> root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
};

// Number texts of the compact writer, also used in error messages.
std::string format_f64(double d);
std::string format_f32(float f);

}  // namespace vok_core::json
