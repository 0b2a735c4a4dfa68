// The game preview server: for each played revision a small HTTP/1.1 server on 127.0.0.1
// (a port the system chooses) that serves the revision's web export from memory, reachable
// only under "/<lease token>/<file>" and only with the exact host of its own address, one GET
// per connection, every other request answered "404 Not Found" with no body. A preview ends
// by itself 45 seconds after its last renewal, one hour after it opened, or as soon as it is
// stopped or dropped; at most 4 are open at once ("Stop another game preview before opening
// this one"), at most 16 connections per server, 10 seconds per connection, a request head of
// at most 8192 bytes (longer, or not UTF-8, or cut short: closed without an answer).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_games/files.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_games {

using Value = nlohmann::ordered_json;

namespace preview {

// The content type of a file by the text after its last "." (case counts).
std::string_view mime(std::string_view name);
// The answer to one request head (the bytes read so far, a full head): the served file's
// head and body, or the 404 answer.
std::string answer(std::string_view head, const std::map<std::string, std::string>& files,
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
