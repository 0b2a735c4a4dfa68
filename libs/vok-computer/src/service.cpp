// The computer service: switch, holder, epoch, activity, front app, and the tool's run gates.
#include "vok_computer/service.hpp"

#include "shared.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_computer {

using detail::kTakenBack;
using detail::picture_key;

namespace json = vok_core::json;
using namespace std::chrono_literals;

namespace {

// Sleeps `d` or until `cancel` fires; false when cancelled.
bool pause(const vok_os::sync::CancelToken& cancel, std::chrono::milliseconds d) {
  // The token's sleep answers true when it was cut short by a cancel, so the result is turned
  // round to read as "keep going" at the call sites.
  return !cancel.sleep_for(d);
}

}  // namespace

// These names go out in the activity JSON, so changing one changes what readers of that JSON must
// match. There is no default case, which lets a compiler warn when a new phase is added without a
// name.
std::string_view phase_name(ActivityPhase phase) {
  switch (phase) {
    case ActivityPhase::waiting_permission:
      return "waiting_permission";
    case ActivityPhase::waiting_person:
      return "waiting_person";
    case ActivityPhase::acting:
      return "acting";
    case ActivityPhase::verifying:
      return "verifying";
    case ActivityPhase::hazardous:
      return "hazardous";
    case ActivityPhase::stopped:
      return "stopped";
    case ActivityPhase::refused:
      return "refused";
    case ActivityPhase::failed:
      return "failed";
    case ActivityPhase::submitted_unconfirmed:
      return "submitted_unconfirmed";
    case ActivityPhase::confirmed:
      return "confirmed";
    case ActivityPhase::idle:
      return "idle";
  }
  // Reached only when the value matches none of the cases above, such as an integer cast to the
  // enum.
  return "idle";
}

json::Value to_json(const Frame& f) {
  return json::Value{{"x", f.x}, {"y", f.y}, {"w", f.w}, {"h", f.h}};
}

json::Value to_json(const ComputerActivity& a) {
  json::Value v{{"sequence", a.sequence},
                {"app", a.app},
                {"action", a.action},
                {"phase", std::string(phase_name(a.phase))}};
  // An absent target leaves the key out instead of writing null, and the optional context fields
  // below follow the same rule.
  if (a.target) v["target"] = to_json(*a.target);
  return v;
}

json::Value to_json(const ComputerContext& c) {
  json::Value v{{"on", c.on}};
  if (c.app) v["app"] = *c.app;
  v["permission"] = c.permission;
  if (c.permission_help) v["permission_help"] = *c.permission_help;
  v["sample_failed"] = c.sample_failed;
  return v;
}

Answer<void> Screen::act(Control& control, const ControlAct& act) {
  return control.perform(act, operation_permit());
}

Text<void> OperationPermit::check() const {
  // The permit fails closed: one without its flag or epoch counter is refused, just like one whose
  // epoch has moved on. If it was made at epoch 4 and a take-back raised the counter to 5, the
  // comparison fails and the act must not be sent.
  if (!alive || !alive->load(std::memory_order_acquire) || !epoch ||
      epoch->load(std::memory_order_acquire) != expected)
    return std::unexpected(std::string("the Computer operation was canceled before dispatch"));
  return {};
}

std::pair<double, double> Shot::to_screen(double x, double y) const {
  // Scales picture pixels to screen units and adds the frame's corner. With a picture 1000 wide
  // over a frame at x 100 and width 500, pixel 200 becomes 100 + 200 * 500 / 1000 = 200. The floor
  // of 1 keeps an empty picture from dividing by zero.
  return {frame.x + x * frame.w / std::max<double>(width, 1),
          frame.y + y * frame.h / std::max<double>(height, 1)};
}

// The epoch counter is shared, not a plain member, because permit() hands it to permits that read
// it later and may outlive a call into the service.
ComputerService::ComputerService(std::shared_ptr<Screen> screen)
    : screen_(std::move(screen)),
      epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      activity_tx_(
          vok_os::sync::Watch<std::optional<ComputerActivity>>::channel(std::nullopt).first) {}

