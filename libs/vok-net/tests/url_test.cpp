// URLs in their serialised standard form: parsing, resolving references, host forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_net/url.hpp"

namespace vok_net {
namespace {

// Compares the whole serialised form, since several rules act at once. In the first case the
// scheme and host are lowercased, the default port 80 is dropped and /a/../b shrinks to /b, while
// the dot ending the host stays.
TEST(WebUrl, SerialisesTheStandardForm) {
  // Outer spaces are trimmed, and tabs and line breaks vanish even inside the host. Backslashes
  // become slashes in the path but not after the question mark. The literal with the umlaut is
  // split because the "c" after \xBC would otherwise be read as part of the hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://LocalHost.:80/a/../b", "http://localhost./b"},
      {"  http://Example.COM  ", "http://example.com/"},
      {"http://exa\tmple.com/p\nq", "http://example.com/pq"},
      {"https://x.com:443/", "https://x.com/"},
      {"https://x.com:8443/a", "https://x.com:8443/a"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::FFFF:10.1.2.3]:8080/", "http://[::ffff:a01:203]:8080/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://x.com\\a\\b?c\\d", "http://x.com/a/b?c\\d"},
      {"http://x.com/a b", "http://x.com/a%20b"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://x.com?q", "http://x.com/?q"},
      {"http://x.com/#frag", "http://x.com/#frag"},
  };
  for (const auto& [in, out] : cases) {
    const auto url = Url::parse(in);
    ASSERT_TRUE(url) << in << ": " << url.error();
    EXPECT_EQ(url->href(), out) << in;
  }
}

TEST(WebUrl, Parts) {
  const auto url = Url::parse("HTTPS://[::1]:8443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  // The brackets belong to the host of an IPv6 address.
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  // Without a written port the scheme decides: 80 for http, 443 for https.
  EXPECT_EQ(Url::parse("http://a.b/")->port_or_default(), 80);
  EXPECT_EQ(Url::parse("https://a.b/")->port_or_default(), 443);
  // Parsing accepts schemes other than the web's; which ones may be fetched is left to the client.
  EXPECT_EQ(Url::parse("ftp://a.b/")->scheme(), "ftp");
}

// The origin is scheme, host and any port that is not the scheme's default: 443 disappears from an
// https origin while 8443 stays. Credentials, path, query and fragment are left out of it.
TEST(WebUrl, PathOriginAndTheOptionalParts) {
  struct Case {
    std::string text, path, origin;
    bool credentials, query, fragment;
  };
  for (const Case& c : std::vector<Case>{
           {"https://A.Example:443/", "/", "https://a.example", false, false, false},
           {"https://a.example:8443/webhooks/v1/x", "/webhooks/v1/x", "https://a.example:8443",
            false, false, false},
           {"http://127.0.0.1:80", "/", "http://127.0.0.1", false, false, false},
           {"http://[::1]:4455/p", "/p", "http://[::1]:4455", false, false, false},
           {"https://u@a.example/", "/", "https://a.example", true, false, false},
           {"https://u:p@a.example/", "/", "https://a.example", true, false, false},
           {"https://a.example/?q=1", "/", "https://a.example", false, true, false},
           {"https://a.example/#f", "/", "https://a.example", false, false, true},
       }) {
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    // A missing path reads as "/", and neither query nor fragment is part of it.
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
    EXPECT_EQ(url->has_credentials(), c.credentials) << c.text;
    EXPECT_EQ(url->has_query(), c.query) << c.text;
    EXPECT_EQ(url->has_fragment(), c.fragment) << c.text;
  }
}

TEST(WebUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  // In order: no scheme, no host, a space in the host, a port above 65535, an IPv6 zone, an IPv6
  // address with too few groups, and empty text.
  for (const char* bad : {"docs/page", "http://", "http://a b/", "http://x.com:99999/",
                          "http://[fe80::1%25eth0]/", "http://[1:2]/", ""}) {
    const auto url = Url::parse(bad);
    EXPECT_FALSE(url) << bad;
    // EXPECT_FALSE carries on after a failure, so the error is read only when there is one.
    if (!url) {
      EXPECT_FALSE(url.error().empty()) << bad;
    }
  }
}

TEST(WebUrl, ResolvesReferencesAgainstABase) {
  // The closing slash makes /docs/ the folder that references start from: "page" lands inside it
  // and "../x" climbs out to /x.
  const auto base = Url::parse("https://203.0.113.7/docs/");
  ASSERT_TRUE(base);
  // A bare query keeps the base's path, and two leading slashes keep just its scheme. Backslashes
  // count as slashes here too.
  const std::pair<const char*, const char*> cases[] = {
      {"/about", "https://203.0.113.7/about"},
      {"../x", "https://203.0.113.7/x"},
      {"?q=1", "https://203.0.113.7/docs/?q=1"},
      {"//Other.COM/p", "https://other.com/p"},
      {"page#top", "https://203.0.113.7/docs/page#top"},
      {"  /sp ace  ", "https://203.0.113.7/sp%20ace"},
      {"\\\\other.com\\p", "https://other.com/p"},
  };
  for (const auto& [ref, out] : cases) {
    const auto url = Url::join(*base, ref);
    ASSERT_TRUE(url) << ref << ": " << url.error();
    EXPECT_EQ(url->href(), out) << ref;
  }
}

// A prefix has to start with a letter and end at a colon; digits, plus, minus and dot may follow
// the letter. The result is lowercased.
TEST(WebUrl, SchemePrefix) {
  EXPECT_EQ(scheme_prefix("MailTo:x"), "mailto");
  EXPECT_EQ(scheme_prefix("a+b-c.d:x"), "a+b-c.d");
  EXPECT_EQ(scheme_prefix("docs/page"), std::nullopt);
  EXPECT_EQ(scheme_prefix("1http:x"), std::nullopt);
  EXPECT_EQ(scheme_prefix("nocolon"), std::nullopt);
}

TEST(WebUrl, FormEncoding) {
  EXPECT_EQ(form_urlencode({{"q", "a b&c=d"}, {"source", "web"}}), "q=a+b%26c%3Dd&source=web");
  // Form rules differ from those for paths: a space becomes a plus, the tilde is escaped, and the
  // two UTF-8 bytes of the accented letter are escaped one by one.
  EXPECT_EQ(form_urlencode({{"q", "caf\xC3\xA9 *-._~"}}), "q=caf%C3%A9+*-._%7E");
  EXPECT_EQ(form_urlencode({}), "");
  // Decoding does not fail: a percent sign without two hex digits after it, as in "%zz" or a final
  // "%4", stays as it stands.
  EXPECT_EQ(form_decode("4/a+b%2Fc%zz%4"), "4/a b/c%zz%4");
  EXPECT_EQ(form_decode("caf%C3%A9"), "caf\xC3\xA9");
  // Skips the two characters "q=" so that the value alone goes back through the decoder.
  EXPECT_EQ(form_decode(form_urlencode({{"q", "a b&c=d/é"}}).substr(2)), "a b&c=d/é");
}

}  // namespace
}  // namespace vok_net
