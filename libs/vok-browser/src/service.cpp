// The browser service: browsers started on demand, pages per owner,
// the signed-in lease, restarts of dead browsers and the release of an owner.
#include "vok_browser/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "filter_proxy.hpp"
#include "vok_browser/local_rule.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/log.hpp"

namespace vok_browser {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// chrome() hands out this text when options_.exe is empty, so a computer without a browser fails
// at the first page and not when the service is created.
constexpr std::string_view kNoBrowser =
    "no Chrome, Edge or Brave found on this computer (set VOK_BROWSER_BIN to one)";

// The pointer leads into `object` itself, so the Json must outlive its use; callers keep the
// answer in a named local for that reason. A non-object, a missing key and a value that is not a
// string give null alike.
const std::string* text_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

ServiceOptions ServiceOptions::from(fs::path root, const vok_os::env::Vars& vars) {
  ServiceOptions options;
  options.root = std::move(root);
  options.exe = cdp::find_browser(vars);
  options.signed_in_headless = vars.get("VOK_BROWSER_HEADLESS").has_value();
  return options;
}

// The profile folders are swept before the service exists, so the sweep cannot meet a browser that
// this service started. The result is a shared_ptr because surface() calls shared_from_this().
std::shared_ptr<BrowserService> BrowserService::create(ServiceOptions options) {
  cdp::sweep_profiles(options.root);
  return std::shared_ptr<BrowserService>(new BrowserService(std::move(options)));
}

BrowserService::BrowserService(ServiceOptions options) : options_(std::move(options)) {}

BrowserService::~BrowserService() = default;

// Hands back the slot as it stands: null before the first start, and possibly a browser that has
// died since. Unlike chrome(), it neither checks alive() nor starts one.
std::shared_ptr<cdp::Chrome> BrowserService::running(Kind kind) {
  std::lock_guard lock(mutex_);
  return kind == Kind::fresh ? state_.fresh : state_.signed_in;
}

// Grants the signed-in browser to one owner at a time by polling. It is free when nobody holds it,
// when the caller already does, or when the holder has been idle for lease_idle. With a lease_idle
// of 60 s, a holder last seen 45 s ago still blocks others, and one last seen 60 s ago loses the
// lease. Waiters are not queued: the first to poll after it comes free gets it.
Status BrowserService::lease(std::string_view owner, const vok_os::sync::CancelToken& cancel) {
  const auto deadline = Clock::now() + options_.lease_wait;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      auto& held = state_.lease;
      if (!held || held->holder == owner || now - held->used_at >= options_.lease_idle) {
        held = Lease{std::string(owner), now};
        return {};
      }
      // Tested after the attempt to take the lease, so even a lease_wait of zero gives one real
      // try.
      if (now >= deadline)
        return std::unexpected(BrowserError(
            BrowserError::Kind::busy,
            fmt::format("the signed-in browser stayed in use by {}; try again later or use a "
                        "fresh browser",
                        held->holder)));
    }
    // The sleep is outside the block that holds mutex_; otherwise the holder could not touch() or
    // release() while others wait.
    if (cancel.sleep_for(std::chrono::milliseconds(250)))
      return std::unexpected(BrowserError::cancelled());
  }
}

// Clears old fresh profiles and names a new one without creating it. chrome() calls this while
// holding making_ and after ending the dead fresh browser, so no running fresh browser of this
// service loses its folder. A root that cannot be read just ends the loop.
fs::path BrowserService::fresh_profile() {
  std::error_code ec;
  for (fs::directory_iterator it(options_.root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("fresh")) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);  // a folder that cannot go stays
  }
  // Process id and time together keep the name from repeating between restarts and between
  // processes. A clock set before 1970 would give a negative count, which becomes 0 so that the
  // name gains no second dash.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return options_.root / fmt::format("fresh-{}-{}", ::getpid(), ns < 0 ? 0 : ns);
}

