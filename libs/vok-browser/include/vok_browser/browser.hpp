// Browser: the `browser` tool of one owner (an agent's owner text; empty for the tool that
// only lists its actions). Six actions: browser.open, read, back, screenshot (observe) and
// browser.click, type (mutate), all of reuse "volatile". Every action but the picture ends
// by reading the page (reading.hpp); the local-address rule (local_rule.hpp) is applied
// before an address is opened, after every read and before every picture.
//
// A tool object holds only its owner and the shared service: the owner's pages and its choice
// of browser live in the service, so two tools of one owner share
// them. Thread safety: as every adapter; runs of one owner may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_browser/service.hpp"
#include "vok_net/url.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_browser {

// The six descriptors in the order the tool lists them; the summary of browser.open
// names served local pages when the service has a local-pages callback.
std::vector<vok_tools::ActionDescriptor> browser_actions(bool local_pages);

// The element number of a click or type input: a non-negative JSON integer, or a text such
// as "12", "[12]" or "+12"; BadInput "`ref` is the number of an element in the page's
// list" otherwise.
vok_tools::Result<std::uint64_t> element_ref(std::string_view action, const Json& input);

// The address browser.open forms from what the agent wrote: an absolute http or https
// address as it is; a bare form of this computer (localhost:3000) over http; anything else
// over https. BadInput "`{}` is not an address" or "only http and https pages can be
// opened"; the host [::] or 0.0.0.0 becomes localhost.
vok_tools::Result<vok_net::Url> open_address(std::string_view written);

class Browser final : public vok_tools::Adapter {
 public:
  Browser(std::string owner, std::shared_ptr<BrowserService> service)
      : owner_(std::move(owner)), service_(std::move(service)) {}

  std::string name() override { return "browser"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, kept while what it is made from stays the same.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  const std::string& owner() const { return owner_; }

 private:
  using Token = vok_os::sync::CancelToken;
  vok_tools::Result<vok_tools::ActionOutput> open(const Json& input, const vok_tools::RunCtx& ctx,
                                                  const Token& cancel);
  vok_tools::Result<vok_tools::ActionOutput> screenshot(const vok_tools::RunCtx& ctx,
                                                        const Token& cancel);
  // Reads the page, applies the landed check and completes the result.
  vok_tools::Result<vok_tools::ActionOutput> done(const Page& page, const vok_tools::RunCtx& ctx,
                                                  bool signed_in, const Token& cancel);

  std::string owner_;
  std::shared_ptr<BrowserService> service_;
};

}  // namespace vok_browser
