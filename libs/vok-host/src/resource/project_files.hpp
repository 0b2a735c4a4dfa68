// The project's files as the viewer and the clients reach them, internal to the component:
// list a folder, read a file for the viewer, read its bytes as media, its version, write a
// text file whole, apply edits, open it in its own application. Every call takes the working
// folder (the root) and a path relative to it, reaches nothing outside the root (vok-files'
// `inside` and its descriptor walks), keeps no state and may run on any thread; failures are
// texts the caller sees unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"

namespace vok_host::files {

using Value = vok_core::json::Value;

inline constexpr std::size_t kListed = 500;

// One listed entry: {"name", "path", "dir", "size", "kind"} ("kind" left out for a folder).
struct Entry {
  std::string name;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;
  std::string kind;
};

struct Listing {
  std::vector<Entry> entries;  // folders first, then by lower-cased name; at most kListed
  std::uint64_t more = 0;      // entries left out
};

// Nothing when the path names something inside the root; else the path check's refusal or
// "{name} is not in {folder}".
Status present(const std::filesystem::path& root, std::string_view path);
Result<Listing> list(const std::filesystem::path& root, std::string_view path);
// {"root", "entries", "more"}.
Value listing_json(const std::filesystem::path& root, const Listing& listing);
// What the probe answers: {"size", "change"}.
Value probe_json(std::uint64_t size, std::string change);
// What a restore answers: {"path", "undo"}, "undo" the kept copy of what it replaced
// ({"path", "artifact"}) or null.
Value restored_json(std::string path, std::optional<std::string> undo);
// The viewer's JSON of a file: its page, a view-only model's description, or, for a file the
// document model cannot show, {"path", "size", "text": null, "why", "kind", "snapshot_supported"}.
Result<Value> read(const std::filesystem::path& root, std::string_view path);
// The page of the file's editable text source ("read_only" for a view-only model's).
Result<Value> source(const std::filesystem::path& root, std::string_view path);
// {"media_type", "version", "size", "data" (base64)} of a PDF or image.
Result<Value> media(const std::filesystem::path& root, std::string_view path);
std::span<const rows::ShapeMember> media_members();
// {"version"}.
Result<Value> version(const std::filesystem::path& root, std::string_view path);
std::span<const rows::ShapeMember> version_members();
// {"path", "version"} of a text, Markdown or map file written whole.
Result<Value> write(const std::filesystem::path& root, std::string_view path, std::string text,
                    const std::optional<std::string>& base);
std::span<const rows::ShapeMember> written_members();
// The edited file's page.
Result<Value> edit(const std::filesystem::path& root, std::string_view path, const Value& edits,
                   const std::optional<std::string>& base);
// The page's records of these answers: a listing and its entries, a probe, a restore.
std::span<const rows::PageRecord> records();
// Opens the file with the computer's default application for it.
Status open_in_app(const std::filesystem::path& root, std::string_view path);

}  // namespace vok_host::files