// Returns the living browser of this kind or starts one. making_ is held for the whole start,
// while mutex_ is taken for short looks at the state, so calls that need just the state do not
// wait for a launch. Where both are held, making_ comes first; keep that order.
Result<std::shared_ptr<cdp::Chrome>> BrowserService::chrome(
    Kind kind, const vok_os::sync::CancelToken& cancel) {
  if (!options_.exe)
    return std::unexpected(BrowserError(BrowserError::Kind::unavailable, std::string(kNoBrowser)));
  // Refers straight into state_, so it may be called only with mutex_ held.
  const auto slot = [&]() -> std::shared_ptr<cdp::Chrome>& {
    return kind == Kind::fresh ? state_.fresh : state_.signed_in;
  };
  // Browsers start, and pages are made, one at a time for the whole service.
  auto making = making_.lock(cancel);
  if (!making) return std::unexpected(BrowserError::cancelled());
  {
    std::lock_guard lock(mutex_);
    // Looked up after making_ is won: a caller that waited through another's launch finds that
    // browser here and does not start a second one.
    if (auto& current = slot(); current && current->alive()) return current;
  }
  // What is left of the dead browser goes first: its helpers would still write into the
  // profile folder that is removed (fresh) or reused (signed-in) below.
  std::shared_ptr<cdp::Chrome> dead;
  {
    std::lock_guard lock(mutex_);
    dead = slot();
  }
  // Called without mutex_, since ending a process can take time; making_ still keeps other starts
  // away.
  if (dead) dead->end();

  cdp::LaunchOptions launch{.exe = *options_.exe, .extra = options_.extra_arguments};
  if (kind == Kind::fresh) {
    launch.profile = fresh_profile();
    launch.headless = true;
  } else {
    launch.profile = options_.root / "signed-in";
    launch.headless = options_.signed_in_headless;
  }
  if (auto made = vok_os::fs::private_dir(options_.root); !made)
    return std::unexpected(BrowserError(
        BrowserError::Kind::unavailable,
        fmt::format("profile folder {}: {}", options_.root.string(), made.error().to_string())));
  auto started = VOK_TRY(cdp::Chrome::launch(launch));
  // Target discovery makes Chrome announce targets that appear, vanish or crash. It is switched on
  // before the browser is published, so pages made later are covered. If the call fails, the slot
  // keeps the old browser and the next call starts over.
  Json discover = Json::object();
  discover["discover"] = true;
  VOK_TRY(started->call("Target.setDiscoverTargets", std::move(discover), std::nullopt, cancel));

  std::shared_ptr<cdp::Chrome> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(slot(), started);
    // Sessions and targets died with the old browser, so pages of this kind are dropped for each
    // owner, while use_signed_in survives. A person who had a fresh page also gets an ended mark,
    // which Surface::page() turns into an error instead of quietly showing a blank page.
    for (auto& [owner, pages] : state_.pages) {
      auto& page = kind == Kind::fresh ? pages.fresh : pages.signed_in;
      if (kind == Kind::fresh && page && owner.starts_with("person:")) state_.ended.insert(owner);
      page.reset();
    }
  }
  return started;  // `replaced` (a dead browser) is released here, outside the lock
}