ComputerHold::ComputerHold(ComputerService& service)
    : service_(service),
      holder_tx_(vok_os::sync::Watch<std::optional<std::string>>::channel(std::nullopt).first) {}

MessageSafety::MessageSafety(ComputerService& service)
    : service_(service),
      hazard_tx_(vok_os::sync::Watch<std::optional<HazardStatus>>::channel(std::nullopt).first) {}

std::shared_ptr<ComputerService> ComputerService::create(std::shared_ptr<Screen> screen,
                                                         ComputerOptions options) {
  std::shared_ptr<ComputerService> service(new ComputerService(std::move(screen)));
  if (options.switch_file) {
    // A file that is absent, cannot be parsed, is not an object or holds no boolean "on" leaves
    // the switch off. Without a configured path the switch keeps its initial value and set_on()
    // writes nothing to disk.
    std::ifstream in(*options.switch_file, std::ios::binary);
    bool on = false;
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      auto doc = json::parse(text);
      if (doc && doc->is_object()) {
        auto it = doc->find("on");
        on = it != doc->end() && it->is_boolean() && it->get<bool>();
      }
    }
    service->on_.store(on);
    service->switch_path_ = std::move(options.switch_file);
  }
  service->hold_.holder_idle_ = options.holder_idle;
  service->hold_.quiet_needed_ = options.quiet_needed;
  service->safety_.hazard_path_ = std::move(options.hazard_file);
  service->safety_.key_source_ = std::move(options.safety_key);
  service->safety_.evidence_ = std::move(options.evidence);
  return service;
}

