// BrowserService: the one shared object through which the system gets browser pages. It
// owns at most two running browsers:
//
//   the fresh browser      always headless, on a throw-away profile "fresh-{pid}-{ns}" under
//                          the root; every owner gets a browser context of its own (its own
//                          cookies and storage) with one page in it;
//   the signed-in browser  on the lasting profile "signed-in", where the person signs into
//                          sites; visible unless headless was asked; its pages share the
//                          profile's default context, and one owner at a time may use it
//                          (the lease).
//
// An owner is a text naming whose page it is: an agent's owner text, or "person:" and a
// view id for the person's view (surface.hpp). Each owner has at most one page per browser,
// kept across calls, dropped when its browser has to start again and closed on `release`.
//
// Locks: the service's lock is held across the start of a browser (of either kind) and across
// finding or making an owner's page, so starts and new pages are one at a time for the whole
// service; the fields are read and changed under a short mutex of their own. A reused page is
// checked first: a page whose target was closed or whose renderer crashed is replaced by a new one.
// A lease, once taken, stays with its owner whether or not the call gives a page; it goes
// with the owner's `release`, or to another owner once it has been idle long enough.
//
// Profile folders are created 0700. Thread safety: shared (std::shared_ptr); every
// operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_browser/cdp/wire.hpp"
#include "vok_browser/dial.hpp"
#include "vok_browser/local_rule.hpp"  // LocalPages
#include "vok_browser/page.hpp"
#include "vok_browser/result.hpp"
#include "vok_net/address.hpp"
#include "vok_net/public_only.hpp"
#include "vok_os/env.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_browser {

enum class Kind { fresh, signed_in };

class FilterProxy;
class Surface;

struct ServiceOptions {
  std::filesystem::path root;                         // the store folder joined with "browser"
  std::optional<std::filesystem::path> exe{};         // none: no browser on this computer
  bool signed_in_headless = false;                    // VOK_BROWSER_HEADLESS was present
  std::vector<std::string> extra_arguments{};         // more arguments for both browsers
  vok_net::Lookup lookup = vok_net::system_lookup();  // names of addresses agents open
  Dial dial = dial_tcp;  // how the address filter connects (tests redirect addresses)
  std::chrono::milliseconds lease_idle = std::chrono::seconds(60);
  std::chrono::milliseconds lease_wait = std::chrono::seconds(600);

  // The options for `root` as this computer and the environment give them: the browser
  // from find_browser, headless from VOK_BROWSER_HEADLESS (present, with any value).
  static ServiceOptions from(std::filesystem::path root, const vok_os::env::Vars& vars);
};

// The execution context of the page-private world made for each page's current document
// (`loader` names the document), by target id, under a lock of its own.
class PageWorlds {
 public:
  // The context made for this document of the target, none when another document or none
  // was recorded.
  std::optional<std::int64_t> find(std::string_view target, std::string_view loader) const;
  void record(std::string_view target, std::string loader, std::int64_t context);

 private:
  struct World {
    std::string loader;
    std::int64_t context = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, World, std::less<>> worlds_;
};

class BrowserService : public std::enable_shared_from_this<BrowserService> {
 public:
  // Nothing is started; browsers that a killed earlier run left on the root's profiles are
  // ended.
  static std::shared_ptr<BrowserService> create(ServiceOptions options);
  ~BrowserService();

  BrowserService(const BrowserService&) = delete;
  BrowserService& operator=(const BrowserService&) = delete;

  // The owner's page of that kind, made when missing (a new blank page in a browser
  // context of its own in the fresh browser). The signed-in kind takes the lease first.
  Result<Page> page(std::string_view owner, Kind kind,
                    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  // The page of the kind the owner opened last (fresh for an owner without one).
  Result<Page> current(std::string_view owner, const vok_os::sync::CancelToken& cancel =
                                                   vok_os::sync::CancelToken::never());
  // Records which kind the owner opened last.
  void choose(std::string_view owner, Kind kind);
  // Which kind the owner opened last (fresh when it has no entry).
  Kind chosen(std::string_view owner);
  // The owner's last use of the signed-in browser is now, when it holds the lease.
  void touch(std::string_view owner);
  // Forgets the owner and closes its pages: the fresh one by disposing its browser
  // context, the signed-in one by closing its target. The first failing close is the
  // result; the owner is forgotten either way.
  Status release(std::string_view owner,
                 const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

  // Installs the local-pages callback; true when this call installed it (the first wins).
  bool serve_local_pages(LocalPages callback);
  // The callback, when one is installed.
  std::optional<LocalPages> local_pages() const;

  // The person's view with this id (owner "person:" and the id); made in surface.cpp, so that
  // a caller includes surface.hpp to use it.
  Surface surface(std::string_view view_id);

  const ServiceOptions& options() const { return options_; }

  // The page-private worlds of the pages' documents.
  PageWorlds& worlds() { return worlds_; }
  // The project folder of the owner's last run: its served ports pass the address filter.
  void set_workspace(std::string_view owner, std::optional<std::filesystem::path> folder);

  // For tests and the benchmark: the running browser of a kind, without starting one.
  std::shared_ptr<cdp::Chrome> running(Kind kind);

 private:
  friend class Surface;
  struct OwnerPages {
    std::optional<Page> fresh;
    std::optional<Page> signed_in;
    bool use_signed_in = false;
  };
  struct Lease {
    std::string holder;
    std::chrono::steady_clock::time_point used_at;
  };
  struct State {
    std::optional<Lease> lease;
    std::map<std::string, OwnerPages, std::less<>> pages;
    std::set<std::string, std::less<>> ended;
    std::shared_ptr<cdp::Chrome> fresh;
    std::shared_ptr<cdp::Chrome> signed_in;
    // Each agent's fresh context reaches the web through an address filter of its own.
    std::map<std::string, std::shared_ptr<FilterProxy>, std::less<>> filters;
    // The person's views take turns, by owner (surface.hpp).
    std::map<std::string, std::shared_ptr<vok_os::sync::Mutex<>>, std::less<>> view_turns;
  };
  // What an owner's address filter asks, shared with it so that the filter never holds the
  // service (its threads must not be the ones that end it).
  struct Served {
    std::mutex mutex;
    std::optional<LocalPages> local_pages;
    std::map<std::string, std::filesystem::path, std::less<>> workspaces;
  };

  explicit BrowserService(ServiceOptions options);
  Status lease(std::string_view owner, const vok_os::sync::CancelToken& cancel);
  Result<std::shared_ptr<cdp::Chrome>> chrome(Kind kind, const vok_os::sync::CancelToken& cancel);
  Result<Page> new_page(const std::shared_ptr<cdp::Chrome>& chrome, Kind kind,
                        std::string_view owner, const vok_os::sync::CancelToken& cancel);
  Result<std::shared_ptr<FilterProxy>> filter(std::string_view owner);
  std::shared_ptr<vok_os::sync::Mutex<>> view_turn(std::string_view owner);
  bool page_lost(const Page& page, const vok_os::sync::CancelToken& cancel);
  std::filesystem::path fresh_profile();
  static Status close_page(const Page& page, const vok_os::sync::CancelToken& cancel);

  ServiceOptions options_;
  PageWorlds worlds_;
  mutable std::mutex mutex_;
  State state_;
  vok_os::sync::Mutex<> making_;  // across a start and the making of a page
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

}  // namespace vok_browser
