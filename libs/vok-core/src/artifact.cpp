// Artifact kinds and kind sniffing, provenance, artifact records, summaries and the entries
// of an artifact listing.
#include "vok_core/artifact.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "vok_core/json/doc.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::artifact {

namespace {

// Turns artifact records and their parts into JSON and back, decides what kind some bytes are, and
// builds the summaries a listing shows. A kind is either one of the fixed words or a free name
// under "other", and the position of a word in the table below must equal its Fixed value, since
// both reading and writing convert by index. Classification asks the sniffers first and falls back
// on the bytes themselves. Listing entries are summaries with a reference added.
constexpr std::array<std::string_view, 8> kKindTexts = {"text",    "json",   "source", "image",
                                                        "archive", "binary", "blob",   "other"};

json::Status read_fixed_kind(std::string_view text, ArtifactKind& out) {
  // Stops before the last word, "other", because that kind needs a name and cannot be read from a
  // bare word.
  for (std::size_t i = 0; i + 1 < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) {
      out = ArtifactKind(static_cast<ArtifactKind::Fixed>(i));
      return {};
    }
  }
  // The error is given the full table, so "other" is among the expected words although this
  // function does not accept it.
  return std::unexpected(json::unknown_variant(text, kKindTexts));
}

constexpr auto kIngested = json::record<Ingested>("struct variant Provenance::Ingested",
                                                  json::field("path", &Ingested::path));
constexpr auto kProduced = json::record<Produced>("struct variant Provenance::Produced",
                                                  json::field("invocation", &Produced::invocation));
constexpr auto kCaptured = json::record<Captured>("struct variant Provenance::Captured",
                                                  json::field("origin", &Captured::origin),
                                                  json::field("locator", &Captured::locator));

// The "source" member picks the alternative, and its fields sit beside it, as in {"source":
// "ingested", "path": "a.txt"}.
constexpr auto kProvenance = json::tagged<std::variant<Ingested, Produced, Captured>>(
    "internally tagged enum Provenance", "source", json::variant<Ingested>("ingested", kIngested),
    json::variant<Produced>("produced", kProduced), json::variant<Captured>("captured", kCaptured));

constexpr auto kArtifact = json::record<Artifact>(
    "struct Artifact", json::field("id", &Artifact::id), json::field("kind", &Artifact::kind),
    json::field("name", &Artifact::name), json::field("size", &Artifact::size),
    json::field("created_at", &Artifact::created_at),
    json::field("provenance", &Artifact::provenance),
    json::field("meta", &Artifact::meta).or_default());

}  // namespace

// For a free kind this is a view of the name held by this object, so it is valid only while the
// object lives unchanged.
std::string_view ArtifactKind::as_tag() const {
  if (fixed_ == Fixed::Other) return name_;
  return kKindTexts[static_cast<std::size_t>(fixed_)];
}

// A fixed kind becomes a plain string such as "json", a free one an object such as {"other":
// "notes"}. The two forms keep a free kind named "json" apart from the fixed one.
json::Status json_write(json::Writer& w, const ArtifactKind& v) {
  if (!v.is_other()) return w.string(v.as_tag());
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("other"));
  VOK_TRY(w.string(v.as_tag()));
  return w.end_object();
}

json::Status json_read(const json::In& in, ArtifactKind& out) {
  if (in.kind() == json::Kind::string) {
    // Caught before the word lookup so that a bare "other" is reported as lacking its name, not as
    // an unknown word.
    if (in.str() == "other")
      return std::unexpected(
          json::Error::data("invalid type: unit variant, expected newtype variant"));
    return read_fixed_kind(in.str(), out);
  }
  if (in.kind() == json::Kind::object) {
    // The single member is the kind, so an empty object or one with two members is refused before
    // the first is looked at.
    if (in.count() != 1)
      return std::unexpected(json::invalid_value("map", "map with a single key"));
    const json::In member = in.at(in.node().first);
    if (member.key() == "other") {
      std::string name;
      VOK_TRY(json::read(member, name));
      out = ArtifactKind::other(std::move(name));
      return {};
    }
    // A fixed kind may also come as an object's key; its value must then read as a unit.
    VOK_TRY(read_fixed_kind(member.key(), out));
    return json::read_unit(member);
  }
  return std::unexpected(json::invalid_type(in, "string or map"));
}

ArtifactKind detect_kind(std::string_view bytes) {
  // Empty input has to be caught first: it is valid UTF-8 and would otherwise end up as Text.
  if (bytes.empty()) return ArtifactKind::Fixed::Blob;
  if (!text::valid_utf8(bytes)) return ArtifactKind::Fixed::Binary;
  std::string_view rest = text::trim_start_white_space(bytes);
  // Only objects and arrays count as JSON, so a file holding just 42 is Text. Checking the first
  // character also spares plain text a full validation.
  if (!rest.empty() && (rest.front() == '{' || rest.front() == '[') && json::Doc::validate(rest))
    return ArtifactKind::Fixed::Json;
  return ArtifactKind::Fixed::Text;
}

// A path ending in a slash gives an empty name: "a/b/" yields "", while "a/b" yields "b".
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first sniffer with an answer wins, so their order matters. The pointers are followed
// unchecked and must not be null.
ArtifactKind classify(std::span<const std::shared_ptr<const Sniffer>> sniffers,
                      std::string_view name, std::string_view bytes) {
  for (const auto& s : sniffers)
    if (auto kind = s->sniff(name, bytes)) return *kind;
  return detect_kind(bytes);
}

json::Status json_write(json::Writer& w, const Provenance& v) {
  return kProvenance.write(w, v);
}
json::Status json_read(const json::In& in, Provenance& out) {
  return kProvenance.read(in, out);
}

Artifact Artifact::create(ArtifactId id, ArtifactKind kind, std::string name, std::uint64_t size,
                          Provenance provenance) {
  Artifact a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  a.name = std::move(name);
  a.size = size;
  // The creation time is read from the clock here, so two otherwise equal calls give different
  // records. The meta field keeps its default.
  a.created_at = time::DateTime::now();
  a.provenance = std::move(provenance);
  return a;
}

VOK_JSON_CODEC_FROM(Artifact, kArtifact)

ArtifactSummary ArtifactSummary::from(const Artifact& a) {
  ArtifactSummary s;
  s.id = a.id.str();
  s.short_id = std::string(a.id.short_form());
  s.name = a.name;
  // The tag drops the difference between fixed and free kinds: a free kind named "json" shows here
  // as "json".
  s.kind = std::string(a.kind.as_tag());
  s.size = a.size;
  // The path is filled in only from a string member "path" of an object; other shapes are passed
  // over without an error.
  if (a.meta->is_object()) {
    auto it = a.meta->find("path");
    if (it != a.meta->end() && it->is_string()) s.path = it->get<std::string>();
  }
  return s;
}

json::Result<std::vector<Value>> artifact_entries(std::span<const Artifact> artifacts,
                                                  const resource::ResourceRef& request) {
  std::vector<Value> out;
  out.reserve(artifacts.size());
  for (const Artifact& a : artifacts) {
    // The first entry that cannot be converted ends the whole listing with its error; no partial
    // list is returned.
    Value entry = VOK_TRY(json::to_value(ArtifactSummary::from(a)));
    // Copying the request keeps its other fields in the reference, and only the id is replaced by
    // this artifact's own.
    resource::ResourceRef ref = request;
    ref.id = a.id.str();
    entry["ref"] = VOK_TRY(json::to_value(ref));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vok_core::artifact
