// [Net] Allow and [Net] Listen: parsing, matching (IPv4, IPv6, IPv4 seen through an IPv6
// listener), the refusal lines of the status log, and the metrics' text.
#include <gtest/gtest.h>

#include <string>

#include "net/AccessRules.h"
#include "net/Metrics.h"

using namespace tallimo::net;

namespace {

// Parses the text and records a non-fatal failure naming it when parsing fails, then returns a
// default address so the remaining checks in the test still run.
TIpAddress Ip(const std::string& text) {
  const auto address = TIpAddress::Parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(TIpAddress{});
}

TEST(AccessRulesTest, DefaultAllowsLoopbackAndPrivateNetworksOnly) {
  TAccessRules rules;
  std::string error;
  // ASSERT stops the test on a parse failure and prints the parser's message, since every case
  // below would otherwise fail for the same reason.
  ASSERT_TRUE(TAccessRules::Parse(kDefaultAllow, rules, error)) << error;
  struct TCase {
    const char* address;
    bool allowed;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {"127.0.0.1", true}, {"127.255.1.2", true}, {"10.20.30.40", true}, {"172.16.0.1", true},
           {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.255.255", false},
           {"192.168.1.9", true}, {"192.169.0.1", false}, {"169.254.7.7", true}, {"8.8.8.8", false},
           {"::1", true}, {"::2", false}, {"fd12:3456::1", true}, {"fc00::1", true}, {"fe80::1", true},
           {"febf::1", true}, {"fec0::1", false}, {"2001:db8::1", false},
           {"::ffff:10.1.2.3", true}, {"::ffff:8.8.4.4", false}}) {
    // Streaming the address names the failing case among the twenty-one.
    EXPECT_EQ(rules.Allows(Ip(c.address)), c.allowed) << c.address;
  }
}

TEST(AccessRulesTest, ParsesListsAndNamesWhatIsWrong) {
  TAccessRules rules;
  std::string error;
  // Entries may be separated by comma, semicolon or space, a trailing space is tolerated, and a
  // bare address becomes a single-host rule.
  ASSERT_TRUE(TAccessRules::Parse("192.168.10.7, 10.1.0.0/16;2001:db8::/32 ", rules, error)) << error;
  EXPECT_EQ(rules.Text(), "192.168.10.7/32, 10.1.0.0/16, 2001:db8::/32");
  EXPECT_TRUE(rules.Allows(Ip("192.168.10.7")));
  EXPECT_FALSE(rules.Allows(Ip("192.168.10.8")));
  EXPECT_TRUE(rules.Allows(Ip("10.1.255.1")));
  EXPECT_TRUE(rules.Allows(Ip("2001:db8:ffff::1")));
  EXPECT_FALSE(rules.Allows(Ip("2001:db9::1")));
  ASSERT_TRUE(TAccessRules::Parse("10.1.2.3/8", rules, error));  // host bits cleared
  EXPECT_EQ(rules.Text(), "10.0.0.0/8");
  // A /0 prefix matches every address of its family, so both families need their own rule.
  ASSERT_TRUE(TAccessRules::Parse("0.0.0.0/0, ::/0", rules, error));
  EXPECT_TRUE(rules.Allows(Ip("8.8.8.8")));
  EXPECT_TRUE(rules.Allows(Ip("2001:db8::1")));

  // Each bad entry is a different failure: a prefix too long for its family, a host name, an empty
  // prefix, trailing characters, and an address with three parts.
  for (const char* bad : {"10.0.0.0/33", "::/129", "localhost", "10.0.0.0/", "10.0.0.0/8x", "1.2.3"}) {
    TAccessRules kept;
    ASSERT_TRUE(TAccessRules::Parse("127.0.0.1", kept, error));
    EXPECT_FALSE(TAccessRules::Parse(std::string("10.0.0.0/8, ") + bad, kept, error)) << bad;
    EXPECT_NE(error.find(bad), std::string::npos) << bad << ": " << error;
    EXPECT_EQ(kept.Text(), "127.0.0.1/32") << bad;  // left as it was
  }
  // Unlike the listen list, an empty Allow text parses, and it yields rules that refuse even
  // loopback.
  ASSERT_TRUE(TAccessRules::Parse("", rules, error));  // nobody
  EXPECT_FALSE(rules.Allows(Ip("127.0.0.1")));
}

TEST(AccessRulesTest, ListenListTakesBothFamilies) {
  std::vector<TIpAddress> addresses;
  std::string error;
  // The default listen list gives exactly one IPv4 address followed by one IPv6 address.
  ASSERT_TRUE(ParseListenList(kDefaultListen, addresses, error)) << error;
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_TRUE(addresses[0].IsV4());
  EXPECT_FALSE(addresses[1].IsV4());
  // A bracketed IPv6 address is accepted and printed without its brackets.
  ASSERT_TRUE(ParseListenList("127.0.0.2 [::1]", addresses, error)) << error;
  EXPECT_EQ(addresses[0].Text(), "127.0.0.2");
  EXPECT_EQ(addresses[1].Text(), "::1");
  EXPECT_FALSE(ParseListenList("127.0.0.2, host.example", addresses, error));
  EXPECT_NE(error.find("host.example"), std::string::npos) << error;
  // A list of nothing but separators fails, because it names no address to listen on.
  EXPECT_FALSE(ParseListenList(" , ", addresses, error));
}

// Refusals at 1001 and 1059 fall within 60 of the line at 1000, so they only count; the one at
// 1060 prints again and reports those 2, and 1061 is silent because the window starts over from
// 1060.
TEST(AccessRulesTest, RefusalsAreLoggedAtMostOnceAMinute) {
  TRefusalLog log;
  EXPECT_EQ(log.Refused("8.8.8.8", 1000), "Connection from 8.8.8.8 refused: not allowed by [Net] Allow");
  EXPECT_EQ(log.Refused("8.8.4.4", 1001), "");
  EXPECT_EQ(log.Refused("8.8.4.4", 1059), "");
  EXPECT_EQ(log.Refused("1.1.1.1", 1060),
            "Connection from 1.1.1.1 refused: not allowed by [Net] Allow (and 2 more refused since "
            "the last such line)");
  EXPECT_EQ(log.Refused("1.1.1.1", 1061), "");
}

// Durations are in microseconds: 500+3000+20,000,000 sums to 20.0035 s. Buckets are cumulative, so
// 500 µs counts from 0.001, 3000 µs first counts at 0.005, and 20 s only at +Inf. The empty family
// is reported as "other", and open connections are 2 accepted minus 1 closed.
TEST(MetricsTest, RendersThePrometheusTextFormat) {
  TMetrics m;
  m.Request("NOW", TOutcome::kOk, 500);
  m.Request("NOW", TOutcome::kOk, 3000);
  m.Request("", TOutcome::kUnknown, 20'000'000);
  m.Refused(TRefusal::kNotAllowed);
  m.Accepted();
  m.Accepted();
  m.Closed();
  const std::string text = m.Render();
  for (const char* sample :
       {"# TYPE tallimo_requests_total counter\n", "tallimo_requests_total{family=\"NOW\",outcome=\"ok\"} 2\n",
        "tallimo_requests_total{family=\"other\",outcome=\"unknown\"} 1\n",
        "tallimo_request_duration_seconds_bucket{le=\"0.001\"} 1\n",
        "tallimo_request_duration_seconds_bucket{le=\"0.0025\"} 1\n",
        "tallimo_request_duration_seconds_bucket{le=\"0.005\"} 2\n",
        "tallimo_request_duration_seconds_bucket{le=\"10\"} 2\n",
        "tallimo_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
        "tallimo_request_duration_seconds_sum 20.0035\n", "tallimo_request_duration_seconds_count 3\n",
        "tallimo_connections_open 1\n", "tallimo_connections_accepted_total 2\n",
        "tallimo_connections_refused_total{reason=\"not_allowed\"} 1\n",
        "tallimo_connections_refused_total{reason=\"server_full\"} 0\n"}) {
    // Each sample is only searched for as a substring, so the order of the lines and any other
    // lines are not checked.
    EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
  }
}

}  // namespace
