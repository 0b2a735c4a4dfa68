// Assets and original sources: their codecs.
#include "vok_design/model/asset.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// The table only ties keys to members: byte_count and digest are read as given, and nothing here
// compares them with the asset's bytes.
constexpr auto kAssetTable = json::record<Asset>(
    "struct Asset", detail::kClosedObject, json::field("path", &Asset::path),
    json::field("media_type", &Asset::media_type), json::field("byte_count", &Asset::byte_count),
    json::field("digest", &Asset::digest), json::field("width", &Asset::width),
    json::field("height", &Asset::height), json::field("source", &Asset::source),
    json::field("attribution", &Asset::attribution), json::field("license", &Asset::license),
    json::field("embedding_allowed", &Asset::embedding_allowed));

// The sha256 travels beside the text as an ordinary field; reading a source does not recompute it
// here.
constexpr auto kSvgSourceTable = json::record<SvgSource>("struct SvgSource", detail::kClosedObject,
                                                         json::field("sha256", &SvgSource::sha256),
                                                         json::field("text", &SvgSource::text));

// Has the same two keys as SvgSource but needs its own table, since the member pointers are bound
// to one record type.
constexpr auto kHtmlSourceTable = json::record<HtmlSource>(
    "struct HtmlSource", detail::kClosedObject, json::field("sha256", &HtmlSource::sha256),
    json::field("text", &HtmlSource::text));

}  // namespace

VOK_JSON_CODEC_FROM(Asset, kAssetTable)
VOK_JSON_CODEC_FROM(SvgSource, kSvgSourceTable)
VOK_JSON_CODEC_FROM(HtmlSource, kHtmlSourceTable)

}  // namespace vok_design::model
