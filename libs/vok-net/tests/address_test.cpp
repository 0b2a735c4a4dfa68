// The public-only address rules: refused ranges, local names, the refusal text.
#include <gtest/gtest.h>

#include "vok_net/address.hpp"
#include "vok_net/url.hpp"

namespace vok_net {
namespace {

// Runs each address through IpAddress::parse and private_ip. The rows sit on both sides of a
// range's edge, so a prefix that is one bit too wide or too narrow shows up as a failure.
TEST(WebAddress, PrivateRangesFromATable) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"223.255.255.255", false},
      {"192.0.0.1", false},
      {"192.0.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.17.255.255", false},
      {"198.20.0.1", false},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"feff::1", false},
      {"ff02::1", false},
      {"fbff::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:203.0.113.5", false},
      // IPv4-compatible addresses are public; the translated forms are judged by the IPv4
      // address they carry.
      {"::127.0.0.1", false},
      {"::10.1.2.3", false},
      {"::192.168.0.1", false},
      {"::203.0.113.5", false},
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:10.1.2.3", true},
      {"::ffff:0:203.0.113.5", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::203.0.113.5", false},
      {"64:ff9b:1::10.0.0.1", false},
      {"2002:c0a8:101::1", true},
      {"2002:7f00:1::", true},
      {"2002:cb00:7105::1", false},
  };
  for (const Case& c : cases) {
    const auto ip = IpAddress::parse(c.address);
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(private_ip(*ip), c.refused) << c.address;
  }
}

// The parser takes bare addresses only: brackets are URL syntax and names are not resolved.
// "1.2.3" fails because all four parts are required, unlike in a URL, where libcurl accepts
// shorter forms.
TEST(WebAddress, ParsesOnlyAddressTexts) {
  EXPECT_FALSE(IpAddress::parse("example.com"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse(""));
  EXPECT_FALSE(IpAddress::parse("1.2.3"));
  EXPECT_EQ(IpAddress::parse("1.2.3.4"), IpAddress::v4(1, 2, 3, 4));
}

TEST(WebAddress, Ipv6TextIsTheCompressedStandardForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:0:2:0:0:3", "1::2:0:0:3"},
      {"2001:DB8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"::ffff:10.1.2.3", "::ffff:a01:203"},
      {"fe80::", "fe80::"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IpAddress::parse(in)->text(), out) << in;
}

// Goes through Url::parse first, so the rule is tested on the normalised host, and the whole
// refusal text is compared. An empty optional means the host is not refused.
TEST(WebAddress, LocalHostOfUrls) {
  struct Case {
    const char* url;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"http://[::1]:8080/", "refused: [::1] is this machine or a private network"},
      {"http://LOCALHOST./", "refused: localhost. is this machine or a private network"},
      {"http://api.localhost/", "refused: api.localhost is this machine or a private network"},
      {"http://localhost:3000/", "refused: localhost is this machine or a private network"},
      {"http://localhost.test/", std::nullopt},
      {"http://notlocalhost/", std::nullopt},
      {"http://100.64.0.1/", "refused: 100.64.0.1 is this machine or a private network"},
      {"http://100.127.255.255/", "refused: 100.127.255.255 is this machine or a private network"},
      {"http://100.128.0.1/", std::nullopt},
      {"http://100.63.255.255/", std::nullopt},
      {"http://0.1.2.3/", "refused: 0.1.2.3 is this machine or a private network"},
      {"http://255.255.255.255/", "refused: 255.255.255.255 is this machine or a private network"},
      {"http://224.0.0.1/", std::nullopt},
      {"http://[::ffff:10.1.2.3]/",
       "refused: [::ffff:a01:203] is this machine or a private network"},
      {"http://[::ffff:203.0.113.5]/", std::nullopt},
      {"http://[fec0::1]/", std::nullopt},
      {"http://[::ffff:198.18.0.1]/", std::nullopt},
      {"http://[::ffff:172.16.0.1]/",
       "refused: [::ffff:ac10:1] is this machine or a private network"},
      {"http://[64:ff9b::a00:1]/",
       "refused: [64:ff9b::a00:1] is this machine or a private network"},
      {"http://[2002:c0a8:101::]/",
       "refused: [2002:c0a8:101::] is this machine or a private network"},
      // 127.0.0.1 written as one decimal number is normalised first.
      {"http://2130706433/", "refused: 127.0.0.1 is this machine or a private network"},
      {"http://0x7f.1/", "refused: 127.0.0.1 is this machine or a private network"},
      {"http://203.0.113.5/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.url);
    // The error is only read when parsing failed, which is the one case where it exists.
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(local_host(*url), c.refused) << c.url;
  }
}

// Calls local_name directly, without a URL to lower the case first, so the function has to ignore
// case itself. Trailing dots do not count, however many there are, and a name made of dots alone
// is not local. The last label must be exactly localhost: "a.b.LOCALHOST" matches, "xlocalhost"
// and "localhost.test" do not.
TEST(WebAddress, LocalNames) {
  EXPECT_TRUE(local_name("LocalHost."));
  EXPECT_TRUE(local_name("localhost..."));
  EXPECT_TRUE(local_name("a.b.LOCALHOST"));
  EXPECT_FALSE(local_name("..."));
  EXPECT_FALSE(local_name("xlocalhost"));
  EXPECT_FALSE(local_name("localhost.test"));
}

}  // namespace
}  // namespace vok_net
