/*
 * Parses a client address and prints it back in canonical form, so different spellings share one
 * key.
 */
#include "peer.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

std::string addressGroup(const std::string& address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (ip.is_v4()) return ip.to_string();
  auto v6 = ip.to_v6();
  // Must precede the masking, which would put all mapped IPv4 clients in one group, ::/64.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}
