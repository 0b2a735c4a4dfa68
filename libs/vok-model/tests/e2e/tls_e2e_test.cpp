// The TLS path: an HTTPS fake vendor with a certificate made at test time. The adapter
// reaches it when the certificate is trusted and fails to connect when it is not.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "vok_model/openai/openai.hpp"

#include "vok_test/serving.hpp"

namespace vok_model {
namespace {

namespace fs = std::filesystem;

struct TestCertificate {
  fs::path dir;
  fs::path cert;
  fs::path key;

  TestCertificate() {
    dir = fs::temp_directory_path() / fmt::format("vok-model-tls-{}", ::getpid());
    fs::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key.string(), cert.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TestCertificate() { fs::remove_all(dir); }
};

TEST(Tls, AdapterTalksToHttpsVendorWithTrustedCertificate) {
  TestCertificate certificate;
  httplib::SSLServer server(certificate.cert.c_str(), certificate.key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::string seen_auth;
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seen_auth = req.get_header_value("Authorization");
    res.set_content(R"({"choices":[{"message":{"content":"secure hello"}}]})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // The socket already listens (bind_to_any_port), so requests queue until the loop runs.

  const std::vector<Message> msgs{Message::user("hi")};
  const std::string base = fmt::format("https://127.0.0.1:{}/v1", port);
  auto a = openai::OpenAi::create(
      {.base = base,
       .model = "gpt-4o",
       .key = "sk-tls",
       .client = vok_net::http::Client({.connect_timeout = std::chrono::seconds(10),
                                        .idle_timeout = std::chrono::seconds(10),
                                        .ca_file = certificate.cert.string()})});
  auto c = a.complete("", msgs, {}, CancelToken::never());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->text, "secure hello");
  EXPECT_EQ(seen_auth, "Bearer sk-tls");

  // Without the test certificate among the trust anchors the handshake is refused.
  auto untrusting = openai::OpenAi::create({.base = base, .model = "gpt-4o", .key = "sk-tls"});
  auto e = untrusting.complete("", msgs, {}, CancelToken::never());
  ASSERT_FALSE(e);
  const auto* h = e.error().get<ProviderError::Http>();
  ASSERT_TRUE(h) << e.error().debug();
  EXPECT_EQ(h->error.stage, vok_net::http::TransportError::Stage::connect);

  vok_test::stop_serving(server);
  serving.join();
}

}  // namespace
}  // namespace vok_model
