// The PNG renderer: draws one design screen with WebKitGTK, in a process of its own that the
// supervisor watches, time-limits and kills. It reads one request on standard input, checks
// it and every staged file, keeps the screen and its assets in memory, starts a private X
// server (Xvfb) for its offscreen window, installs the offline rules that keep the web engine
// off every network, loads the screen from the in-memory table through the private scheme
// "vok-render", waits until its fonts and images are ready, takes a snapshot at the requested
// pixel size and writes the pixels, straight alpha, to standard output. Any failure: one line
// on standard error and status 1.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "inter_digest.h"
#include "offline_rules.hpp"

namespace {

using json = nlohmann::json;

// Upper bounds in bytes: 4 MiB for the request, 32 MiB for the screen, 20 MiB for one asset, and
// 220 MiB for the screen (with its added policy) and the assets together. The readers ask for at
// most one byte more than their bound, so oversized input is noticed without being read to its
// end.
constexpr std::size_t kMaxRequest = 4194304;
constexpr std::size_t kMaxScreen = 33554432;
constexpr std::size_t kMaxAsset = 20971520;
constexpr std::size_t kMaxAssets = 230686720;
constexpr const char* kRules =
    "[{\"trigger\":{\"url-filter\":\"^https?:\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^wss?:\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^ftp:\"},\"action\":{\"type\":\"block\"}}]";

// Set once the outcome is decided, by fail() or by snapshot_done() after the last row. A GTK or
// WebKit callback that calls fail() afterwards then reports nothing.
bool finished = false;

// Ends with _exit, so no destructors or exit handlers run while the toolkit, the watch thread or a
// pending callback is still active. The message is flushed by hand for the same reason.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(1);
}

// The form callbacks use once the main loop may be running. It is not marked noreturn, because it
// returns when the outcome is already decided, so callers must still leave their own function
// after calling it.
void fail(const std::string& text) {
  if (finished) return;
  finished = true;
  die(text);
}

using offline_rules::hex_sha256;

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

struct Resource {
  std::string path, sha256, media_type;
  std::int64_t size = 0;
};

struct RequiredFont {
  std::string family;
  std::int64_t weight = 0;
};

struct Request {
  std::string root, cache;
  bool has_cache = false;
  Resource screen;
  std::vector<Resource> assets;
  std::vector<RequiredFont> fonts;
  std::int64_t width = 0, height = 0, scale = 0;
};

