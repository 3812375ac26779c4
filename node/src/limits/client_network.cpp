#include "limits/client_network.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "common/ascii.hpp"

namespace vondrel {
namespace {

namespace ip = boost::asio::ip;

// The first `bits` bits of `bytes`, the rest zero.
template <class Bytes>
Bytes masked(Bytes bytes, unsigned bits) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned kept = bits >= 8 * (i + 1) ? 8 : (bits > 8 * i ? bits - 8 * i : 0);
    bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xFF << (8 - kept));
  }
  return bytes;
}

ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

bool Network::contains(const ip::address& other_address) const {
  const ip::address other = plain(other_address);
  if (other.is_v4() != address.is_v4()) return false;
  if (other.is_v4())
    return masked(other.to_v4().to_bytes(), prefix) == masked(address.to_v4().to_bytes(), prefix);
  return masked(other.to_v6().to_bytes(), prefix) == masked(address.to_v6().to_bytes(), prefix);
}

Result<Network> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  boost::system::error_code error;
  const ip::address address = plain(ip::make_address(std::string(text.substr(0, slash)), error));
  if (error) return Error{"'" + std::string(text) + "' is no IP address or network"};
  const unsigned bits = address.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || status != std::errc() || end != digits.data() + digits.size() ||
        prefix > bits) {
      return Error{"'" + std::string(text) + "': the prefix length must be 0 to " +
                   std::to_string(bits)};
    }
  }
  return Network{address, prefix};
}

ip::address network_key(const ip::address& address_in, unsigned ipv6_prefix) {
  const ip::address address = plain(address_in);
  if (address.is_v4()) return address;
  return ip::address_v6(masked(address.to_v6().to_bytes(), ipv6_prefix));
}

bool is_in_any(const std::vector<Network>& proxies, const ip::address& address) {
  return std::any_of(proxies.begin(), proxies.end(),
                     [&](const Network& network) { return network.contains(address); });
}

std::optional<ip::address> forwarded_client(std::string_view forwarded_for) {
  const auto comma = forwarded_for.rfind(',');
  std::string_view last = trim_blanks(
      comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
  // "[2001:db8::1]" and "203.0.113.7:4711" are written by some proxies.
  if (last.size() > 2 && last.front() == '[') {
    const auto close = last.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    last = last.substr(1, close - 1);
  } else if (std::count(last.begin(), last.end(), ':') == 1) {
    last = last.substr(0, last.find(':'));
  }
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(last), error);
  if (error) return std::nullopt;
  return plain(address);
}

}  // namespace vondrel
