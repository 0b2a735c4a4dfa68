// The stored text form of a diagram: writing the metadata line and reading a stored or plain
// Mermaid text back.
//
// The metadata is a record with a field table like every other record, but its reading is
// forgiving member by member: only `kind` must be right, a title that is not a string reads
// as empty, a version that is not a non-negative integer as 1, and a `revises` that is not a
// string as absent. Diagram texts are edited by people and models, and a slightly damaged
// line should still give the diagram back.
#include "vok_tools/diagram/diagram.hpp"

#include <nlohmann/json.hpp>

#include "diagram/scan.hpp"
#include "vok_core/json/record.hpp"

namespace vok_tools::diagram::model {

namespace {

namespace json = vok_core::json;

constexpr std::string_view kMarker = "%% vok-diagram ";

struct Metadata {
  DiagramKind kind = DiagramKind::Flowchart;
  std::string title;
  std::uint32_t version = 1;
  std::optional<std::string> revises;
};

// A text member read as empty when it is not a string.
struct TextOrEmpty {
  static json::Status write(json::Writer& w, const std::string& v) { return w.string(v); }
  static json::Status read(const json::In& in, std::string& out) {
    out = in.kind() == json::Kind::string ? std::string(in.str()) : std::string();
    return {};
  }
};

// A version read as its low 32 bits when it is a non-negative integer, as 1 otherwise.
struct VersionOrFirst {
  static json::Status write(json::Writer& w, std::uint32_t v) { return w.u64(v); }
  static json::Status read(const json::In& in, std::uint32_t& out) {
    out = in.kind() == json::Kind::u64 ? static_cast<std::uint32_t>(in.node().num.u) : 1;
    return {};
  }
};

// An id read as absent when it is not a string; absent ids are written as null.
struct IdOrAbsent {
  static json::Status write(json::Writer& w, const std::optional<std::string>& v) {
    return v ? w.string(*v) : w.null();
  }
  static json::Status read(const json::In& in, std::optional<std::string>& out) {
    if (in.kind() == json::Kind::string)
      out = std::string(in.str());
    else
      out.reset();
    return {};
  }
};

constexpr auto kMetadata = json::record<Metadata>(
    "struct Metadata", json::Policy{.accept_array_form = false},
    json::field("kind", &Metadata::kind),
    json::field("title", &Metadata::title).with_codec<TextOrEmpty>().or_default(),
    json::field("version", &Metadata::version).with_codec<VersionOrFirst>().or_default(),
    json::field("revises", &Metadata::revises).with_codec<IdOrAbsent>().or_default());

std::optional<Diagram> read_metadata(std::string_view first_line, std::string_view rest) {
  auto value = json::parse(first_line.substr(kMarker.size()));
  if (!value) return std::nullopt;
  // A value rather than the text itself is read, so a key written twice counts once, with
  // its last value, as it would for any JSON reader of these lines.
  json::Doc doc = json::Doc::mirror(*value);
  Metadata meta;
  if (!kMetadata.read(json::In(doc, json::Doc::root, json::Mode::value), meta)) return std::nullopt;

  Diagram d;
  d.kind = meta.kind;
  d.title = std::move(meta.title);
  d.version = meta.version;
  d.revises = std::move(meta.revises);
  scan::Lines lines(rest);
  std::string_view line;
  bool first = true;
  while (lines.next(line)) {
    if (!first) d.source.push_back('\n');
    d.source.append(line);
    first = false;
  }
  return d;
}

}  // namespace

Diagram Diagram::create(DiagramKind kind, std::string title, std::string source) {
  Diagram d;
  d.title = std::move(title);
  d.source = std::move(source);
  d.kind = kind;
  return d;
}

std::string Diagram::header() const {
  const Metadata meta{kind, title, version, revises};
  std::string out(kMarker);
  json::StringSink sink(out);
  json::TextWriter writer(sink);
  VOK_MUST(kMetadata.write(writer, meta));  // a string sink never refuses
  return out;
}

std::string Diagram::to_text() const {
  std::string out = header();
  out.push_back('\n');
  out.append(scan::trim_end(source));
  out.push_back('\n');
  return out;
}

std::optional<Diagram> Diagram::from_text(std::string_view text) {
  scan::Lines lines(text);
  std::string_view line;
  const bool any = lines.next(line);
  const std::string_view first = scan::trim(any ? line : std::string_view());
  if (first.starts_with(kMarker)) {
    const std::size_t lf = text.find('\n');
    return read_metadata(first,
                         lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1));
  }

  scan::Lines plain(text);
  while (plain.next(line)) {
    const std::string_view trimmed = scan::trim(line);
    if (trimmed.empty() || trimmed.starts_with("%%")) continue;
    const auto type = of_header(trimmed);
    if (!type) return std::nullopt;
    return Diagram::create(kind_of(*type), std::string(), std::string(scan::trim_end(text)));
  }
  return std::nullopt;
}

}  // namespace vok_tools::diagram::model
