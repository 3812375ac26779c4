// Clients by network: what the connection caps count (an IPv4 address, an
// IPv6 prefix, so that one host's many IPv6 addresses count as one), the
// proxies whose forwarded client addresses the node believes, and reading
// that address off a request.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "common/status.hpp"

namespace vondrel {

// An address and a prefix length: 203.0.113.7/32, 10.0.0.0/8, 2001:db8::/32.
struct Network {
  boost::asio::ip::address address;
  unsigned prefix = 0;

  bool contains(const boost::asio::ip::address& other) const;
};

// "ADDRESS" (the address alone) or "ADDRESS/PREFIX".
Result<Network> parse_network(std::string_view text);

// What the caps count `address` as: an IPv4 address as itself, an IPv6
// address as its first `ipv6_prefix` bits (the rest zero). An IPv4 address
// written as IPv6 (::ffff:a.b.c.d) counts as the IPv4 address.
boost::asio::ip::address network_key(const boost::asio::ip::address& address, unsigned ipv6_prefix);

// Whether `address` is one of `proxies`.
bool is_in_any(const std::vector<Network>& proxies, const boost::asio::ip::address& address);

// The client address a trusted proxy forwarded: the last entry of the last
// X-Forwarded-For header value (the one that proxy wrote), or nothing when
// there is none or it is no IP address.
std::optional<boost::asio::ip::address> forwarded_client(std::string_view forwarded_for);

}  // namespace vondrel