// Finds the owner's proxy or starts it. The start runs without mutex_, so two calls may both get
// there; try_emplace keeps the first and both return that one. The spare is destroyed after the
// lock is let go, because `made` is declared before it.
Result<std::shared_ptr<FilterProxy>> BrowserService::filter(std::string_view owner) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = state_.filters.find(owner); it != state_.filters.end()) return it->second;
  }
  // The rule for local ports captures served_ and its own copy of the owner, not the service. It
  // looks both values up on each question, so a later set_workspace() reaches a proxy that is
  // already running.
  ProxyPolicy policy{.lookup = options_.lookup,
                     .local_port =
                         [served = served_, owner = std::string(owner)](std::uint16_t port) {
                           std::optional<LocalPages> callback;
                           std::optional<fs::path> folder;
                           {
                             std::lock_guard lock(served->mutex);
                             callback = served->local_pages;
                             if (auto it = served->workspaces.find(owner);
                                 it != served->workspaces.end())
                               folder = it->second;
                           }
                           if (!callback || !folder) return false;
                           // The callback runs on copies after the lock is released, so it may
                           // take its time or call back into the service. If it returns 3000 and
                           // 5173, port 5173 is allowed and 8080 refused; without a callback or a
                           // folder each port is refused.
                           const auto ports = (*callback)(*folder);
                           return std::find(ports.begin(), ports.end(), port) != ports.end();
                         },
                     .dial = options_.dial ? options_.dial : Dial(dial_tcp)};
  std::shared_ptr<FilterProxy> made = VOK_TRY(FilterProxy::start(std::move(policy)));
  std::lock_guard lock(mutex_);
  return state_.filters.try_emplace(std::string(owner), std::move(made)).first->second;
}

// An empty `folder` forgets the workspace, after which the owner's filter refuses local ports.
void BrowserService::set_workspace(std::string_view owner, std::optional<fs::path> folder) {
  std::lock_guard lock(served_->mutex);
  auto& workspaces = served_->workspaces;
  if (folder)
    workspaces.insert_or_assign(std::string(owner), std::move(*folder));
  else if (auto it = workspaces.find(owner); it != workspaces.end())
    workspaces.erase(it);
}

// Builds a page in steps: browser context (fresh only), target, attached session, Page.enable. A
// signed-in page gets no context of its own, since it must share the profile's cookies;
// close_page() later tells the two apart by that. The caller holds making_ and stores the result.
Result<Page> BrowserService::new_page(const std::shared_ptr<cdp::Chrome>& chrome, Kind kind,
                                      std::string_view owner,
                                      const vok_os::sync::CancelToken& cancel) {
  Json params = Json::object();
  params["url"] = "about:blank";
  std::optional<std::string> context;
  if (kind == Kind::fresh) {
    Json settings = Json::object();
    // The person's view opens any address; an agent's context goes through its filter,
    // this computer included (loopback is not bypassed).
    if (!owner.starts_with("person:")) {
      const auto through = VOK_TRY(filter(owner));
      settings["proxyServer"] = fmt::format("http://127.0.0.1:{}", through->port());
      settings["proxyBypassList"] = "<-loopback>";
    }
    const Json made = VOK_TRY(
        chrome->call("Target.createBrowserContext", std::move(settings), std::nullopt, cancel));
    if (const std::string* id = text_member(made, "browserContextId")) context = *id;
    params["browserContextId"] = context ? Json(*context) : Json();
  }
  const Json target = VOK_TRY(chrome->call("Target.createTarget", params, std::nullopt, cancel));
  const std::string* target_id = text_member(target, "targetId");
  if (!target_id)
    return std::unexpected(
        BrowserError(BrowserError::Kind::failed, "the browser gave no target id"));
  Json attach = Json::object();
  attach["targetId"] = *target_id;
  // Flat mode carries the page's messages over the browser connection, marked with the session id,
  // which is why Page needs no more than `session` and `chrome` to send commands.
  attach["flatten"] = true;
  const Json attached =
      VOK_TRY(chrome->call("Target.attachToTarget", std::move(attach), std::nullopt, cancel));
  const std::string* session = text_member(attached, "sessionId");
  if (!session)
    return std::unexpected(
        BrowserError(BrowserError::Kind::failed, "the browser gave no page session"));
  Page page{.session = *session, .target = *target_id, .context = context, .chrome = chrome};
  VOK_TRY(page.command("Page.enable", Json::object(), cancel));
  return page;
}

