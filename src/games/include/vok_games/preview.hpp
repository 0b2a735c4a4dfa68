// The game preview server: for each played revision a small HTTP server on 127.0.0.1 (a port
// the system chooses) that serves the revision's web export from memory, reachable only under
// "/<lease token>/<file>" and only with the exact host of its own address, one GET per
// connection, every other request answered "404 Not Found" with no body. It runs on the
// client server's stack (vok_server::serve::RouteServer), which reads each request and
// answers as it does what is over its limits: a head of more than 8192 bytes (431), a length
// that is not one decimal length (400), a request cut short (400), a head not whole within
// 10 seconds (408), more than 16 connections at once (503 once 16 more waited a second). A
// head that is not UTF-8 is read with each invalid sequence replaced, which names no file.
// A preview ends by itself 45 seconds after its last renewal, one hour after it opened, or as
// soon as it is stopped or dropped; at most 4 are open at once ("Stop another game preview
// before opening this one").
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_games/files.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_server::serve {
struct Request;
struct Reply;
}  // namespace vok_server::serve

namespace vok_games {

using Value = nlohmann::ordered_json;

namespace preview {

// The content type of a file by the text after its last "." (case counts).
std::string_view mime(std::string_view name);
// The answer to one request: the served file, or the 404 answer; both with the preview's own
// security policy.
vok_server::serve::Reply answer(const vok_server::serve::Request& request,
                                const std::map<std::string, std::string>& files,
                                std::string_view token, std::string_view host);

}  // namespace preview

class Previews {
 public:
  // The lease time-out and the lifetime; shorter values serve the tests.
  explicit Previews(std::chrono::milliseconds lease = std::chrono::seconds(45),
                    std::chrono::milliseconds lifetime = std::chrono::seconds(3600));
  ~Previews();
  Previews(const Previews&) = delete;
  Previews& operator=(const Previews&) = delete;

  // Opens a preview of the revision folder's web export for the project `owner`:
  // {"lease", "url": "http://127.0.0.1:<port>/<lease>/index.html"}.
  Result<Value> start(const std::string& owner, const Directory& revision);
  // Renews (or, with `stop`, ends) a preview: {"playing"}; "This game belongs to another
  // project" for another owner, "Game preview ended. Choose Play again" for one that ended.
  Result<Value> lease(const std::string& owner, const std::string& token, bool stop);

 private:
  struct Preview;
  std::chrono::milliseconds lease_;
  std::chrono::milliseconds lifetime_;
  vok_os::sync::Mutex<std::map<std::string, std::shared_ptr<Preview>>> map_;
};

}  // namespace vok_games