// A whole number. A number with a fraction is refused rather than cut to its integer part (a
// request 100.7 wide is not drawn 100 wide); a real with no fraction, such as 100.0, is the
// number 100.
std::int64_t integer(const json& j, const char* key) {
  const json& v = j.at(key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw std::runtime_error(std::string(key) + " is not an integer");
}

// A missing key or a value of the wrong type throws, and main() turns that into the "Invalid PNG
// request" line. The values are only copied here; read_file() and build() judge them.
Resource resource(const json& j) {
  Resource r;
  r.path = j.at("path").get<std::string>();
  r.sha256 = j.at("sha256").get<std::string>();
  r.size = integer(j, "size");
  r.media_type = j.at("mediaType").get<std::string>();
  return r;
}

// Throws on malformed JSON or a missing member. An absent "cache" and a null one mean the same,
// has_cache false, which makes build() and start() use the root folder in its place.
Request decode(const std::string& text) {
  json j = json::parse(text);
  Request r;
  r.root = j.at("root").get<std::string>();
  if (j.contains("cache") && !j["cache"].is_null()) {
    r.cache = j["cache"].get<std::string>();
    r.has_cache = true;
  }
  r.screen = resource(j.at("screen"));
  for (const auto& a : j.at("assets")) r.assets.push_back(resource(a));
  for (const auto& f : j.at("requiredFonts")) {
    r.fonts.push_back({f.at("family").get<std::string>(), integer(f, "weight")});
  }
  r.width = integer(j, "width");
  r.height = integer(j, "height");
  r.scale = integer(j, "scale");
  return r;
}

// Takes an open descriptor, so the answer is about the folder actually held and not about whatever
// a path names later. Mode 0700 passes; 0750 fails, since 0750 & 077 leaves 050.
bool private_dir(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Reads a staged file named by `name` in `dir`, proven against its resource.
std::string read_file(int dir, const std::string& name, const Resource& r, std::size_t limit) {
  // The digest must be 64 lowercase hex digits because hex_sha256() yields that form and the
  // comparison at the end is a plain string comparison. Size and digest are checked before
  // anything is opened.
  bool hex = r.sha256.size() == 64;
  for (char c : r.sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (r.size < 0 || static_cast<std::uint64_t>(r.size) > limit || !hex) {
    throw std::runtime_error("Invalid render resource");
  }
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO, and O_NOFOLLOW
  // refuses a symbolic link. The fstat below then insists on a regular file with a single link and
  // exactly the declared size.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot open render resource");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat first {};
  if (fstat(fd, &first) != 0 || !S_ISREG(first.st_mode) || first.st_nlink != 1 ||
      first.st_size != r.size) {
    throw std::runtime_error("Invalid render resource file");
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // One byte beyond the limit may be asked for, so a file that grows while it is read is
    // detected as too large. As bytes never exceeds limit at this point, want is at least 1 and a
    // zero result from read really means end of file.
    std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) throw std::runtime_error("Render resource exceeds limits");
  }
  // A second look at the same descriptor: a changed size or modification time means the bytes may
  // mix two states of the file. The digest is compared last, on the bytes in memory, which are the
  // ones served later.
  struct stat second {};
  if (fstat(fd, &second) != 0 || second.st_dev != first.st_dev || second.st_ino != first.st_ino ||
      second.st_size != first.st_size || second.st_mtim.tv_sec != first.st_mtim.tv_sec ||
      second.st_mtim.tv_nsec != first.st_mtim.tv_nsec ||
      bytes.size() != static_cast<std::size_t>(r.size) || hex_sha256(bytes) != r.sha256) {
    throw std::runtime_error("Render resource changed");
  }
  return bytes;
}

// Content held in memory for serve(), which lends these bytes to WebKit without copying them. An
// entry must therefore stay unchanged and in place once the page starts loading.
struct Entry {
  std::string bytes, media_type;
};

// State shared by the callbacks. build() fills the request, the file table, the URL and two of the
// descriptors; start() opens rules_fd; load_page() creates the view and window. The keys of files
// are URL paths with their leading slash, such as "/assets/<digest>.png". serve() sets refused and
// check_ready() reads it.
struct Worker {
  Request request;
  std::string screen_url;
  std::map<std::string, Entry> files;
  bool refused = false;
  int root_fd = -1, cache_fd = -1, rules_fd = -1;
  std::string rules_root;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
};

// Null until build() has succeeded. The callbacks use it without a check, so main() must set it
// before start() can set any of them going.
Worker* worker = nullptr;

// Doubles as the list of accepted asset types: an empty result makes build() refuse the asset. A
// type added here becomes servable and also fixes the file ending its assets must carry.
std::string extension_of(const std::string& type) {
  if (type == "font/woff2") return "woff2";
  if (type == "font/ttf") return "ttf";
  if (type == "font/otf") return "otf";
  if (type == "image/png") return "png";
  if (type == "image/jpeg") return "jpg";
  if (type == "image/webp") return "webp";
  return "";
}

// The path is tidied textually, against "/" when relative, without resolving links. This also
// drops a trailing slash, which would otherwise make the open follow a symbolic link in spite of
// O_NOFOLLOW.
int open_dir(const std::string& path) {
  char* real = g_canonicalize_filename(path.c_str(), "/");
  std::string clean = real;
  g_free(real);
  return open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Turns the decoded request into the in-memory table and throws at the first thing that does not
// fit. Numbers and names are checked before folders are opened, and the folders before files are
// read, so later steps can rely on the earlier ones. Afterwards the page needs nothing more from
// the staged files on disk.
void build(Worker& w) {
  const Request& r = w.request;
  const auto limits = [&] {
    if (r.width < 1 || r.height < 1 || r.scale < 1 || r.scale > 3) return false;
    // Dividing the limit instead of multiplying the request avoids overflow on huge values. At
    // scale 3 a side may be at most 4096 / 3 = 1365. With both sides bounded, the area product on
    // the next line cannot overflow either: 1365 * 1365 = 1863225, within 16777216 / 3 / 3 =
    // 1864135.
    if (r.width > 4096 / r.scale || r.height > 4096 / r.scale) return false;
    if (r.width * r.height > (16777216 / r.scale) / r.scale) return false;
    if (r.assets.size() > 10100 || r.fonts.size() > 10100) return false;
    for (const auto& f : r.fonts) {
      if (f.weight < 1 || f.weight > 1000) return false;
      if (f.family == "Inter") continue;
      // Beyond "Inter", a family must start with "font-" and hold only ASCII letters, digits, '-'
      // and '_'. check_ready() places the name between quotes in a CSS font string, so a quote or
      // backslash must not get through here.
      if (f.family.rfind("font-", 0) != 0) return false;
      for (char c : f.family) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
      }
    }
    return true;
  };
  if (!limits()) throw std::runtime_error("PNG request exceeds limits");
  const std::string& sp = r.screen.path;
  // Twelve is the length of "screen-" plus ".html" (7 + 5), so prefix and ending cannot overlap
  // and the compare position cannot underflow. The character test below admits no '/', which keeps
  // the name directly inside the root folder.
  bool name_ok = sp.size() >= 12 && sp.rfind("screen-", 0) == 0 &&
                 sp.compare(sp.size() - 5, 5, ".html") == 0 && r.screen.media_type == "text/html";
  for (char c : sp) name_ok = name_ok && (g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.');
  if (!name_ok) throw std::runtime_error("Invalid screen file");
  w.root_fd = open_dir(r.root);
  if (w.root_fd < 0) throw std::runtime_error("Cannot open render directory");
  if (!private_dir(w.root_fd)) throw std::runtime_error("Render directory is not private");
  // With the slot lock on, a cache must be given and must be a different folder from the root. The
  // comparison below uses device and inode, so two spellings of one folder are still recognised as
  // the same.
  const bool slot = env_is("VOK_DESIGN_SLOT_LOCK", "1");
  if (slot && !r.has_cache) throw std::runtime_error("Render cache is unavailable");
  w.cache_fd = open_dir(r.has_cache ? r.cache : r.root);
  if (w.cache_fd < 0) throw std::runtime_error("Cannot open render cache");
  if (!private_dir(w.cache_fd)) throw std::runtime_error("Render cache is not private");
  if (slot) {
    struct stat a {
    }, b{};
    fstat(w.root_fd, &a);
    fstat(w.cache_fd, &b);
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      throw std::runtime_error("Render cache must be separate");
    }
  }
  std::string screen = read_file(w.root_fd, sp, r.screen, kMaxScreen);
  // The document must begin with these exact bytes so that the policy can be inserted at a known
  // place, right after the first "<head>" (offset 27), ahead of anything in the page that could
  // load a resource.
  static const std::string prefix = "<!doctype html><html><head>";
  if (!g_utf8_validate(screen.data(), static_cast<gssize>(screen.size()), nullptr) ||
      screen.rfind(prefix, 0) != 0) {
    throw std::runtime_error("Invalid render document");
  }
  // By default nothing may load; images and fonts are allowed from the private scheme alone, and
  // styles only inline. This is separate from the content filter, which blocks the network schemes
  // by URL.
  const std::string csp =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';img-src "
      "vok-render:;font-src vok-render:;style-src 'unsafe-inline'\">";
  screen.insert(screen.find("<head>") + 6, csp);
  // Starts from the screen's size with the policy included, so the shared limit covers both the
  // screen and the assets.
  std::size_t total = screen.size();
  w.files["/" + sp] = {std::move(screen), "text/html"};
  // The assets folder is read only for a request that lists assets.
  if (!r.assets.empty()) {
    int assets = openat(w.root_fd, "assets", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (assets < 0) throw std::runtime_error("Cannot open render assets");
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{assets};
    for (const Resource& a : r.assets) {
      // Only "assets/<name>" with a single slash is accepted. For "assets/a/b.png" the head is
      // "assets" but the name is "a/b.png", whose slash gets it refused. A path listed twice is
      // refused too, because its key is already in the table.
      const auto slash = a.path.find('/');
      const std::string head = a.path.substr(0, slash);
      const std::string name = slash == std::string::npos ? "" : a.path.substr(slash + 1);
      bool ok = slash != std::string::npos && head == "assets" && !name.empty() &&
                name.find('/') == std::string::npos && !extension_of(a.media_type).empty() &&
                !w.files.count("/" + a.path);
      for (char c : name) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
      }
      if (!ok) throw std::runtime_error("Invalid render asset");
      // An asset is named after its own digest plus the ending of its type, so the name fixes the
      // content. The one exception is "inter.woff2", accepted only with the digest built into the
      // program.
      const bool inter =
          name == "inter.woff2" && a.media_type == "font/woff2" && a.sha256 == kInterDigest;
      if (!inter && name != a.sha256 + "." + extension_of(a.media_type)) {
        throw std::runtime_error("Render asset name does not match its digest");
      }
      std::string bytes = read_file(assets, name, a, kMaxAsset);
      // Checked after each file, so what is held can pass the shared limit by at most one asset
      // before the request is refused.
      total += bytes.size();
      if (total > kMaxAssets) throw std::runtime_error("Render assets exceed limits");
      w.files["/" + a.path] = {std::move(bytes), a.media_type};
    }
  }
  w.screen_url = "vok-render://snapshot/" + sp;
  if (!g_uri_is_valid(w.screen_url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    throw std::runtime_error("Invalid screen URL");
  }
  w.rules_root = (r.has_cache ? r.cache : r.root) + "/rules";
}

// A private X server for the offscreen window, started first so that it comes up while the
// request is read and checked: its display number comes back on a pipe. GLX is left out (the
// page is painted in software), which spares the server and the toolkit loading Mesa.
int display_pipe = -1;

// Both pipe ends are close-on-exec; dup2 gives the child a copy on descriptor 9 that survives the
// exec. Between fork and exec the child makes only plain system calls, because the watch thread
// may already exist in the parent and its locks cannot be relied on here.
void launch_display() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("Cannot start the render display");
  pid_t pid = fork();
  if (pid < 0) die("Cannot start the render display");
  if (pid == 0) {
    dup2(fds[1], 9);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-extension", "GLX",
          "-screen", "0", "64x64x24", "-nocursor", static_cast<char*>(nullptr));
    // Reached only if the exec failed. The pipe then closes without a number, and await_display()
    // reports that the display did not start.
    _exit(127);
  }
  // The parent must give up its write end, or the read in await_display() would never see end of
  // file when the server dies early.
  close(fds[1]);
  display_pipe = fds[0];
}

// Reads the number one byte at a time up to the newline: "99\n" gives DISPLAY ":99". The ten
// seconds apply to each wait for a byte, not to the whole. It must finish before GTK is
// initialised, which connects to DISPLAY.
void await_display() {
  std::string number;
  char c = 0;
  for (;;) {
    pollfd p{display_pipe, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) die("The render display did not start");
    ssize_t n = read(display_pipe, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(display_pipe);
  if (number.empty()) die("The render display did not start");
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

// The supervisor's watch pipe: its end (or anything on it) ends the process at once.
void watch_supervisor() {
  if (!env_is("VOK_DESIGN_PARENT_WATCH", "1")) return;
  // With the slot lock on, descriptor 4 must be open and not close-on-exec, so that the programs
  // this process starts inherit it.
  if (env_is("VOK_DESIGN_SLOT_LOCK", "1")) {
    int flags = fcntl(4, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0)
      die("Invalid PNG request: PNG slot lock is unavailable");
  }
  // Non-blocking, so that if poll wakes with nothing to read, the read returns EAGAIN and the
  // thread goes back to waiting.
  int flags = fcntl(3, F_GETFL);
  if (flags < 0 || fcntl(3, F_SETFL, flags | O_NONBLOCK) != 0) {
    die("Invalid PNG request: PNG supervisor watch is unavailable");
  }
  // A thread of its own, so the process ends even while the main thread is blocked in a read, a
  // write or the main loop. End of file, a byte, or an unexpected error all lead to _exit.
  std::thread([] {
    for (;;) {
      pollfd p{3, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      char byte = 0;
      ssize_t n = read(3, &byte, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      _exit(1);
    }
  }).detach();
}

// A write to a pipe may take only part of the data, so the pointer and the remaining size advance
// by what was accepted. A failure ends the process with status 1, possibly after part of the
// pixels has gone out; the exit status tells the reader whether the output is complete.
void write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(1, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("Cannot return PNG pixels: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Most significant byte first, whatever the machine's own order: 640 becomes 00 00 02 80.
void put32(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

// Last step of the render. The output is a 16-byte header (8 fixed bytes, then width and height in
// pixels), followed by the rows from top to bottom with 4 bytes per pixel in the order R, G, B, A
// and no padding.
void snapshot_done(GObject* object, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (surface == nullptr) {
    fail(std::string("PNG snapshot failed: ") + (error ? error->message : "nil"));
    return;
  }
  const Request& r = worker->request;
  // The request's size is in layout pixels, the image's in device pixels: 800 x 600 at scale 2
  // must come back as 1600 x 1200. Any other size is refused rather than rescaled. build() keeps
  // both products within 4096.
  const auto pw = static_cast<int>(r.width * r.scale);
  const auto ph = static_cast<int>(r.height * r.scale);
  cairo_surface_flush(surface);
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_width(surface) != pw ||
      cairo_image_surface_get_height(surface) != ph ||
      (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
       cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24)) {
    fail("PNG snapshot dimensions or pixel format were unsupported");
    return;
  }
  // In RGB24 the top byte of a pixel is undefined, so it is ignored and the pixel counts as
  // opaque.
  const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char header[16] = {'V', 'O', 'K', 'R', 'G', 'B', 'A', '1'};
  put32(header + 8, static_cast<std::uint32_t>(pw));
  put32(header + 12, static_cast<std::uint32_t>(ph));
  // The pixels leave row by row through one row's buffer; the pipe is made large so that the
  // reader wakes for many rows at a time.
  (void)fcntl(1, F_SETPIPE_SZ, 1 << 20);  // a smaller pipe only means more wake-ups
  write_all(header, sizeof header);
  const std::size_t row_bytes = static_cast<std::size_t>(pw) * 4;
  std::vector<unsigned char> row(row_bytes);
  for (int y = 0; y < ph; ++y) {
    const auto* line =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < pw; ++x) {
      // cairo: one native-endian word per pixel, alpha in the top byte, colours premultiplied.
      const std::uint32_t px = line[x];
      const unsigned a = alpha ? (px >> 24) & 255 : 255;
      unsigned rgb[3] = {(px >> 16) & 255, (px >> 8) & 255, px & 255};
      for (unsigned& v : rgb) {
        // Undoes the premultiplication, rounding to nearest: with a = 128 and v = 64, (64 * 255 +
        // 64) / 128 = 128. Zero alpha is handled apart to avoid dividing by zero and gives black,
        // and the minimum caps a colour that exceeds its alpha.
        if (a == 0) {
          v = 0;
        } else if (a != 255) {
          v = std::min(255u, (v * 255 + a / 2) / a);
        }
      }
      unsigned char* out = row.data() + static_cast<std::size_t>(x) * 4;
      out[0] = static_cast<unsigned char>(rgb[0]);
      out[1] = static_cast<unsigned char>(rgb[1]);
      out[2] = static_cast<unsigned char>(rgb[2]);
      out[3] = static_cast<unsigned char>(a);
    }
    write_all(row.data(), row_bytes);
  }
  cairo_surface_destroy(surface);
  // The pixels were written straight to descriptor 1. Leaving through _exit skips tearing down GTK
  // and WebKit, whose late callbacks could otherwise still report a failure.
  finished = true;
  std::fflush(stdout);
  _exit(0);
}

// Captures the visible region, which load_page() sized to the request's width and height. The
// result arrives later in snapshot_done(), on the main loop.
void snapshot() {
  if (worker->view == nullptr) return fail("PNG renderer is unavailable");
  webkit_web_view_get_snapshot(worker->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done, nullptr);
}

void check_ready();

// Runs once per timer. ready_result() sets the next one only after an answer has come back, so a
// slow page is not flooded with questions.
gboolean check_again(gpointer) {
  check_ready();
  return G_SOURCE_REMOVE;
}

// Takes the page's report and picks one of three ways: fail, take the snapshot, or ask again. The
// polling has no count of its own; the timer set in start() ends it if the page never becomes
// ready.
void ready_result(GObject* object, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value == nullptr || !jsc_value_is_string(value)) {
    return fail("Cannot verify rendered fonts and images");
  }
  char* text = jsc_value_to_string(value);
  // Parsing without exceptions matters here, as a throw would have to pass through GLib's C
  // frames. Malformed text gives a discarded value, which the is_object test below refuses.
  json report = json::parse(text, nullptr, false);
  g_free(text);
  g_object_unref(value);
  auto objects = [&](const char* key) {
    if (!report.contains(key) || !report[key].is_array()) return false;
    for (const auto& e : report[key]) {
      if (!e.is_object()) return false;
    }
    return true;
  };
  if (!report.is_object() || !report.contains("font") || !report["font"].is_string() ||
      !objects("faces") || !objects("required") || !objects("images")) {
    return fail("Cannot verify rendered fonts and images");
  }
  // A face that failed to load ends the render even if the request did not list it as required.
  for (const auto& face : report["faces"]) {
    if (face.value("status", "") == "error") return fail("A rendered font could not be loaded");
  }
  bool all_ready = true;
  for (const auto& req : report["required"]) {
    if (!req.contains("family") || !req["family"].is_string())
      return fail("A required font is missing");
    // The family must be among the faces the page declares, because document.fonts.check can
    // answer true for a family that is not declared at all. The weight is covered by the "ready"
    // value, which the script computes with it.
    bool found = false;
    for (const auto& face : report["faces"]) {
      found = found || (face.contains("family") && face["family"] == req["family"]);
    }
    if (!found) return fail("A required font is missing");
    all_ready = all_ready && req.value("ready", false);
  }
  bool images = true;
  for (const auto& image : report["images"]) {
    // A finished image with a natural width of 0 is one that could not be loaded or decoded, so
    // waiting longer would not help. An unfinished one only postpones the snapshot.
    const bool complete = image.value("complete", false);
    if (complete && image.contains("width") && image["width"].is_number_integer() &&
        image["width"].get<long>() == 0) {
      return fail("A rendered image could not be loaded");
    }
    images = images && complete;
  }
  if (report["font"] == "loaded" && all_ready && images) return snapshot();
  g_timeout_add(50, check_again, nullptr);  // not ready yet: looked at again in 0.05 s
}

// Called when the load finishes and again on each poll. A refused resource is looked at first, so
// a screen that asked for something outside the table fails even if it would look complete.
void check_ready() {
  if (worker->view == nullptr) return fail("PNG renderer is unavailable");
  if (worker->refused) return fail("A render resource was refused");
  json fonts = json::array();
  for (const auto& f : worker->request.fonts)
    fonts.push_back({{"family", f.family}, {"weight", f.weight}});
  // Face families come back as the style sheet wrote them; quotes are taken off.
  const std::string script =
      "(function(req){for(const f of req){try{document.fonts.load(f.weight+' 16px \\''+f.family+"
      "'\\'');}catch(e){}}const unq=s=>s.replace(/^[\"']|[\"']$/g,'');const faces=[];"
      "document.fonts.forEach(f=>faces.push({family:unq(f.family),status:f.status}));"
      "return JSON.stringify({font:document.fonts.status,faces:faces,required:req.map(f=>({"
      "family:f.family,ready:document.fonts.check(f.weight+' 16px \\''+f.family+'\\'')})),"
      "images:Array.from(document.images).map(i=>({complete:i.complete,width:i.naturalWidth}))"
      "});})(" +
      fonts.dump() + ")";
  webkit_web_view_evaluate_javascript(worker->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      ready_result, nullptr);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const Entry* entry = nullptr;
  if (parsed != nullptr && g_strcmp0(g_uri_get_scheme(parsed), "vok-render") == 0 &&
      g_strcmp0(g_uri_get_host(parsed), "snapshot") == 0 && g_uri_get_query(parsed) == nullptr &&
      g_uri_get_fragment(parsed) == nullptr) {
    auto it = worker->files.find(g_uri_get_path(parsed));
    if (it != worker->files.end()) entry = &it->second;
  }
  if (parsed != nullptr) g_uri_unref(parsed);
  if (entry == nullptr) {
    // Remembered besides the error given to WebKit, because a page can finish loading with a
    // resource missing; check_ready() then turns this into a failure.
    worker->refused = true;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "Render resource is not allowed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream borrows the entry's bytes, with no function to free them. That holds because the
  // table is not changed after build() and lives as long as the process.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      entry->bytes.data(), static_cast<gssize>(entry->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(entry->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, entry->media_type == "text/html"
                                                            ? "text/html; charset=utf-8"
                                                            : entry->media_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Returning TRUE tells WebKit the decision has been made here, so its default handler does not
// run. Navigation is allowed to the screen's own URL only and without a named target, so links,
// redirects and frames to other addresses are ignored.
gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_navigation_action_get_frame_name(action);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    if (target == nullptr &&
        g_strcmp0(webkit_uri_request_get_uri(req), worker->screen_url.c_str()) == 0) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The main resource must again be the screen itself. For other resources only a type WebKit
    // cannot show is refused here; serve() and the filter decide which of them can be fetched.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
      if (g_strcmp0(webkit_uri_request_get_uri(req), worker->screen_url.c_str()) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    } else if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);  // new windows
  return TRUE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) check_ready();
}

// A failure at the "started" stage came before any content arrived, hence the two wordings. TRUE
// suppresses WebKit's own error page.
gboolean load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer) {
  const char* text = error ? error->message : "nil";
  fail(std::string(event == WEBKIT_LOAD_STARTED ? "Cannot load screen: "
                                                : "Cannot render screen: ") +
       text);
  return TRUE;
}

void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  fail("PNG renderer terminated");
}

// Reached only with a compiled filter in hand. The order matters: the scheme, the filter and the
// settings are in place before the view exists, and the signal handlers are connected before the
// load starts, so no early request or event escapes them.
void load_page(WebKitUserContentFilter* filter) {
  const Request& r = worker->request;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "vok-render", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled so that the page may use the scheme's resources as a normal
  // origin; web fonts in particular are fetched under CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, "vok-render");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vok-render");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_filter(content, filter);
  WebKitSettings* settings = webkit_settings_new();
  // Turns off scripts in the page's markup but not the engine's JavaScript as a whole, which
  // check_ready() needs for its own script.
  webkit_settings_set_enable_javascript_markup(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  worker->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  worker->window = gtk_offscreen_window_new();
  // Sizes are in layout pixels. GDK_SCALE, set in main(), multiplies them into the device pixels
  // that snapshot_done() expects.
  gtk_window_set_default_size(GTK_WINDOW(worker->window), static_cast<gint>(r.width),
                              static_cast<gint>(r.height));
  gtk_widget_set_size_request(GTK_WIDGET(worker->view), static_cast<gint>(r.width),
                              static_cast<gint>(r.height));
  gtk_container_add(GTK_CONTAINER(worker->window), GTK_WIDGET(worker->view));
  gtk_widget_show_all(worker->window);
  g_signal_connect(worker->view, "decide-policy", G_CALLBACK(decide), nullptr);
  g_signal_connect(worker->view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(worker->view, "load-failed", G_CALLBACK(load_failed), nullptr);
  g_signal_connect(worker->view, "web-process-terminated", G_CALLBACK(terminated), nullptr);
  webkit_web_view_load_uri(worker->view, worker->screen_url.c_str());
}

gboolean timed_out(gpointer) {
  fail("PNG rendering timed out");
  return G_SOURCE_REMOVE;
}

using offline_rules::rule_digest;

// The filter store and the names of its files within the rules folder. marker_fd is opened by
// compile() and used again by saved(); when the rules are loaded from an earlier run it stays -1.
struct RuleState {
  WebKitUserContentFilterStore* store = nullptr;
  std::string identifier, marker, compiled;
  int marker_fd = -1;
};
RuleState rules;

// Both ways of getting the filter, compiling and loading, end here. Without a filter the page is
// not loaded at all.
void continue_with(WebKitUserContentFilter* filter, GError* error) {
  if (filter == nullptr) {
    fail(std::string("Cannot enforce offline rendering: ") + (error ? error->message : "nil"));
    return;
  }
  load_page(filter);
}

// The compiled file is digested first and the marker rewritten to "ready:<digest>" after that. If
// the process dies in between, the marker still says "compiling", or is incomplete, and the next
// start() refuses it.
void saved(GObject* object, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
  if (filter != nullptr) {
    std::string digest;
    if (const auto refused = rule_digest(worker->rules_fd, rules.compiled, digest);
        !refused.empty())
      return fail("Cannot verify WebKit rule file: " + refused);
    if (const auto refused =
            offline_rules::write_marker(rules.marker_fd, worker->rules_fd, "ready:" + digest, true);
        !refused.empty())
      return fail(refused);
  }
  continue_with(filter, error);
}

// The digest is taken again after WebKit has loaded the file and compared with the one start()
// found, so a file replaced between the check and the load is noticed.
void loaded(GObject* object, GAsyncResult* result, gpointer expected) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_load_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
  std::string digest;
  if (filter == nullptr || !rule_digest(worker->rules_fd, rules.compiled, digest).empty() ||
      digest != *static_cast<std::string*>(expected)) {
    return fail("Cannot reopen offline rendering rules");
  }
  continue_with(filter, nullptr);
}

// First use of a rules folder. O_EXCL lets only one process create the marker; another that gets
// here at the same time fails instead of compiling alongside. "compiling" is flushed to disk
// before WebKit writes anything, so an interrupted compilation can be recognised.
void compile() {
  rules.marker_fd = openat(worker->rules_fd, rules.marker.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (rules.marker_fd < 0) return fail("Cannot create WebKit rule marker");
  if (const auto refused =
          offline_rules::write_marker(rules.marker_fd, worker->rules_fd, "compiling", false);
      !refused.empty())
    return fail(refused);
  GBytes* text = g_bytes_new_static(kRules, std::strlen(kRules));
  webkit_user_content_filter_store_save(rules.store, rules.identifier.c_str(), text, nullptr, saved,
                                        nullptr);
  g_bytes_unref(text);
}

// Chooses between compiling the offline rules and loading the ones already compiled, and refuses
// anything in between. The rest of the render continues from the callbacks saved() or loaded().
void start() {
  // The digest of the rule text is part of the names, so changed rules get a new marker and a new
  // compiled file and cannot pick up the result of the old text.
  const std::string digest = hex_sha256(kRules);
  rules.identifier = "vok-offline-" + digest;
  rules.marker = ".vok-offline-" + digest;
  rules.compiled = "ContentRuleList-" + rules.identifier;
  if (mkdirat(worker->cache_fd, "rules", 0700) != 0 && errno != EEXIST) {
    return fail("Cannot create isolated WebKit rules");
  }
  worker->rules_fd =
      openat(worker->cache_fd, "rules", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (worker->rules_fd < 0) return fail("Cannot open isolated WebKit rules");
  const std::string cache_path =
      worker->request.has_cache ? worker->request.cache : worker->request.root;
  // The filter store takes a path, while the checks were made on descriptors. The path must
  // therefore still name the very folder held open, by device and inode; the same is done for the
  // rules folder below.
  struct stat named {
  }, held{};
  if (lstat(cache_path.c_str(), &named) != 0 || fstat(worker->cache_fd, &held) != 0 ||
      !S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return fail("Render cache changed");
  }
  struct stat rules_named {};
  if (!private_dir(worker->rules_fd) || lstat(worker->rules_root.c_str(), &rules_named) != 0 ||
      fstat(worker->rules_fd, &held) != 0 || rules_named.st_ino != held.st_ino ||
      rules_named.st_dev != held.st_dev) {
    return fail("WebKit rules changed");
  }
  rules.store = webkit_user_content_filter_store_new(worker->rules_root.c_str());
  if (rules.store == nullptr) return fail("Cannot create WebKit rule store");
  // Twenty seconds for everything from here to the finished snapshot. It runs on the main loop, so
  // it counts from before gtk_main() but fires only inside it.
  g_timeout_add_seconds(20, timed_out, nullptr);
  // A missing marker is the only failed open that may continue, into a first compilation. A
  // symbolic link or a permission error is refused.
  int fd = openat(worker->rules_fd, rules.marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return fail("Cannot inspect WebKit rule marker");
  if (fd < 0) {
    struct stat st {};
    // A compiled file without its marker is never trusted, nor repaired here: the slot's
    // cache stays refused until it is emptied.
    if (fstatat(worker->rules_fd, rules.compiled.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      return fail("Offline rendering rules need recovery");
    return compile();
  }
  // A finished marker is exactly 70 bytes: "ready:" (6) and 64 hex digits. One left at "compiling"
  // has 9 and fails on its size. The buffer is larger than 70, so a file that has grown since the
  // fstat is noticed too.
  struct stat st {};
  std::string text;
  bool valid = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
               (st.st_mode & 077) == 0 && st.st_nlink == 1 && st.st_size == 70;
  if (valid) {
    char buffer[80];
    ssize_t n = read(fd, buffer, sizeof buffer);
    valid = n == 70;
    if (valid) text.assign(buffer, 70);
  }
  close(fd);
  // Static because loaded() receives its address and runs after this function has returned.
  static std::string compiled_digest;
  valid = valid && text.rfind("ready:", 0) == 0 &&
          rule_digest(worker->rules_fd, rules.compiled, compiled_digest).empty() &&
          text == "ready:" + compiled_digest;
  if (!valid) return fail("Offline rendering rules need recovery");
  webkit_user_content_filter_store_load(rules.store, rules.identifier.c_str(), nullptr, loaded,
                                        &compiled_digest);
}

}  // namespace

// The watch comes first, so the process can be ended during all that follows, then the display,
// which starts up while the request is read. Failures before the main loop end through die(); from
// start() on, work proceeds by callbacks that finish the process themselves.
int main(int, char**) {
  watch_supervisor();
  launch_display();
  std::string input;
  char buffer[65536];
  for (;;) {
    // As in read_file(), one byte beyond the limit may be read, which tells a request of exactly 4
    // MiB from a longer one.
    std::size_t want = std::min(sizeof buffer, kMaxRequest + 1 - input.size());
    ssize_t n = read(0, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(std::string("Invalid PNG request: ") + std::strerror(errno));
    }
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > kMaxRequest) die("Invalid PNG request: PNG request exceeds limits");
  }
  static Worker w;
  try {
    w.request = decode(input);
    build(w);
  } catch (const std::exception& e) {
    die(std::string("Invalid PNG request: ") + e.what());
  }
  worker = &w;
  // The offscreen window draws at the request's scale on a private display.
  setenv("GDK_SCALE", std::to_string(w.request.scale).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  // Software painting throughout, and none of the desktop services the sandbox lacks
  // (accessibility bus, settings daemon, virtual file systems).
  setenv("GDK_DEBUG", "gl-disable", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GIO_USE_VFS", "local", 1);
  // The environment is complete by this point, and must be: GTK reads the display, backend and
  // scale when it is initialised, so a variable set later would have no effect on them.
  await_display();
  if (!gtk_init_check(nullptr, nullptr)) die("Cannot open the render display");
  start();
  gtk_main();
  // A render normally ends in _exit, with 0 from snapshot_done() or 1 from die(). Should the main
  // loop ever return, no picture was delivered, so the status is a failure.
  return 1;
}
