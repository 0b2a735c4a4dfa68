// The page back ends: Brave Search's result page read as HTML and the Wikipedia search
// interface read as JSON, both over the web tool's public-only client.
#include "vok_tools/web/pages.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "vok_core/json/doc.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_core/version.hpp"
#include "vok_model/resilience/status_error.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_net/url.hpp"
#include "vok_tools/web/html.hpp"

namespace vok_tools::web::pages {

namespace {

using vok_net::form_urlencode;
using vok_net::http::Client;
using vok_net::http::Request;
using vok_net::http::Response;
using vok_net::http::status_text;

// parse_brave cuts the page at this text, so one block runs from one marker to the next.
constexpr std::string_view kWebMarker = "data-type=\"web\"";
// The last block has no marker after it to end it, so this bound keeps the rest of the page from
// being taken as part of that result.
constexpr std::size_t kLastBlockBytes = 20'000;

AdapterError tool_error(std::string text) {
  return AdapterError(AdapterError::Tool{std::move(text)});
}

// Joins an already encoded query to an endpoint that may have parameters of its own: "/search"
// with "q=cats" gives "/search?q=cats", and "/search?a=1" gives "/search?a=1&q=cats".
std::string with_query(std::string_view endpoint, std::string_view query) {
  const char joint = endpoint.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}{}", endpoint, joint, query);
}

// The answer's body, read whole up to the back ends' limit. Failures here and in sending keep
// the client's own text, the address included (only web.fetch drops it).
Result<std::string> answer_body(std::string_view name, Response& response) {
  auto body = response.read_all(kMaxAnswerBytes);
  if (!body) return std::unexpected(tool_error(fmt::format("{}: {}", name, body.error().text())));
  return std::move(*body);
}

}  // namespace

ResultPage::ResultPage(std::string name, std::string endpoint, std::string query_param,
                       Params extra_params, Parser parse, Client client)
    : name_(std::move(name)),
      endpoint_(std::move(endpoint)),
      query_param_(std::move(query_param)),
      extra_params_(std::move(extra_params)),
      parse_(std::move(parse)),
      client_(std::move(client)) {}

// Sends one request and leaves reading the page to the parser given at construction. Each failure
// before parsing is a tool error that names the back end; a page in which the parser finds nothing
// is an empty list, not an error.
Result<std::vector<Hit>> ResultPage::search(std::string_view query, std::size_t limit,
                                            const vok_os::sync::CancelToken& cancel) const {
  // The query parameter comes first and the fixed ones follow, so the Brave back end sends
  // "q=cats&source=web" for "cats".
  Params params{{query_param_, std::string(query)}};
  params.insert(params.end(), extra_params_.begin(), extra_params_.end());
  Request request{.url = with_query(endpoint_, form_urlencode(params)),
                  .headers = {{"user-agent", std::string(kBrowserAgent)},
                              {"accept-language", "en-US,en;q=0.9"}}};
  auto response = client_.send(std::move(request), cancel);
  if (!response)
    return std::unexpected(tool_error(fmt::format("{}: {}", name_, response.error().text())));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        tool_error(fmt::format("{} answered {}", name_, status_text(response->status()))));
  const std::string body = VOK_TRY(answer_body(name_, *response));
  // The content type header goes along with the bytes because it can name the character set. The
  // parser therefore sees decoded text, not the raw body.
  const std::string page =
      vok_model::resilience::decode_body_text(body, response->header("content-type"));
  std::vector<Hit> hits = parse_(page);
  // The request carries no limit, so the cut happens here. The size test matters: resize on a
  // shorter list would pad it with empty hits.
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

Wikipedia::Wikipedia(Client client, Services services)
    : client_(std::move(client)), services_(std::move(services)) {}

