// The loopback web site the browser tests open: pages with buttons, fields, a password
// field, a popup opener, a slow page, a redirect to a private address and a page that
// numbers its own elements in advance. Served by cpp-httplib on 127.0.0.1 at a free port;
// the browser reaches "*.test" names there through its resolver rules, and the tests'
// own lookup calls those names public.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "vok_browser/service.hpp"

namespace vok_browser::testing {

class FixtureSite {
 public:
  FixtureSite() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    const std::string port = std::to_string(port_);
    page("/", "<title>Home</title><a href='/form'>Form</a> <a href='http://other.test:" + port +
                  "/'>Elsewhere</a><p>Welcome home</p>");
    page("/form",
         "<title>Form</title>"
         "<label for='who'>Your name</label><input id='who' value='x'>"
         "<input type='password' id='secret' value='hunter2' aria-label='Secret'>"
         "<input type='password' aria-label='Empty secret'>"
         "<input type='hidden' name='h' value='1'>"
         "<button id='go' onclick=\"document.getElementById('out').textContent="
         "'Hello '+document.getElementById('who').value\">Greet</button>"
         "<button disabled>Off</button>"
         "<input type='checkbox' aria-label='Agree' checked>"
         "<p id='out'></p>"
         "<form action='/done'><input name='q' aria-label='Search'></form>");
    page("/popup",
         "<title>Opener</title><button onclick=\"window.open('/','_blank')\">Open popup</button>");
    page("/preset",
         "<title>Preset</title><script>window.__vokNext = 50; window.__vokRefs = null;</script>"
         "<button onclick=\"document.title='right'\">Target</button>"
         "<button data-vok-ref='1' onclick=\"document.title='wrong'\">Decoy</button>"
         "<script>setTimeout(() => { for (const b of document.querySelectorAll('button'))"
         " b.setAttribute('data-vok-ref', b.textContent === 'Decoy' ? '1' : '2'); }, 0);</script>");
    page("/many", [] {
      std::string body = "<title>Many</title>";
      for (int i = 0; i < 45; ++i) body += "<button>b" + std::to_string(i) + "</button>";
      return body;
    }());
    server_.Get("/done", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<title>Done</title><p>Searched " + req.get_param_value("q") + "</p>",
                      "text/html");
    });
    // Lands on this computer after the open-time check passed.
    server_.Get("/private", [port](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + port + "/");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 600 && !stopping_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("<title>Slow</title>", "text/html");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FixtureSite() {
    stopping_ = true;
    // A stop before the accept loop has started would be lost.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // An address of the site under a public-looking name.
  std::string url(const std::string& path, const std::string& host = "site.test") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // Service options for tests: the real browser, resolver rules that send "*.test" to
  // this site, a lookup that calls "*.test" public (and resolves nothing else), and the
  // signed-in browser headless.
  static ServiceOptions options(const std::filesystem::path& root) {
    ServiceOptions o = ServiceOptions::from(root, vok_os::env::Vars::process());
    o.signed_in_headless = true;
    o.extra_arguments = {"--host-resolver-rules=MAP *.test 127.0.0.1"};
    o.lookup = [](std::string_view host, std::uint16_t, const vok_os::sync::CancelToken&)
        -> vok_core::Expected<std::vector<vok_net::IpAddress>, std::string> {
      if (host.ends_with(".test")) return std::vector{vok_net::IpAddress::v4(203, 0, 113, 10)};
      if (host == "rebind.example") return std::vector{vok_net::IpAddress::v4(10, 1, 2, 3)};
      return std::unexpected(std::string("Name or service not known"));
    };
    return o;
  }

 private:
  void page(const std::string& path, std::string html) {
    server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html");
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vok_browser::testing
