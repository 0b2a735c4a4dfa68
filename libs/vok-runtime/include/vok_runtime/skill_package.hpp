// vok_runtime::skills::packages: the installable skill package: its records and their JSON
// forms, the checks every package passes before it is registered, previewed, hashed or
// installed, and the content digest that ties what the person reviewed to what is installed.
// Every length is counted in bytes of UTF-8 text. All of it is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::skills::packages {

// One skill: its name (also its folder's name once installed) and its files, relative path
// -> whole text, kept in ascending byte order of the path.
// JSON: {"name": …, "files": {path: text, …}}; no other key.
struct PackagedSkill {
  std::string name;
  std::map<std::string, std::string> files;
  friend bool operator==(const PackagedSkill&, const PackagedSkill&) = default;
};
VOK_JSON_CODEC(PackagedSkill);

// JSON: {"id", "name", "summary", "publisher", "version", "skills"} in this order; no other
// key. Every field is required; a record may also be given as the array of its values.
struct SkillPackage {
  std::string id;  // labels joined by single dots, each satisfying the name rule
  std::string name;
  std::string summary;  // may be empty
  std::string publisher;
  std::string version;                // free-form, e.g. "0.1.0-preview.1"
  std::vector<PackagedSkill> skills;  // in the publisher's order

  // Nothing, or the refusal (`invalid`) of the first check that fails, in this order: the
  // id; the metadata lengths and the number of skills (1 to 32); then each skill in turn:
  // its name (unique in the package), its SKILL.md (present, at most 64 KiB, front matter
  // naming the skill and describing it), no file that is also a folder, then each file in
  // path order: its path, size (64 KiB), characters, and the package's running totals (64
  // files, 1 MiB of text).
  Status validate() const;

  // The lower-case hex BLAKE3 of the package's compact JSON text (keys in field order, no
  // white space, raw UTF-8 beyond the escapes JSON needs). An invalid package gives its
  // refusal; text that cannot be encoded gives the Json error.
  Result<std::string> digest() const;

  friend bool operator==(const SkillPackage&, const SkillPackage&) = default;
};
VOK_JSON_CODEC(SkillPackage);

// The body of the stored record of one installed package. JSON: {"schema_version",
// "package", "digest", "active"} in this order; unknown keys are ignored when read.
struct Receipt {
  static constexpr std::uint16_t kSchemaVersion = 1;

  std::uint16_t schema_version = kSchemaVersion;
  SkillPackage package;  // exactly as installed
  std::string digest;    // package.digest()
  bool active = true;    // false after removal
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
VOK_JSON_CODEC(Receipt);

// What listing answers for one package; written, never read. JSON: the twelve keys in field
// order, absent values as null.
struct PackageView {
  std::string id;
  std::string name;
  std::string summary;
  std::string publisher;
  std::string version;
  std::string digest;
  std::vector<std::string> skills;  // skill names, in package order
  bool installed = false;           // an active receipt exists for this id
  std::optional<std::string> installed_version;
  bool update_available = false;     // installed, with a digest other than `digest`
  bool available = false;            // one of the reviewed packages registered with the engine
  std::optional<std::string> error;  // why the installed copy is unusable
  friend bool operator==(const PackageView&, const PackageView&) = default;
};
VOK_JSON_CODEC(PackageView);

// The name rule of skill names and id labels: 1 to 64 bytes of "a"-"z", "0"-"9" and "-",
// neither beginning nor ending with "-", without "--".
bool name(std::string_view text);

// The rule for file paths inside a skill: 1 to 256 bytes of UTF-8; at most 8 "/"-separated
// segments, none empty, none beginning with "." nor ending with white space or "."; no ":"
// or backslash; the last segment ending in ".md", ".txt", ".csv" or ".json".
bool relative(std::string_view path);

// The refusal of a skill package: AgentError::Plugin, shown as the message alone.
AgentError invalid(std::string message);

}  // namespace vok_runtime::skills::packages

namespace vok_runtime::skills {
// The engine registers packages by these names.
using packages::PackagedSkill;
using packages::SkillPackage;
}  // namespace vok_runtime::skills
