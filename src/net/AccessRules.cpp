// Who may connect and where the server listens; see AccessRules.h.
#include "net/AccessRules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tallimo::net {

namespace {

// The twelve bytes that begin every IPv4-mapped IPv6 address (::ffff:0:0/96); an IPv4 address is
// stored after them in bytes 12 to 15, so one 16-byte form holds both families.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Splits at commas, semicolons, blanks and tabs; runs of separators, and leading or trailing ones,
// give no empty items, so "a,, b" yields two items and an all-blank list yields none.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : list) {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// True when the first bits bits of a and b agree: whole bytes by memcmp, then the top rest bits of
// the next byte. For an IPv4 /12 (bits 108) that is 13 whole bytes, then mask 0xf0 on byte 13; at
// 128 it returns before reading past the array.
bool SameBits(const TIpAddress& a, const TIpAddress& b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[static_cast<size_t>(whole)] & mask) == (b.bytes[static_cast<size_t>(whole)] & mask);
}

TIpAddress Masked(TIpAddress address, int bits) {
  for (int i = 0; i < 16; ++i) {
    const int keep = std::min(8, std::max(0, bits - i * 8));
    const auto mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    address.bytes[static_cast<size_t>(i)] &= mask;
  }
  return address;
}

}  // namespace

bool TIpAddress::IsV4() const {
  return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::string TIpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

std::optional<TIpAddress> TIpAddress::Parse(const std::string& text) {
  TIpAddress address;
  in_addr v4 {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(address.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6 {};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

std::optional<TIpAddress> TIpAddress::FromSockaddr(const sockaddr* addr) {
  TIpAddress address;
  // Only the address is copied; the port is dropped.
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(address.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(address.bytes.data() + 12, &v4->sin_addr, 4);
    return address;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

bool TAccessRules::Parse(const std::string& list, TAccessRules& rules, std::string& error) {
  std::vector<TNetwork> networks;
  for (const std::string& item : SplitList(list)) {
    const size_t slash = item.find('/');
    const std::optional<TIpAddress> base = TIpAddress::Parse(item.substr(0, slash));
    if (!base) {
      error = "\"" + item + "\" is not an address or network";
      return false;
    }
    const int width = base->IsV4() ? 32 : 128;
    int bits = width;
    if (slash != std::string::npos) {
      const std::string length = item.substr(slash + 1);
      if (length.empty() || length.size() > 3 ||
          length.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(length) > width) {
        error = "\"" + item + "\" has no prefix length from 0 to " + std::to_string(width);
        return false;
      }
      bits = std::stoi(length);
    }
    // IPv4 lengths move onto the 128-bit form: /8 becomes 104, since every mapped address shares
    // the same first 96 bits.
    if (base->IsV4()) bits += 96;
    networks.push_back({Masked(*base, bits), bits});
  }
  rules.networks_ = std::move(networks);
  return true;
}

// Any matching network admits the address, so the order of the rules does not change the result.
bool TAccessRules::Allows(const TIpAddress& address) const {
  for (const TNetwork& network : networks_) {
    if (SameBits(address, network.base, network.bits)) return true;
  }
  return false;
}

std::string TAccessRules::Text() const {
  std::string text;
  for (const TNetwork& network : networks_) {
    if (!text.empty()) text += ", ";
    // Undoes the +96 of Parse so IPv4 networks print with their own length.
    text += network.base.Text() + "/" +
            std::to_string(network.base.IsV4() ? network.bits - 96 : network.bits);
  }
  return text;
}

bool ParseListenList(const std::string& list, std::vector<TIpAddress>& addresses,
                     std::string& error) {
  std::vector<TIpAddress> parsed;
  for (const std::string& item : SplitList(list)) {
    std::string text = item;
    // Strips one pair of brackets as in [::1]; "[]" is only two characters, is left as is and so
    // fails to parse.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::optional<TIpAddress> address = TIpAddress::Parse(text);
    if (!address) {
      error = "\"" + item + "\" is not an address";
      return false;
    }
    parsed.push_back(*address);
  }
  if (parsed.empty()) {
    error = "no address given";
    return false;
  }
  addresses = std::move(parsed);
  return true;
}

std::string TRefusalLog::Refused(const std::string& address, std::time_t now) {
  // Within kRefusalLogSeconds of the last line a refusal is only counted. Refusals at 0, 10 and 20
  // give a line at 0 and nothing at 10 or 20; one at 65 gives a line ending "(and 2 more ...)".
  if (logged_ && now - lastLog_ < kRefusalLogSeconds) {
    ++unlogged_;
    return std::string();
  }
  std::string line = "Connection from " + address + " refused: not allowed by [Net] Allow";
  if (unlogged_ > 0) {
    line += " (and " + std::to_string(unlogged_) + " more refused since the last such line)";
  }
  logged_ = true;
  lastLog_ = now;
  unlogged_ = 0;
  return line;
}

}  // namespace tallimo::net
