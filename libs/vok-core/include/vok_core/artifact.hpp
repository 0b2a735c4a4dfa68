// Stored content: its kind (with the built-in guess from bytes and the sniffer interface
// other components plug in), where it came from (provenance) and the artifact record the
// store keeps per blob of a project.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::artifact {

using json::Value;

// One of seven fixed kinds, or "other" with a name ({"other": "markdown"}).
class ArtifactKind {
 public:
  enum class Fixed : std::uint8_t { Text, Json, Source, Image, Archive, Binary, Blob, Other };

  ArtifactKind() = default;
  ArtifactKind(Fixed fixed) : fixed_(fixed) {}  // NOLINT: kinds read naturally as Fixed values
  static ArtifactKind other(std::string name) {
    ArtifactKind k(Fixed::Other);
    k.name_ = std::move(name);
    return k;
  }

  Fixed fixed() const { return fixed_; }
  bool is_other() const { return fixed_ == Fixed::Other; }
  // The short tag: the fixed kind's text, or an other kind's name itself.
  std::string_view as_tag() const;

  friend bool operator==(const ArtifactKind&, const ArtifactKind&) = default;

 private:
  Fixed fixed_ = Fixed::Blob;
  std::string name_;
};
VOK_JSON_CODEC(ArtifactKind);

// The built-in guess: "blob" for no bytes, "binary" when not UTF-8, "json" when the text
// (after leading Unicode white space) is a JSON object or array document, else "text".
ArtifactKind detect_kind(std::string_view bytes);

// Offers a better guess of a kind from a file name and the content.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::optional<ArtifactKind> sniff(std::string_view name,
                                            std::string_view bytes) const = 0;
};

// The file name a sniffer is given for content kept from `path`: its last "/" component.
std::string_view file_name_of(std::string_view path);

// Asks the sniffers in order; the first answer wins; detect_kind decides when none answers.
ArtifactKind classify(std::span<const std::shared_ptr<const Sniffer>> sniffers,
                      std::string_view name, std::string_view bytes);

// Where an artifact's bytes came from; written {"source": "<tag>", fields...}.
struct Ingested {
  std::string path;
  friend bool operator==(const Ingested&, const Ingested&) = default;
};
struct Produced {
  InvocationId invocation;
  friend bool operator==(const Produced&, const Produced&) = default;
};
struct Captured {
  std::string origin;
  std::string locator;
  friend bool operator==(const Captured&, const Captured&) = default;
};
struct Provenance : std::variant<Ingested, Produced, Captured> {
  using variant::variant;
  Provenance() : variant(Ingested{}) {}
};
VOK_JSON_CODEC(Provenance);

struct Artifact {
  ArtifactId id;
  ArtifactKind kind;
  std::string name;
  std::uint64_t size = 0;
  time::DateTime created_at;
  Provenance provenance;
  json::BoxedValue meta;

  // A record of content already stored under `id`; created now (UTC), meta null.
  static Artifact create(ArtifactId id, ArtifactKind kind, std::string name, std::uint64_t size,
                         Provenance provenance);

  friend bool operator==(const Artifact&, const Artifact&) = default;
};
VOK_JSON_CODEC(Artifact);

// The summary of one artifact shown by the user interface.
struct ArtifactSummary {
  std::string id;
  std::string short_id;  // written as "short"
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::optional<std::string> path;

  static ArtifactSummary from(const Artifact& a);
};
VOK_JSON_CODEC(ArtifactSummary);

// The entries answering the "artifacts" resource operation: each artifact's summary with
// its own resource reference (the request's, with the artifact's id) under "ref".
json::Result<std::vector<Value>> artifact_entries(std::span<const Artifact> artifacts,
                                                  const resource::ResourceRef& request);

}  // namespace vok_core::artifact

namespace vok_core {
using artifact::Artifact;
using artifact::ArtifactKind;
using artifact::Provenance;
}  // namespace vok_core