// A page the site or the person closed, or whose renderer crashed, cannot be driven (its
// commands would wait for the call limit): the browser is asked about its target, and an
// announcement that the target went, crashed or lost its session counts too.
bool BrowserService::page_lost(const Page& page, const vok_os::sync::CancelToken& cancel) {
  Json params = Json::object();
  params["targetId"] = page.target;
  auto info = page.chrome->call("Target.getTargetInfo", std::move(params), std::nullopt, cancel);
  // A failed answer of whatever kind counts as lost, and page() then replaces the page.
  return !info || page.chrome->gone(page.target, page.session);
}

Result<Page> BrowserService::page(std::string_view owner, Kind kind,
                                  const vok_os::sync::CancelToken& cancel) {
  // The lease, once taken, stays with the owner whatever comes of the page.
  if (kind == Kind::signed_in) VOK_TRY(lease(owner, cancel));
  auto made = [&]() -> Result<Page> {
    for (int attempt = 0;; ++attempt) {
      // chrome() locks making_ itself and lets it go on return, so it has to run before the lock
      // below.
      auto browser = VOK_TRY(chrome(kind, cancel));
      // Held until the owner's page is found or made (and let go before a second start).
      auto making = making_.lock(cancel);
      if (!making) return std::unexpected(BrowserError::cancelled());
      std::optional<Page> kept;
      {
        std::lock_guard lock(mutex_);
        if (auto it = state_.pages.find(owner); it != state_.pages.end()) {
          auto& slot = kind == Kind::fresh ? it->second.fresh : it->second.signed_in;
          // A page from an earlier browser is not reused even if its slot is still filled.
          if (slot && slot->chrome == browser) kept = slot;
        }
      }
      if (kept) {
        if (!page_lost(*kept, cancel)) return *kept;
        (void)close_page(*kept, cancel);  // what is left of it
        std::lock_guard lock(mutex_);
        if (auto it = state_.pages.find(owner); it != state_.pages.end()) {
          auto& slot = kind == Kind::fresh ? it->second.fresh : it->second.signed_in;
          // mutex_ was free while the page was checked and closed, so the slot may hold another
          // page by now, such as an adopted popup. It is cleared only if it still names the lost
          // target.
          if (slot && slot->target == kept->target) slot.reset();
        }
        // One retry: on the first pass a dead browser sends the loop back to chrome() for a new
        // one. On the second, new_page() runs regardless and its error reaches the caller, so a
        // browser that keeps dying cannot loop forever.
        if (!browser->alive() && attempt == 0) continue;  // the whole browser went
      }
      Page fresh = VOK_TRY(new_page(browser, kind, owner, cancel));
      std::lock_guard lock(mutex_);
      auto& pages = state_.pages[std::string(owner)];
      (kind == Kind::fresh ? pages.fresh : pages.signed_in) = fresh;
      return fresh;
    }
  }();
  // Making the page may have taken a while; the idle time is counted from here.
  if (made && kind == Kind::signed_in) touch(owner);  // the holder just used it
  return made;
}

// Makes the owner's mutex on first request and returns the same one until release() erases it.
// Surface holds it for the length of an action.
std::shared_ptr<vok_os::sync::Mutex<>> BrowserService::view_turn(std::string_view owner) {
  std::lock_guard lock(mutex_);
  auto& turn = state_.view_turns[std::string(owner)];
  if (!turn) turn = std::make_shared<vok_os::sync::Mutex<>>();
  return turn;
}

// An owner without a record, or one that has not called choose(), gets the fresh browser.
Kind BrowserService::chosen(std::string_view owner) {
  std::lock_guard lock(mutex_);
  const auto it = state_.pages.find(owner);
  return it != state_.pages.end() && it->second.use_signed_in ? Kind::signed_in : Kind::fresh;
}

Result<Page> BrowserService::current(std::string_view owner,
                                     const vok_os::sync::CancelToken& cancel) {
  return page(owner, chosen(owner), cancel);
}

