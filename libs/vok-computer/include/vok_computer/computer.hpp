// The `computer.*` tool an agent uses the person's desktop with: fourteen actions (apps, the
// remembered front window, look, open, click, type, keys, menu, see, point, scroll, and the
// message draft, send and cancel), offered only while the person has the computer switched
// on. Every call but `computer.apps` passes the run gates first: the switch, the desktop
// permission (waited for up to 120 s), the hold (one agent at a time; another takes over
// after the holder's idle time), the person's own input quiet for 1.5 s; each stage is
// published as the service's activity. Element numbers come from the agent's last look,
// pixels from its last picture; every action that changes the screen answers with a fresh
// look (a fresh picture for `computer.point`) after a settle delay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_computer/service.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_computer {

// The catalog in the order it is offered (the action table's rows, catalog.cpp).
std::vector<vok_tools::ActionDescriptor> computer_actions();

// The short text the model reads of a result, with the identifiers of its evidence card;
// none for a result it does not word.
struct Distilled {
  std::string text;
  std::vector<std::string> identifiers;
};
std::optional<Distilled> distill(std::string_view action, const vok_core::json::Value& result);

// The input rules the actions share.
vok_tools::Result<std::string> required_text(std::string_view action,
                                             const vok_core::json::Value& input,
                                             std::string_view key);
vok_tools::Result<std::uint64_t> number(std::string_view action,
                                        const vok_core::json::Value& input);
std::string name_of(const vok_core::json::Value& input);
bool same_app(std::string_view listed, std::string_view wanted);
bool same_name(std::string_view first, std::string_view second);

// The look result of a `Look`: at most 150 elements (the focused one and controls first,
// shown in number order), the first 8000 characters of its text, its line count.
vok_core::json::Value look_result(const Look& look);

class Computer final : public vok_tools::Adapter {
 public:
  // `owner` empty: the listing instance, which lists the catalog whatever the switch says.
  Computer(std::string owner, std::shared_ptr<ComputerService> service, bool for_listing = false);
  ~Computer() override;
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  std::string name() override { return "computer"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  // The settle delays' scale (1 by default; tests shorten them).
  void set_settle_scale(double scale) { settle_scale_ = scale; }

  // One row per action: its catalog entry, what its call needs before it runs, its handler.
  // The catalog, the admission, the dispatch and the distiller read the same rows; the row is
  // the component's own (src/actions.hpp).
  struct Action;
  static const std::vector<Action>& table();
  // The row of `action`; none for a name the tool does not have.
  static const Action* find(std::string_view action);

 private:
  vok_tools::Status ready(const std::string& app, std::string_view action,
                          const vok_os::sync::CancelToken& cancel);
  // One native step under a fresh permit; `cancel` (the call's) ends its wait and refuses it
  // while it has not reached the native side.
  template <class R, class F>
  vok_tools::Result<R> blocking(F op, const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> look(const std::string& app,
                                                  const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> see(const std::string& app,
                                                 const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<std::shared_ptr<Control>> control(std::string_view action,
                                                      const std::string& app, std::uint64_t n,
                                                      const std::string& name);
  // The actions' handlers, one each (click and type share the element lookup).
  vok_tools::Result<vok_tools::ActionOutput> list_apps(const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> active_window(const std::string& app,
                                                           const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> open_app(const std::string& app,
                                                      const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> click_or_type(std::string_view action,
                                                           const std::string& app,
                                                           const vok_tools::Value& input,
                                                           const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> press_keys(std::string_view action,
                                                        const std::string& app,
                                                        const vok_tools::Value& input,
                                                        const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> choose_menu(const std::string& app,
                                                         const vok_tools::Value& input,
                                                         const vok_os::sync::CancelToken& cancel);
  // The owner's last picture of `app`, refused when there is none or a newer one was taken.
  vok_tools::Result<Shot> own_picture(std::string_view action, const std::string& app);
  vok_tools::Result<vok_tools::ActionOutput> point(std::string_view action, const std::string& app,
                                                   const vok_tools::Value& input,
                                                   const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> scroll(std::string_view action, const std::string& app,
                                                    const vok_tools::Value& input,
                                                    const vok_os::sync::CancelToken& cancel);
  void settle(int ms);

  // The message road (message.cpp): draft into a proven conversation, send that draft with
  // proof or an unconfirmed outside effect, cancel it; each under the hazard record.
  vok_tools::Result<Look> fresh_look(const std::string& app,
                                     const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<std::pair<Element, std::shared_ptr<Control>>> input_element(
      std::string_view action, const Look& look, std::string_view number_key,
      std::string_view name_key, const vok_tools::Value& input);
  vok_tools::Result<MessageContext> message_context(std::string_view action, const Look& look,
                                                    const std::string& recipient,
                                                    const std::string& text);
  vok_tools::ActionOutput unconfirmed_output(const std::string& app, const std::string& recipient,
                                             const std::string& effect_id,
                                             std::optional<Frame> target,
                                             std::optional<std::string> detail);
  vok_tools::Result<vok_tools::ActionOutput> draft_message(const std::string& app,
                                                           const vok_tools::Value& input,
                                                           const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> send_message(const std::string& app,
                                                          const vok_tools::Value& input,
                                                          const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> cancel_message(
      const std::string& app, const vok_tools::Value& input,
      const vok_os::sync::CancelToken& cancel);

  std::string owner_;
  std::shared_ptr<ComputerService> service_;
  bool for_listing_;
  double settle_scale_ = 1;
};

}  // namespace vok_computer
