// The web tool's two actions: searching through the back ends in order, and reading one
// page as text within fixed bounds (4 MiB of body, 200,000 characters, 60 links).
#include "vok_tools/web/web_adapter.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_tools/action_cache.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/address.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_net/url.hpp"
#include "vok_tools/web/html.hpp"
#include "vok_tools/web/model_search.hpp"

namespace vok_tools::web {

namespace {

namespace json = vok_core::json;
namespace text = vok_core::text;
using vok_core::action::Reuse;
using vok_core::action::RiskTier;
using vok_net::local_host;
using vok_net::scheme_prefix;
using vok_net::Url;
using vok_net::http::Client;
using vok_net::http::plain_error;
using vok_net::http::public_client;
using vok_net::http::Request;
using vok_net::http::Response;
using vok_net::http::status_text;

// Prefers HTML, then plain text, and still admits other types at a lower weight, so fetch has to
// check the type that actually arrives.
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5";

AdapterError tool_failure(std::string message) {
  return AdapterError(AdapterError::Tool{std::move(message)});
}

std::string_view trim(std::string_view s) {
  return text::trim_end_white_space(text::trim_start_white_space(s));
}

// The call's text member, or none when it is missing or not a text.
std::optional<std::string_view> text_member(const Value& input, std::string_view key) {
  // The returned view points into the input, which must outlive it.
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// A JSON integer that is not negative, raised to 1 and lowered to 10; anything else
// (missing, negative, a fraction or exponent, a text) is the default.
std::size_t search_limit(const Value& input) {
  if (!input.is_object()) return kDefaultSearchLimit;
  const auto it = input.find("limit");
  if (it == input.end()) return kDefaultSearchLimit;
  std::uint64_t n;
  // A number that is not negative may be stored as unsigned or as signed, depending on how the
  // value was built, so both forms are accepted.
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return kDefaultSearchLimit;
  }
  // Out-of-range numbers are adjusted, not refused: 0 becomes 1 and 25 becomes 10. Clamping before
  // the cast keeps a huge number from being shortened to a narrower size type first.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 10));
}

// The response's content type when it is visible ASCII (tabs allowed), lower-cased; else
// "text/html".
std::string content_type_of(const Response& response) {
  // A missing or odd header counts as HTML, so such a response is still read as a page.
  // "Text/HTML; Charset=UTF-8" comes back as "text/html; charset=utf-8", with its parameters kept.
  const auto value = response.header("content-type");
  if (!value) return "text/html";
  std::string out;
  for (char c : *value) {
    // Plain char may be signed, so the range test works on the unsigned byte; bytes from 0x80 up
    // then fail it as intended.
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return "text/html";
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Lines as a line iterator counts them: each line feed ends one, text after the last is
// one more.
std::size_t line_count(std::string_view s) {
  // "a\nb" counts 2, "a\n" counts 1 and empty text counts 0.
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

// The first `limit` characters of `s`; whether it was longer.
bool cut_chars(std::string& s, std::size_t limit) {
  std::size_t i = 0;
  // The index moves by whole characters, so the cut cannot split one: "héllo" with limit 2 stops
  // at byte 3 and keeps "hé". Text of exactly the limit reaches the end and is reported as not
  // cut.
  for (std::size_t n = 0; n < limit && i < s.size(); ++n) text::next_scalar(s, i);
  if (i >= s.size()) return false;
  s.resize(i);
  return true;
}

Value search_schema() {
  // The range of the limit is only told in the description; search_limit is what enforces it.
  return Value{
      {"type", "object"},
      {"required", Value::array({"query"})},
      {"properties",
       {{"query",
         {{"type", "string"}, {"description", "what to look for, as typed in a search box"}}},
        {"limit",
         {{"type", "integer"}, {"description", "results to return, 1 to 10 (default 6)"}}}}}};
}

Value fetch_schema() {
  return Value{
      {"type", "object"},
      {"required", Value::array({"url"})},
      {"properties", {{"url", {{"type", "string"}, {"description", "an http or https address"}}}}}};
}

}  // namespace

// The order of this list is the order of trying: Brave first, Wikipedia only when Brave fails or
// finds nothing. Both back ends and fetch are given the same client.
WebAdapter WebAdapter::create(const pages::Services& services) {
  Client client = public_client();
  return WebAdapter(
      {pages::brave(client, services), std::make_shared<pages::Wikipedia>(client, services)},
      client);
}

WebAdapter::WebAdapter(std::vector<SharedBackend> backends, Client client)
    : backends_(std::move(backends)), client_(std::move(client)) {}

// Returns a changed copy and leaves this adapter as it was. The new back end goes to the front, so
// it is asked before the existing ones.
WebAdapter WebAdapter::search_with(SharedBackend backend) const {
  WebAdapter copy = *this;
  copy.backends_.insert(copy.backends_.begin(), std::move(backend));
  return copy;
}

// Puts the model's own search ahead of the page back ends. A model without web search answers with
// an error, which search notes before going on to the next one.
WebAdapter on_model(const WebAdapter& tool, std::shared_ptr<const vok_model::Provider> provider) {
  return tool.search_with(std::make_shared<ModelSearch>(std::move(provider)));
}

// The descriptions, made once (action_list).
static std::vector<ActionDescriptor> web_descriptions() {
  ActionDescriptor search =
      ActionDescriptor::create("web.search",
                               "search the web: titles, links and a sentence from each page",
                               RiskTier::Observe)
          .with_input_schema(search_schema());
  // Only the search is marked here; the fetch descriptor keeps the reuse setting that create gave
  // it.
  search.reuse = Reuse::Volatile;
  ActionDescriptor fetch =
      ActionDescriptor::create("web.fetch", "read a web page as text, with its title and links",
                               RiskTier::Observe)
          .with_input_schema(fetch_schema());
  return {std::move(search), std::move(fetch)};
}

std::vector<ActionDescriptor> WebAdapter::actions() {
  // The caller gets its own copy of the shared list.
  return *action_list();
}

vok_tools::ActionList WebAdapter::action_list() {
  return vok_tools::made_once([] { return web_descriptions(); });
}

// The names compared here must match those in web_descriptions; any other name is an unknown
// action error.
Result<ActionOutput> WebAdapter::run(std::string_view action, Value input, const RunCtx&,
                                     const vok_os::sync::CancelToken& cancel) {
  if (action == "web.search") return search(input, cancel);
  if (action == "web.fetch") return fetch(input, cancel);
  return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
}

// Asks the back ends one at a time and returns the first list that is not empty; results of
// different engines are never merged. A failing or empty engine leaves a note and the next one is
// tried.
Result<ActionOutput> WebAdapter::search(const Value& input,
                                        const vok_os::sync::CancelToken& cancel) const {
  const auto raw = text_member(input, "query");
  // A missing query, one that is not a text and one of only white space all end up empty here and
  // share one error.
  const std::string query(raw ? trim(*raw) : std::string_view());
  if (query.empty())
    return std::unexpected(AdapterError::bad_input("web.search", "missing string field `query`"));
  const std::size_t limit = search_limit(input);
  if (backends_.empty()) return std::unexpected(tool_failure("web search has no engine"));

  std::vector<std::string> notes;
  for (const SharedBackend& backend : backends_) {
    const std::string name = backend->name();
    auto hits = backend->search(query, limit, cancel);
    // Cancellation is checked before the result is looked at. Otherwise a cancelled call would be
    // noted as an engine failure and the next engine would be asked; hits that did arrive are
    // dropped as well.
    if (cancel.cancelled()) return std::unexpected(tool_failure("web search cancelled"));
    if (!hits) {
      notes.push_back(fmt::format("{}: {}", name, hits.error().message()));
      continue;
    }
    if (hits->empty()) {
      notes.push_back(fmt::format("{}: no results", name));
      continue;
    }
    Value out = Value::object();
    out["query"] = query;
    out["engine"] = name;
    out["results"] = VOK_TRY(json::to_value(*hits));
    return ActionOutput(std::move(out));
  }
  // Running out of engines is still a success: the results are an empty array, there is no engine
  // member, and the note joins the reasons, as in "brave: no results; wikipedia: no results".
  Value out = Value::object();
  out["query"] = query;
  out["results"] = Value::array();
  out["note"] = fmt::format("no engine returned results ({})", fmt::join(notes, "; "));
  return ActionOutput(std::move(out));
}

// Checks the address, then the status, then the content type, and only then reads the body, so a
// refused page costs no body read. The text is made valid UTF-8 before it is parsed, cut and
// counted.
Result<ActionOutput> WebAdapter::fetch(const Value& input,
                                       const vok_os::sync::CancelToken& cancel) const {
  const auto raw = text_member(input, "url");
  const std::string address(raw ? trim(*raw) : std::string_view());
  auto url = Url::parse(address);
  if (!url) {
    // An address of another scheme that the URL facility cannot read is still an address
    // of another scheme ("mailto:someone").
    const auto scheme = scheme_prefix(address);
    // Text with no scheme, or a broken http or https address, is reported as not a URL. Anything
    // else falls through with no parsed address and gets the scheme message below.
    if (!scheme || *scheme == "http" || *scheme == "https")
      return std::unexpected(AdapterError::bad_input(
          "web.fetch", fmt::format("`{}` is not a URL: {}", address, url.error())));
  }
  // The first test also guards the use of the address further down: past this point it is present
  // and has one of the two schemes.
  if (!url || (url->scheme() != "http" && url->scheme() != "https"))
    return std::unexpected(
        AdapterError::bad_input("web.fetch", "only http and https addresses can be read"));
  // The refusal text becomes the tool error, and no request is sent for such an address.
  if (auto refused = local_host(*url)) return std::unexpected(tool_failure(std::move(*refused)));

  const std::string& requested = url->href();
  auto response =
      client_.send(Request{.url = requested,
                           .headers = {{"user-agent", std::string(pages::kBrowserAgent)},
                                       {"accept", std::string(kAccept)}}},
                   cancel);
  if (!response)
    return std::unexpected(
        tool_failure(fmt::format("{}: {}", requested, plain_error(response.error()))));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        tool_failure(fmt::format("{} answered {}", requested, status_text(response->status()))));

  // From here on errors, link resolution and the output use the address the response reports,
  // which may differ from the requested one.
  const std::string final_address = response->url();
  const std::string content_type = content_type_of(*response);
  // Searching within the type allows for parameters and compound names: "application/xhtml+xml"
  // counts as HTML, "application/json" is read as plain text, and "image/png" is refused.
  const bool is_html = content_type.find("html") != std::string::npos;
  const bool readable = is_html || content_type.starts_with("text/") ||
                        content_type.find("json") != std::string::npos ||
                        content_type.find("xml") != std::string::npos;
  if (!readable)
    return std::unexpected(tool_failure(
        fmt::format("{} is {}; web.fetch reads HTML and text pages", final_address, content_type)));

  // The byte cap applies after each piece, so at most one piece more than the cap is held.
  std::string body;
  if (const auto length = response->header("content-length")) {
    // Room for the announced body (within the cap) saves copying it while it grows.
    std::size_t announced = 0;
    const auto* end = length->data() + length->size();
    // The announced length is only a hint. A header that is not a number to its last character
    // reserves nothing, and a huge one is held to the page cap.
    if (std::from_chars(length->data(), end, announced).ptr == end)
      body.reserve(std::min(announced, kPageBytes) + 1);
  }
  bool truncated = false;
  while (true) {
    // Each call appends a piece to the body, and a false value marks its end.
    auto more = response->read_some(body);
    if (!more)
      return std::unexpected(
          tool_failure(fmt::format("{}: {}", final_address, plain_error(more.error()))));
    if (!*more) break;
    if (body.size() >= kPageBytes) {
      body.resize(kPageBytes);
      truncated = true;
      break;
    }
  }
  // Most pages are valid UTF-8 already and need no converted copy.
  const std::string page_text = text::valid_utf8(body) ? std::move(body) : text::lossy_utf8(body);

  html::Page page;
  if (is_html) {
    // The base lets relative links be resolved; if the final address cannot be parsed, the reader
    // gets a null base.
    const auto base = Url::parse(final_address);
    page = html::read(page_text, base ? &*base : nullptr, kPageLinks);
  } else {
    // A page that is not HTML has no title or links to extract, so those members keep their
    // defaults and only the trimmed text is set.
    page.text = std::string(trim(page_text));
  }
  // The cut must stand on the left: with the operands swapped, a body already cut by bytes would
  // skip the character limit.
  truncated = cut_chars(page.text, kPageChars) || truncated;
  if (page.links.size() > kPageLinks) page.links.resize(kPageLinks);

  Value out = Value::object();
  out["url"] = final_address;
  out["title"] = std::move(page.title);
  // The lines are counted on the text after cutting, and before the next statement moves that text
  // away.
  out["lines"] = static_cast<std::uint64_t>(line_count(page.text));
  out["text"] = std::move(page.text);
  out["links"] = VOK_TRY(json::to_value(page.links));
  // The member appears only when the body or the text was cut; dropping surplus links does not set
  // it.
  if (truncated) out["truncated"] = true;
  return ActionOutput(std::move(out));
}

}  // namespace vok_tools::web
