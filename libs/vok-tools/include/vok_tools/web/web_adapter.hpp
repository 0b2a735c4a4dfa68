// The web tool: `web.search` asks a list of search back ends in order and answers the
// first non-empty list of hits; `web.fetch` reads one page over the public-only client and
// answers it as plain text with its title and links. Both only observe.
//
// Copies of the tool share its back ends and its client, and any number of actions may run
// at once: the tool holds no state between calls and takes no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_net/http/client.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/web/pages.hpp"
#include "vok_tools/web/search_backend.hpp"

namespace vok_model {
class Provider;
}

namespace vok_tools::web {

// Results asked of each back end when the call does not say (1 to 10).
inline constexpr std::size_t kDefaultSearchLimit = 6;
// The most body bytes, text characters and links one page read keeps.
inline constexpr std::size_t kPageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kPageChars = 200'000;
inline constexpr std::size_t kPageLinks = 60;

class WebAdapter final : public Adapter {
 public:
  // The tool with its own public-only client and the back ends ["brave", "wikipedia"] on
  // it, at the services' addresses.
  static WebAdapter create(const pages::Services& services = {});
  WebAdapter(std::vector<SharedBackend> backends, vok_net::http::Client client);

  // The same tool with one more back end in front of the others.
  WebAdapter search_with(SharedBackend backend) const;

  const std::vector<SharedBackend>& backends() const { return backends_; }
  const vok_net::http::Client& client() const { return client_; }

  std::string name() override { return "web"; }
  std::vector<ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                           const vok_os::sync::CancelToken& cancel) override;

 private:
  Result<ActionOutput> search(const Value& input, const vok_os::sync::CancelToken& cancel) const;
  Result<ActionOutput> fetch(const Value& input, const vok_os::sync::CancelToken& cancel) const;

  std::vector<SharedBackend> backends_;
  vok_net::http::Client client_;
};

// An agent's own copy of the tool: its model's web search first, then the tool's back
// ends.
WebAdapter on_model(const WebAdapter& tool, std::shared_ptr<const vok_model::Provider> provider);

}  // namespace vok_tools::web