// Records the choice without opening a page or taking the lease; that happens when current() is
// next called.
void BrowserService::choose(std::string_view owner, Kind kind) {
  std::lock_guard lock(mutex_);
  state_.pages[std::string(owner)].use_signed_in = kind == Kind::signed_in;
}

// Does nothing for an owner that is not the holder, so someone whose lease has passed on cannot
// prolong the new holder's.
void BrowserService::touch(std::string_view owner) {
  std::lock_guard lock(mutex_);
  if (state_.lease && state_.lease->holder == owner) state_.lease->used_at = Clock::now();
}

Status BrowserService::close_page(const Page& page, const vok_os::sync::CancelToken& cancel) {
  Json params = Json::object();
  // Disposing a context closes every page in it, popups included. A signed-in page shares its
  // context with other owners, so just its own target is closed.
  if (page.context) {
    params["browserContextId"] = *page.context;
    VOK_TRY(
        page.chrome->call("Target.disposeBrowserContext", std::move(params), std::nullopt, cancel));
  } else {
    params["targetId"] = page.target;
    VOK_TRY(page.chrome->call("Target.closeTarget", std::move(params), std::nullopt, cancel));
  }
  return {};
}

// Takes the owner's entries out of the shared maps under the locks, then talks to the browser
// without them. An owner with no pages still loses its lease, filter, workspace and marks before
// the early return.
Status BrowserService::release(std::string_view owner, const vok_os::sync::CancelToken& cancel) {
  OwnerPages pages;
  std::shared_ptr<FilterProxy> filter;  // ends after the pages are closed, outside the lock
  {
    std::lock_guard lock(mutex_);
    if (auto it = state_.filters.find(owner); it != state_.filters.end()) {
      filter = std::move(it->second);
      state_.filters.erase(it);
    }
    // Taken inside mutex_. The filter's port rule lets go of served_->mutex before it calls out,
    // so the two locks are not taken in the opposite order there.
    std::lock_guard served(served_->mutex);
    if (auto it = served_->workspaces.find(owner); it != served_->workspaces.end())
      served_->workspaces.erase(it);
    if (auto it = state_.ended.find(owner); it != state_.ended.end()) state_.ended.erase(it);
    if (auto it = state_.view_turns.find(owner); it != state_.view_turns.end())
      state_.view_turns.erase(it);
    if (state_.lease && state_.lease->holder == owner) state_.lease.reset();
    const auto it = state_.pages.find(owner);
    if (it == state_.pages.end()) return {};
    pages = std::move(it->second);
    state_.pages.erase(it);
  }
  for (const auto* page : {&pages.fresh, &pages.signed_in})
    if (*page) VOK_TRY(close_page(**page, cancel));
  return {};
}

// The first callback stays; later ones are refused with false and change nothing.
bool BrowserService::serve_local_pages(LocalPages callback) {
  std::lock_guard served(served_->mutex);
  if (served_->local_pages) return false;
  served_->local_pages = std::move(callback);
  return true;
}

std::optional<LocalPages> BrowserService::local_pages() const {
  std::lock_guard served(served_->mutex);
  return served_->local_pages;
}

// A recorded context counts only for the document it was made in. After a navigation the loader
// differs: a record for loader A, asked for with loader B, gives nullopt, and the caller needs a
// new context to record().
std::optional<std::int64_t> PageWorlds::find(std::string_view target,
                                             std::string_view loader) const {
  std::lock_guard lock(mutex_);
  const auto it = worlds_.find(target);
  if (it == worlds_.end() || it->second.loader != loader) return std::nullopt;
  return it->second.context;
}

// Keeps one world per target, so the entry of the previous document is overwritten.
void PageWorlds::record(std::string_view target, std::string loader, std::int64_t context) {
  std::lock_guard lock(mutex_);
  worlds_.insert_or_assign(std::string(target), World{std::move(loader), context});
}

}  // namespace vok_browser
