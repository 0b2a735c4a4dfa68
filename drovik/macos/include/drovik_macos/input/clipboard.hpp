// The clipboard through the helper program `drovik-macos-helper` (helper/clipboard_helper.cpp),
// started afresh for each operation: this process never owns an X selection itself. The
// helper that writes stays behind, alone, to serve the CLIPBOARD selection until another
// program takes it (X11 keeps no clipboard contents of its own).
//
// Identity: before it is started, the helper file is proven to be the packaged one: found by
// `DROVIK_MACOS_HELPER_PATH` (absolute) or next to the running executable, then next to the
// image holding this code; its name exactly "drovik-macos-helper"; a regular file (never a
// symbolic link) with one link, an execute bit, no group or world write bit, owned by the
// effective user, no POSIX ACL entry that lets another user or group write it; every
// directory above it a directory owned by root or the effective user, not group- or
// world-writable unless sticky, and with no such ACL entry. Right after the start the same
// checks run again and must give the same identities (device, inode, links, owner, mode of
// the file and of every directory). Every refusal is ACTION_NOT_SUPPORTED "The packaged macOS
// clipboard helper is missing or invalid" with the reason as platform detail, details
// {"kind": "clipboard_helper_not_found"|"clipboard_helper_invalid", "helper"}, delivery
// not_delivered.
//
// Exchange: the operation name and its arguments on the command line, the payload on
// standard input, a cleared environment of exactly six variables (mode, protocol, build,
// a fresh 32-byte token in hex, output descriptor 1, the deadline's milliseconds left),
// standard error discarded, the helper leading a process group of its own. Its answer is one
// JSON header line that echoes protocol, build, token and operation and states the payload's
// length, then the payload. The caller polls the helper every 5 ms until 100 ms before the
// deadline; two threads carry the pipes. Any failure after the start kills the helper's
// group; a mutating operation (clear, write:*) that failed once the helper ran is reported
// delivery_uncertain unless the helper stated otherwise, with "helper_dispatched": true.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace drovik_macos::input::clipboard {

template <class T>
using Result = drovik_core::Result<T>;

struct DirectoryIdentity {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

struct HelperIdentity {
  std::filesystem::path path;  // canonical
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
  std::vector<DirectoryIdentity> directories;  // nearest first, the root last
  friend bool operator==(const HelperIdentity&, const HelperIdentity&) = default;
};

// The refusal of every identity check ("clipboard_helper_invalid" or
// "clipboard_helper_not_found").
drovik_core::AdapterError invalid_with_kind(std::string detail, std::string_view kind);
// Finds and proves the helper.
Result<HelperIdentity> discover();
// Proves the file at `candidate`.
Result<HelperIdentity> read_identity(const std::filesystem::path& candidate);
// Proves `identity`'s file again and that nothing changed.
Result<void> revalidate(const HelperIdentity& identity);
// Whether a POSIX ACL of `path` lets a user other than the effective user, or a named group,
// write it. An error text when the ACL cannot be read.
vok_core::Expected<bool, std::string> acl_has_mutating_allow(const std::filesystem::path& path);

// ---- the wire protocol ----

bool is_mutating(std::string_view operation);
// The engine code of a helper's "error_code" (ACTION_FAILED for anything unknown).
drovik_core::ErrorCode error_code(const vok_core::json::Value* code);
// APP_UNRESPONSIVE "macOS clipboard helper returned an invalid authenticated response",
// details {"kind": "clipboard_helper_protocol", "complete": false}.
drovik_core::AdapterError protocol_error();
// Checks a header: its metadata on success, the helper's failure as an error, or the
// protocol error.
Result<vok_core::json::Value> validate_header(const vok_core::json::Value& header,
                                              std::string_view token, std::string_view operation,
                                              std::size_t payload_len);

struct HelperResponse {
  vok_core::json::BoxedValue metadata;
  std::string payload;
};

// One whole exchange: up to three further arguments after the operation.
Result<HelperResponse> run(std::string_view operation, const std::vector<std::string>& arguments,
                           std::string payload, const drovik_core::Deadline& deadline);
// A read of `kind`: the content, or none when the clipboard holds nothing.
Result<std::optional<drovik_core::ClipboardContent>> read(drovik_core::ClipboardKind kind,
                                                          const drovik_core::Deadline& deadline);
Result<void> write(const drovik_core::ClipboardContent& content,
                   const drovik_core::Deadline& deadline);
Result<void> clear(const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::input::clipboard
