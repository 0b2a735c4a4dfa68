// The search back ends that read outside services over the public-only client: a search
// engine's HTML result page (Brave Search) and the English Wikipedia search interface.
// Their addresses are configuration (`Services`); tests point them at fixture servers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_net/http/client.hpp"
#include "vok_tools/web/search_backend.hpp"

namespace vok_tools::web::pages {

// Where the outside services are.
struct Services {
  std::string brave_endpoint = "https://search.brave.com/search";
  // The engine's own domain: anchors into it are navigation, not results.
  std::string brave_domain = "brave.com";
  std::string wikipedia_api = "https://en.wikipedia.org/w/api.php";
  std::string wikipedia_articles = "https://en.wikipedia.org/wiki/";
  // Named in the identification sent to Wikipedia: "VOK/{version} ({address})", the version
  // being vok_core::kVersion.
  std::string product_address = "https://vok-reduzuv.invalid";
};

// The largest answer body a back end reads; a larger one fails the search.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// A back end that reads a search engine's HTML result page.
class ResultPage final : public SearchBackend {
 public:
  using Parser = std::function<std::vector<Hit>(std::string_view page)>;
  using Params = std::vector<std::pair<std::string, std::string>>;

  ResultPage(std::string name, std::string endpoint, std::string query_param, Params extra_params,
             Parser parse, vok_net::http::Client client);

  std::string name() const override { return name_; }
  // GET endpoint?{query_param}={query}&{extra_params}; "{name}: {error}" for a transport
  // failure, "{name} answered {status}" for a status outside 200..299. The page is decoded
  // by its content type's charset (a byte-order mark wins) and parsed; the first `limit`
  // hits are the answer.
  Result<std::vector<Hit>> search(std::string_view query, std::size_t limit,
                                  const vok_os::sync::CancelToken& cancel) const override;

 private:
  std::string name_;
  std::string endpoint_;
  std::string query_param_;
  Params extra_params_;
  Parser parse_;
  vok_net::http::Client client_;
};

// The English Wikipedia search interface, named "wikipedia".
class Wikipedia final : public SearchBackend {
 public:
  Wikipedia(vok_net::http::Client client, Services services);

  std::string name() const override { return "wikipedia"; }
  // The items of query.search with a text "title", in order, as article addresses; a body
  // without that array gives no hits.
  Result<std::vector<Hit>> search(std::string_view query, std::size_t limit,
                                  const vok_os::sync::CancelToken& cancel) const override;

 private:
  vok_net::http::Client client_;
  Services services_;
};

// The Brave Search result page back end "brave" (query "q", then "source"="web").
std::shared_ptr<ResultPage> brave(const vok_net::http::Client& client, const Services& services);

// The hits of a Brave Search result page: one block per `data-type="web"` marker, its first
// outside http address, the text of its title and content elements.
std::vector<Hit> parse_brave(std::string_view page, std::string_view own_domain = "brave.com");

// The text between the first ">" after `marker` and the following "</div>".
std::optional<std::string_view> inner_after(std::string_view text, std::string_view marker);

// The browser identification sent to result pages (and by the web tool's page reads).
inline constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.0 Safari/605.1.15";

}  // namespace vok_tools::web::pages
