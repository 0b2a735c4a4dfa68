// The game preview server: for each played revision a small HTTP/1.1 server on 127.0.0.1 (a
// port the system chooses) that serves the revision's web export from memory, reachable only
// under "/<lease token>/<file>" and only with the exact host of its own address, one GET per
// connection. A head is read in pieces of at most 1024 bytes up to its empty line; one over
// 8192 bytes, one the peer ends early or one that is not UTF-8 is closed without an answer,
// as is a connection not through within 10 seconds of its acceptance, or one arriving while
// 16 are held. The request line is split at single blanks into exactly three parts, its
// target compared byte for byte with "/<token>/" and a file name (no escapes decoded, no
// query taken off, no default file), and any line after it that says "Host:" with the
// server's address counts; every other request is answered exactly "HTTP/1.1 404 Not
// Found" with "Content-Length: 0" and "Connection: close". A preview ends by itself 45
// seconds after its last renewal, one hour after it opened, or as soon as it is stopped or
// dropped; at most 4 are open at once ("Stop another game preview before opening this one").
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

// What one request is answered with: the served file's head and its bytes (one of `files`),
// or the bare 404 head and no body.
struct Answer {
  std::string head;
  const std::string* body = nullptr;
};
// The answer to one request read whole (`text`: its bytes up to and past the empty line).
Answer answer(std::string_view text, const std::map<std::string, std::string>& files,
              std::string_view token, std::string_view host);
// Reads one request from the connection `fd` (non-blocking) and answers it, all before
// `deadline`; a head it cannot take is left unanswered. The caller closes `fd`.
void serve(int fd, const std::map<std::string, std::string>& files, std::string_view token,
           std::string_view host, std::chrono::steady_clock::time_point deadline);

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
  class Server;
  struct Preview;
  std::chrono::milliseconds lease_;
  std::chrono::milliseconds lifetime_;
  vok_os::sync::Mutex<std::map<std::string, std::shared_ptr<Preview>>> map_;
};

}  // namespace vok_games
