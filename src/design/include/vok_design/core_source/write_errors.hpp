// The two failures of writing project records and of publishing a design file, which tell
// their callers what may be done next: a refusal (nothing happened, and repeating the same
// request gives the same refusal), busy (another holder has the project: retry later), or an
// outcome that needs settling (the state must be read back, or the request repeated under
// its identity, before anything else).
//
// Both have a display text for people and logs, a debug form (the variant's name, then its
// data in parentheses, a text quoted with its special characters escaped) and convert into
// the component's error value with the display text as its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_design/atomic/project_files.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/error.hpp"

namespace vok_design::core_source {

class RecordWriteError {
 public:
  enum class Kind : std::uint8_t { busy, rejected, indeterminate };

  // A refusal with a copy of `message`: every refusal of the record source and the engine.
  explicit RecordWriteError(std::string message)
      : kind_(Kind::rejected), message_(std::move(message)) {}
  // `busy` for a busy lock, a refusal with its message for an invalid one.
  explicit RecordWriteError(const atomic::LockError& lock);
  RecordWriteError(const Error& e) : RecordWriteError(e.message()) {}  // NOLINT: implicit

  static RecordWriteError busy() { return RecordWriteError(Kind::busy, {}); }
  static RecordWriteError rejected(std::string message) {
    return RecordWriteError(Kind::rejected, std::move(message));
  }
  static RecordWriteError indeterminate(std::string message) {
    return RecordWriteError(Kind::indeterminate, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The variant's message; empty for `busy`.
  const std::string& detail() const { return message_; }
  // "Project is busy", "Record write rejected: …", "Record write outcome needs recovery: …".
  std::string message() const;
  // `Busy`, `Rejected("…")`, `Indeterminate("…")`.
  std::string debug() const;
  Error error() const { return Error(message()); }

  friend bool operator==(const RecordWriteError&, const RecordWriteError&) = default;

 private:
  RecordWriteError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class PublicationError {
 public:
  enum class Kind : std::uint8_t { read, exchange, indeterminate };

  static PublicationError read(std::string message) { return {Kind::read, std::move(message), {}}; }
  static PublicationError exchange(atomic::ExchangeError error) {
    return {Kind::exchange, {}, std::move(error)};
  }
  static PublicationError indeterminate(std::string message) {
    return {Kind::indeterminate, std::move(message), {}};
  }

  Kind kind() const { return kind_; }
  // The message of `read` and `indeterminate`.
  const std::string& detail() const { return message_; }
  // The swap's failure of `exchange`.
  const atomic::ExchangeError& exchange_error() const { return exchange_; }
  // "Cannot read publication: …", "Publication outcome: <debug form of the swap's failure>",
  // "Publication outcome needs recovery: …".
  std::string message() const;
  // `Read("…")`, `Exchange(BeforeExchange("…"))`, `Indeterminate("…")`.
  std::string debug() const;
  Error error() const { return Error(message()); }

  friend bool operator==(const PublicationError&, const PublicationError&) = default;

 private:
  PublicationError(Kind kind, std::string message, atomic::ExchangeError exchange)
      : kind_(kind), message_(std::move(message)), exchange_(std::move(exchange)) {}
  Kind kind_;
  std::string message_;
  atomic::ExchangeError exchange_;
};

// The debug form of a text: in double quotes, with '"' and '\' escaped, tab, line feed,
// carriage return and NUL as \t \n \r \0, and other characters that do not print as
// \u{<lowercase hex>}.
std::string debug_text(std::string_view text);
// `BeforeExchange("…")` or `Indeterminate("…")`.
std::string debug(const atomic::ExchangeError& error);

}  // namespace vok_design::core_source