Text<void> ComputerService::set_on(bool on) {
  // A safety state that cannot be read keeps the computer off: message work would be refused.
  if (on && safety_.has_evidence()) VOK_TRY(safety_.initialize());
  // The file is written before the switch in memory moves, so an early return on a failed write
  // leaves on_ as it was and the two do not drift apart.
  if (switch_path_) {
    std::error_code ec;
    if (switch_path_->has_parent_path())
      std::filesystem::create_directories(switch_path_->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(*switch_path_, std::ios::binary | std::ios::trunc);
    out << (on ? R"({"on":true})" : R"({"on":false})");
    out.flush();
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  on_.store(on);
  // Turning off also forgets what was sampled and takes the computer from its holder. The state
  // lock is let go before take_back(), which takes the recovery lock first and the state lock
  // second; nesting them the other way round could deadlock.
  if (!on) {
    with_state([](State& s) {
      s.front_app.reset();
      s.sample_failed = false;
    });
    (void)hold_.take_back();
  }
  return {};
}

bool ComputerHold::holds(const std::string& agent) {
  return service_.with_state([&](ComputerService::State& s) { return s.holder == agent; });
}

// Restarts the holder's idle clock, which lease() reads to decide whether another agent may take
// over. A call from an agent that does not hold the computer changes nothing.
void ComputerHold::touch(const std::string& agent) {
  service_.with_state([&](ComputerService::State& s) {
    if (s.holder == agent) s.holder_touched = Clock::now();
  });
}

void ComputerHold::sent_input() {
  // person_quiet() compares this time with the system's idle time to tell VOK's own input from the
  // person's.
  service_.with_state([](ComputerService::State& s) { s.input_sent = Clock::now(); });
}

std::optional<std::string> ComputerHold::take_back() {
  // The epoch moves before the wait for the recovery lock, so permits already handed out stop
  // passing their check at once, even while another recovery step holds that lock.
  service_.advance_epoch();
  std::lock_guard recovery(service_.recovery_lock());
  return take_back_locked();
}

// The caller must already hold the recovery lock. The acknowledgement and "Check again" use this
// form because they hold it across the whole clearing.
std::optional<std::string> ComputerHold::take_back_locked() {
  std::optional<std::string> previous = service_.with_state([&](ComputerService::State& s) {
    // A second advance, under the state lock, also ends permits made between the first advance and
    // this point. Holder and epoch then change together for code that reads both under that lock.
    service_.advance_epoch();
    std::optional<std::string> was = std::exchange(s.holder, std::nullopt);
    if (was) {
      s.looks.erase(*was);
      s.pictures.erase(*was);
      // The mark makes lease() refuse this agent until release() removes it, so a running agent
      // cannot simply take the computer again on its next step.
      s.taken_back.insert(*was);
    }
    return was;
  });
  holder_tx_.send(std::nullopt);
  service_.activity("", "", ActivityPhase::stopped);
  return previous;
}

void ComputerHold::release(const std::string& agent) {
  // An empty name could not be told from "no agent", so it touches neither the state nor the
  // epoch.
  if (agent.empty()) return;
  // As in take_back(), a holder's outstanding permits end before the possible wait for the
  // recovery lock.
  if (holds(agent)) service_.advance_epoch();
  std::lock_guard recovery(service_.recovery_lock());
  const bool was_holder = service_.with_state([&](ComputerService::State& s) {
    s.looks.erase(agent);
    s.pictures.erase(agent);
    // An agent that lost the computer is no longer its holder, yet its release must still clear
    // the mark and its stored looks and pictures. That is why the erasing comes before the holder
    // test.
    s.taken_back.erase(agent);
    if (s.holder != agent) return false;
    service_.advance_epoch();
    s.holder.reset();
    return true;
  });
  if (was_holder) {
    holder_tx_.send(std::nullopt);
    service_.activity("", "", ActivityPhase::idle);
  }
}

void ComputerService::activity(std::string app, std::string action, ActivityPhase phase,
                               std::optional<Frame> target) {
  ComputerActivity a;
  // fetch_add returns the old value, so adding 1 gives this activity a number of its own even when
  // several threads report at once.
  a.sequence = activity_sequence_.fetch_add(1) + 1;
  a.app = std::move(app);
  a.action = std::move(action);
  a.phase = phase;
  a.target = target;
  activity_tx_.send(std::move(a));
}

ComputerContext ComputerService::context() {
  std::lock_guard lock(state_mutex_);
  ComputerContext c;
  c.on = on_.load();
  // A value from access() is the help text for a permission still to be given; no value means
  // access is granted.
  if (auto help = screen_->access()) {
    c.permission = "not_yet";
    c.permission_help = std::move(*help);
  } else {
    c.permission = "allowed";
  }
  // While the switch is off the front app and a failed sample are left at their defaults, so
  // nothing about the person's apps is reported.
  if (c.on) {
    c.app = state_.front_app;
    c.sample_failed = state_.sample_failed;
  }
  return c;
}

void ComputerService::ask_permission() {
  if (screen_->access()) screen_->request_access();
}

// Asks once, then polls every half second for up to 120 seconds. Access is tested before the
// deadline, so a grant during the last pause still counts. The help text comes from the first
// test.
Text<void> ComputerService::allowed(const vok_os::sync::CancelToken& cancel) {
  auto help = screen_->access();
  if (!help) return {};
  screen_->request_access();
  const auto until = Clock::now() + 120s;
  while (true) {
    if (!pause(cancel, 500ms)) return std::unexpected(std::string("cancelled"));
    if (!screen_->access()) return {};
    if (Clock::now() >= until) break;
  }
  return std::unexpected("VOK is not allowed to use apps yet. " + *help);
}

Text<std::optional<std::string>> ComputerService::remember_front_app() {
  if (!on_.load()) return std::optional<std::string>();
  // The epoch is noted before the app list is fetched, since that call runs without the state
  // lock. If the switch or the epoch changed meanwhile, the list belongs to an earlier state and
  // is dropped below.
  const std::uint64_t e = epoch_->load();
  auto listed = screen_->apps();
  std::lock_guard lock(state_mutex_);
  if (on_.load() && epoch_->load() == e) {
    if (!listed) {
      state_.front_app.reset();
      state_.sample_failed = true;
      return std::unexpected(text_of(listed.error()));
    }
    state_.front_app.reset();
    for (const App& a : *listed) {
      // VOK's own process is passed over, so its window being in front does not make VOK the
      // remembered app. If no other app is marked frontmost, the answer stays empty and the sample
      // still counts as good.
      if (a.frontmost && a.pid != static_cast<std::int32_t>(::getpid())) {
        state_.front_app = a.name;
        break;
      }
    }
    state_.sample_failed = false;
    return state_.front_app;
  }
  state_.front_app.reset();
  state_.sample_failed = false;
  return std::optional<std::string>();
}

std::optional<Shot> ComputerService::picture(std::string_view app) {
  const std::string key = picture_key(app);
  // The picture is copied out under the state lock, so the caller's copy stays valid if the stored
  // entry is replaced or erased.
  return with_state([&](State& s) -> std::optional<Shot> {
    auto it = s.app_pictures.find(key);
    if (it == s.app_pictures.end()) return std::nullopt;
    return it->second.second;
  });
}

OperationPermit ComputerService::permit(const vok_os::sync::CancelToken& cancel) {
  // The permit records the epoch of this moment, so a later advance ends it. Its alive flag is
  // newly made, so clearing it ends this permit without touching others.
  return OperationPermit{epoch_, std::make_shared<std::atomic<bool>>(true), epoch_->load(), cancel};
}

// Waits up to ten minutes for the computer, trying every 200 milliseconds. The lock is taken
// afresh for each try and not held while sleeping, so the holder can go on working and release it.
Text<void> ComputerHold::lease(const std::string& agent, const vok_os::sync::CancelToken& cancel) {
  const auto until = Clock::now() + 600s;
  while (true) {
    bool changed = false;
    std::optional<std::string> busy;
    const bool refused = service_.with_state([&](ComputerService::State& s) {
      if (s.taken_back.contains(agent)) return true;
      bool take = false;
      if (!s.holder) {
        take = changed = true;
      } else if (*s.holder == agent) {
        // A holder that asks again keeps the computer and has its idle clock renewed, but no
        // holder change is announced.
        take = true;
      } else if (Clock::now() - s.holder_touched >= holder_idle_) {
        s.looks.erase(*s.holder);
        s.pictures.erase(*s.holder);
        take = changed = true;
      } else {
        busy = *s.holder;
      }
      if (take) {
        s.holder = agent;
        s.holder_touched = Clock::now();
      }
      return false;
    });
    if (refused) return std::unexpected(std::string(kTakenBack));
    if (!busy) {
      // Sent after the state lock is released, so the watchers are not told while that lock is
      // held.
      if (changed) holder_tx_.send(agent);
      return {};
    }
    if (Clock::now() >= until)
      return std::unexpected("the computer stayed in use by " + *busy + "; try again later");
    if (!pause(cancel, 200ms)) return std::unexpected(std::string("cancelled"));
  }
}

Text<void> ComputerHold::person_quiet(const std::string& agent, const std::string& app,
                                      const std::string& action,
                                      const vok_os::sync::CancelToken& cancel) {
  if (auto idle = service_.screen().since_input(); idle && *idle < quiet_needed_)
    service_.activity(app, action, ActivityPhase::waiting_person);
  const auto until = Clock::now() + 60s;
  while (true) {
    const auto idle = service_.screen().since_input();
    const auto sent = service_.with_state([](ComputerService::State& s) { return s.input_sent; });
    // Input counts as VOK's own when the last input is no more than 80 milliseconds newer than the
    // last one sent. If VOK sent 500 ms ago and idle is 450 ms, 500 <= 530 passes. If idle is 100
    // ms, 500 > 180 means someone else typed since, so the wait goes on. An unknown idle time
    // counts as quiet.
    const bool quiet = !idle || *idle >= quiet_needed_ ||
                       (sent && Clock::now() - *sent <= *idle + std::chrono::milliseconds(80));
    if (quiet) break;
    if (Clock::now() >= until) {
      service_.activity(app, action, ActivityPhase::refused);
      return std::unexpected(
          std::string("the person is using the computer; try again when they pause"));
    }
    if (!pause(cancel, 250ms)) return std::unexpected(std::string("cancelled"));
  }
  // The wait can last a minute, during which the person may have taken the computer back, so
  // holding it is checked again before the caller acts.
  if (holds(agent)) return {};
  service_.activity(app, action, ActivityPhase::stopped);
  return std::unexpected(std::string(kTakenBack));
}

}  // namespace vok_computer
