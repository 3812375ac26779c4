// Clients by network: what the connection caps count as one client, which
// proxies are trusted, and the client a proxy forwarded.
#include "limits/client_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "limits/connection_admission.hpp"

namespace vondrel {
namespace {

namespace ip = boost::asio::ip;

ip::address at(const std::string& text) { return ip::make_address(text); }

TEST(ClientNetwork, AnIpv6PrefixCountsAsOneClientAndIpv4AddressesApart) {
  const struct {
    const char* a;
    const char* b;
    unsigned prefix;
    bool same;
  } cases[] = {
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2:bbbb::9", 64, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 48, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::2", 128, false},
      {"203.0.113.7", "203.0.113.8", 64, false},
      {"203.0.113.7", "::ffff:203.0.113.7", 64, true},  // IPv4 written as IPv6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_key(at(c.a), c.prefix) == network_key(at(c.b), c.prefix), c.same)
        << c.a << " " << c.b << " /" << c.prefix;
  }
}

TEST(ClientNetwork, TrustedProxiesAreAddressesOrNetworks) {
  const auto one = parse_network("127.0.0.1");
  const auto lan = parse_network("10.0.0.0/8");
  const auto v6 = parse_network("fd00::/16");
  ASSERT_TRUE(one.ok() && lan.ok() && v6.ok());
  const std::vector<Network> proxies{one.value(), lan.value(), v6.value()};
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {{"127.0.0.1", true},      {"127.0.0.2", false}, {"10.200.3.4", true},
               {"11.0.0.1", false},      {"fd00:1::5", true},  {"fe80::1", false},
               {"::ffff:10.1.1.1", true}};
  for (const auto& c : cases) EXPECT_EQ(is_in_any(proxies, at(c.address)), c.trusted) << c.address;
  for (const char* bad :
       {"", "proxy.example", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "1.2.3.4/x"})
    EXPECT_FALSE(parse_network(bad).ok()) << bad;
}

TEST(ClientNetwork, TheForwardedClientIsTheLastAddressTheProxyWrote) {
  const struct {
    const char* header;
    const char* client;  // empty: none
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"198.51.100.1, 203.0.113.7", "203.0.113.7"},  // what a client wrote comes first
      {" 203.0.113.7 ", "203.0.113.7"},
      {"203.0.113.7:4711", "203.0.113.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]:4711", "2001:db8::1"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"unknown", ""},
      {"", ""},
      {"203.0.113.7, ", ""},
  };
  for (const auto& c : cases) {
    const auto client = forwarded_client(c.header);
    EXPECT_EQ(client ? client->to_string() : std::string(), c.client) << c.header;
  }
}

TEST(ConnectionAdmission, CountsPerNetworkAndATrustedProxysConnectionsInTheTotalOnly) {
  ConnectionAdmission admission(5, 2, 64);
  std::vector<ConnectionAdmission::Ticket> held;
  const auto admit = [&](const char* address, bool per_address = true) {
    auto admitted = admission.admit(at(address), per_address);
    if (auto* ticket = std::get_if<ConnectionAdmission::Ticket>(&admitted)) {
      held.push_back(std::move(*ticket));
      return std::string("admitted");
    }
    return std::string(std::get<ConnectionAdmission::Refusal>(admitted) ==
                               ConnectionAdmission::Refusal::per_address
                           ? "per address"
                           : "total");
  };
  EXPECT_EQ(admit("2001:db8:0:1::1"), "admitted");
  EXPECT_EQ(admit("2001:db8:0:1::2"), "admitted");
  EXPECT_EQ(admit("2001:db8:0:1::3"), "per address");  // the same /64
  EXPECT_EQ(admit("2001:db8:0:2::1"), "admitted");
  EXPECT_EQ(admit("127.0.0.1", false), "admitted");
  EXPECT_EQ(admit("127.0.0.1", false), "admitted");
  EXPECT_EQ(admit("127.0.0.1", false), "total");
  held.erase(held.begin());  // one of the first /64's ends
  EXPECT_EQ(admit("2001:db8:0:1::9"), "admitted");
}

}  // namespace
}  // namespace vondrel
