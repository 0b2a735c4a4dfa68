// The files a design uses and the markup it was imported from. An `Asset` describes an image
// or font kept in the project's content-addressed store (".vokdesign-asset-" and its digest);
// `SvgSource` and `HtmlSource` keep an imported fragment's whole markup with its SHA-256 on
// the container the import made.
//
// JSON: Asset {"path","media_type","byte_count","digest","width","height","source",
// "attribution","license","embedding_allowed"}, every key written (an absent optional as
// null), the last six optional on reading; the sources {"sha256","text"}. Undeclared keys
// are refused; objects only. Validity is the document check's (document.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

struct Asset {
  std::string path;
  std::string media_type;
  std::uint64_t byte_count = 0;
  std::string digest;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> source;
  std::optional<std::string> attribution;
  std::optional<std::string> license;
  std::optional<bool> embedding_allowed;
  friend bool operator==(const Asset&, const Asset&) = default;
};
VOK_JSON_CODEC(Asset);

struct SvgSource {
  std::string sha256;
  std::string text;
  friend bool operator==(const SvgSource&, const SvgSource&) = default;
};
VOK_JSON_CODEC(SvgSource);

struct HtmlSource {
  std::string sha256;
  std::string text;
  friend bool operator==(const HtmlSource&, const HtmlSource&) = default;
};
VOK_JSON_CODEC(HtmlSource);

}  // namespace vok_design::model