Result<std::vector<Hit>> Wikipedia::search(std::string_view query, std::size_t limit,
                                           const vok_os::sync::CancelToken& cancel) const {
  // Here the limit travels with the request as srlimit, and the list is not cut again afterwards.
  const std::string params = form_urlencode({{"action", "query"},
                                             {"list", "search"},
                                             {"format", "json"},
                                             {"srsearch", std::string(query)},
                                             {"srlimit", std::to_string(limit)}});
  Request request{.url = with_query(services_.wikipedia_api, params),
                  .headers = {{"user-agent", fmt::format("VOK/{} ({})", vok_core::kVersion,
                                                         services_.product_address)}}};
  auto response = client_.send(std::move(request), cancel);
  if (!response)
    return std::unexpected(tool_error(fmt::format("wikipedia: {}", response.error().text())));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        tool_error(fmt::format("wikipedia answered {}", status_text(response->status()))));
  const std::string body = VOK_TRY(answer_body("wikipedia", *response));
  // Bytes that are not valid UTF-8 are replaced before parsing, so a stray one does not by itself
  // make the whole answer unreadable as JSON.
  auto json = vok_core::json::parse(vok_core::text::lossy_utf8(body));
  if (!json)
    return std::unexpected(tool_error(fmt::format("wikipedia: {}", json.error().message())));

  std::vector<Hit> hits;
  const auto q = json->find("query");
  // Valid JSON without a query object holding a search array gives an empty list, not an error.
  // The object test on the answer comes before the iterator is compared or followed.
  if (!json->is_object() || q == json->end() || !q->is_object()) return hits;
  const auto items = q->find("search");
  if (items == q->end() || !items->is_array()) return hits;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto title = item.find("title");
    // A hit needs a title, since its address is built from it. A missing snippet is tolerated
    // further down and becomes empty text.
    if (title == item.end() || !title->is_string()) continue;
    const std::string& name = title->get_ref<const std::string&>();
    std::string path;
    // Turns the title into the last part of an article address: "Who is it?" becomes
    // "Who_is_it%3F". A bare question mark would end the path and start a query.
    for (char c : name) {
      if (c == ' ')
        path += '_';
      else if (c == '?')
        path += "%3F";
      else
        path += c;
    }
    const auto snippet = item.find("snippet");
    // The view points into the parsed answer, which outlives the loop. Both branches are spelled
    // as views so that the conditional has one type and copies no text.
    const std::string_view snippet_text =
        snippet != item.end() && snippet->is_string()
            ? std::string_view(snippet->get_ref<const std::string&>())
            : std::string_view();
    // The path is appended directly to the configured prefix, so the prefix must already end where
    // the title starts.
    hits.push_back(Hit{name, services_.wikipedia_articles + path, html::strip_tags(snippet_text)});
  }
  return hits;
}

std::shared_ptr<ResultPage> brave(const Client& client, const Services& services) {
  // The parser keeps its own copy of the domain because it runs at each later search, when the
  // caller's services may be gone.
  return std::make_shared<ResultPage>(
      "brave", services.brave_endpoint, "q", ResultPage::Params{{"source", "web"}},
      [domain = services.brave_domain](std::string_view page) { return parse_brave(page, domain); },
      client);
}

// Gives the text between the end of the tag that holds the marker and the first closing div after
// it; nested divs are not counted. With the tag's ">" at 20 and the closing div at 25, it returns
// the 4 characters from 21 to 24. The result is a view into the input, and none if any of the
// three is missing.
std::optional<std::string_view> inner_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find("</div>", gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(gt + 1, end - gt - 1);
}

// Reads hits in page order. A block yields a hit only if it has an outside address and a title
// that is not empty once tags are stripped; of blocks with the same address, the first such one
// wins.
std::vector<Hit> parse_brave(std::string_view page, std::string_view own_domain) {
  std::vector<Hit> hits;
  std::unordered_set<std::string> seen;
  std::size_t at = page.find(kWebMarker);
  while (at != std::string_view::npos) {
    const std::size_t next = page.find(kWebMarker, at + kWebMarker.size());
    // The marker is 15 bytes long, so with markers at 100 and 500 the block starts at 115 and is
    // 385 bytes long, ending just before the next marker.
    std::string_view block = page.substr(
        at + kWebMarker.size(),
        next == std::string_view::npos ? std::string_view::npos : next - at - kWebMarker.size());
    // The cut falls on a character boundary, so it leaves no half character at the end of the
    // block.
    if (next == std::string_view::npos)
      block = vok_core::text::prefix_at_boundary(block, kLastBlockBytes);
    // The position moves on before the block is examined; otherwise the continue statements below
    // would repeat the same block forever.
    at = next;

    // The result address: the first anchor with an outside http address. An anchor's tag
    // text runs from its "a" to the next ">"; the next anchor is looked for after that, so
    // anchors written inside another tag's text cannot make the scan quadratic.
    std::optional<std::string> url;
    for (std::size_t a = block.find("<a "); a != std::string_view::npos && !url;) {
      const std::size_t gt = block.find('>', a + 1);
      if (gt == std::string_view::npos) break;
      auto href = html::attr(block.substr(a + 1, gt - a - 1), "href");
      // Relative links fail the prefix test, and an address with the search engine's own domain
      // anywhere in it is passed over. The scan then goes on to the next anchor in the block.
      if (href && href->starts_with("http") && href->find(own_domain) == std::string::npos)
        url = std::move(href);
      a = block.find("<a ", gt + 1);
    }
    if (!url) continue;
    // The marker leaves out the closing quote, so a class list that merely begins with "title"
    // matches too.
    const auto title_html = inner_after(block, "class=\"title");
    std::string title = title_html ? html::strip_tags(*title_html) : std::string();
    // A block without a title is dropped before its address is recorded, so a later block with the
    // same address can still supply the hit.
    if (title.empty() || seen.contains(*url)) continue;
    const auto snippet_html = inner_after(block, "class=\"content");
    // The address must be copied into the set before the next statement moves it into the hit.
    seen.insert(*url);
    hits.push_back(Hit{std::move(title), std::move(*url),
                       snippet_html ? html::strip_tags(*snippet_html) : std::string()});
  }
  return hits;
}

}  // namespace vok_tools::web::pages
