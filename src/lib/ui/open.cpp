// Opening the user-interface host (open.hpp).
#include "vok_desktop/ui/open.hpp"

#include "ui/open_host.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_desktop/ui/asset_options.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/links/links.hpp"

#include <chrono>
#include <functional>
#include <vector>

#include "vok_host/copy/records.hpp"
#include "vok_interact/error.hpp"
#include "vok_interact/logging/logging.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_server/served_host.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_desktop::ui {

namespace interaction = vok_interact::interaction;

DesktopResult<Opened> open(VokUi ui, OpenOptions options) {
  // 1.–2. The page title, then the approval channel: its sending side is the approver of the
  //       conversation, its receiving end goes to the host.
  assets::Assets::Options page_options = asset_options(ui, std::move(options.development));
  UiInfo info = ui.page().info();
  const OpeningParts& opening = ui.opening();
  std::optional<std::filesystem::path> token_file = opening.access_file();
  auto handlers = ui.features().handlers();
  auto computers_setup = opening.computers();
  auto transcription = ui.features().transcription();
  auto workers = ui.features().workers();
  const std::vector<HostOpened> host_opened = ui.features().host_opened();
  std::vector<std::function<void()>> host_stopped = ui.features().host_stopped();
  std::vector<std::function<void()>> program_open = ui.features().program_open();
  const interaction::Start start = opening.start_options();
  auto [approver, approvals] = vok_turn::approval::ChannelApprover::channel();

  // 3. The interaction application; its failure is the only failure of opening.
  interaction::App app = std::move(ui).take_app();
  // A project copy that a stop left between two versions is finished before work can start.
  app.before_work = [](const vok_sdk::Vok& vok) { vok_host::copy::finish_landings(*vok.engine()); };
  auto opened = interaction::App::open(std::move(app), start, std::move(approver));
  if (!opened) {
    const vok_interact::InteractError& e = opened.error();
    return std::unexpected(DesktopError(e.message(), e.causes()));
  }

  // 4. The log file in the store root. When it cannot be opened the program runs without a
  //    log (events are dropped, none go to standard error); nothing else depends on it.
  if (options.log_to_file) {
    const auto root = opened->interaction.vok().settings().store_root;
    (void)vok_interact::logging::init(vok_interact::logging::file_in(root));
  }

  // 5. The page assets.
  auto page = std::make_shared<assets::Assets>(std::move(page_options));

  // 6. The followed runtimes and, with a computers setup, the person's other computers, each
  //    kept one connected now; then the host and its background tasks.
  auto links = std::make_shared<vok_interact::links::Links>();
  std::shared_ptr<computers::Computers> kept_computers;
  if (computers_setup) {
    auto given = std::move(computers_setup->given);
    kept_computers = computers::Computers::use(
        computers::Computers::Parts{
            .setup = std::move(*computers_setup),
            .engine = opened->interaction.vok().engine(),
            .links = links,
        },
        given);
  }
  OpenedHost host = VOK_TRY(open_host(HostParts{
      .interaction = std::move(opened->interaction),
      .approvals = std::move(approvals),
      .info = std::move(info),
      .token_file = std::move(token_file),
      .handlers = std::move(handlers),
      .links = links,
      .computers = kept_computers,
      .window = std::move(options.window),
      .transcription = std::move(transcription),
      .workers = std::move(workers),
  }));
  // 7. The features that serve the host on their own, told when it opened and after it stops.
  for (const auto& told : host_opened) told(host.served());
  if (!host_stopped.empty()) {
    OpenedHost::Record record = host.record();
    record.stop = [stop = std::move(record.stop), released = std::move(host_stopped)](
                      std::chrono::milliseconds grace, const vok_os::sync::CancelToken& cancel) {
      const bool in_time = stop(grace, cancel);
      for (const auto& release : released) release();
      return in_time;
    };
    host = OpenedHost(std::move(record));
  }
  // 8. The program is open, unless the opener says so later.
  auto tell_open = [told = std::move(program_open)] {
    for (const auto& tell : told) tell();
  };
  if (!options.tell_open_later) {
    tell_open();
    return Opened{.host = std::move(host), .assets = std::move(page), .tell_open = [] {}};
  }
  return Opened{
      .host = std::move(host), .assets = std::move(page), .tell_open = std::move(tell_open)};
}

}  // namespace vok_desktop::ui
