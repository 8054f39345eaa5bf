// Who may connect, and where the server listens: the settings [Net] Allow and [Net] Listen.
//
//   [Net] Allow   client networks in CIDR form, IPv4 and IPv6, separated by commas or blanks
//                 ("10.0.0.0/8, 192.168.1.7, fd00::/8"); an address without a prefix length is
//                 that one address. Default: the loopback and private ranges (kDefaultAllow).
//                 "0.0.0.0/0 ::/0" lets everyone in.
//   [Net] Listen  local addresses the terminal ports listen on, separated likewise; default
//                 every address ("0.0.0.0 ::"). An IPv6 address is listened on for IPv6 only.
//
// An IPv4 client that reaches an IPv6 listener as ::ffff:a.b.c.d is judged as a.b.c.d.
// A client the rules do not allow is told so in one status line and closed at accept; the
// refusals are counted (net/Metrics.h) and written to the status log at most once a minute
// (TRefusalLog).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tallimo::net {

inline constexpr const char* kDefaultAllow =
    "127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, ::1, fc00::/7, "
    "fe80::/10";
inline constexpr const char* kDefaultListen = "0.0.0.0, ::";

// An address of either family, IPv4 held as its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct TIpAddress {
  std::array<uint8_t, 16> bytes{};

  bool IsV4() const;
  // Dotted for IPv4 ("10.1.2.3"), RFC 5952 text for IPv6 ("fe80::1").
  std::string Text() const;
  // From text ("10.1.2.3", "::1"; no brackets, no zone). None when it is not an address.
  static std::optional<TIpAddress> Parse(const std::string& text);
  // From a socket address of family AF_INET or AF_INET6; none for another family.
  static std::optional<TIpAddress> FromSockaddr(const sockaddr* addr);
  bool operator==(const TIpAddress&) const = default;
};

class TAccessRules {
 public:
  struct TNetwork {
    TIpAddress base;  // host bits cleared
    int bits = 0;     // prefix length over the 128-bit form (IPv4 /n is 96 + n)
  };

  // Parses a list in the form of [Net] Allow. False with the offending entry named in error
  // (then rules is left as it was). An empty list allows no one.
  static bool Parse(const std::string& list, TAccessRules& rules, std::string& error);

  bool Allows(const TIpAddress& address) const;
  // The rules as text, one CIDR per network ("127.0.0.0/8, ::1/128").
  std::string Text() const;

 private:
  std::vector<TNetwork> networks_;
};

// Parses a list in the form of [Net] Listen into addresses. False with the offending entry named
// in error. An empty list is refused (the server would not listen at all).
bool ParseListenList(const std::string& list, std::vector<TIpAddress>& addresses,
                     std::string& error);

// The status log's account of refused clients: the first refusal is written at once, later
// ones at most once every kRefusalLogSeconds, counting those in between. Not thread-safe: the
// accept path owns it.
class TRefusalLog {
 public:
  static constexpr std::time_t kRefusalLogSeconds = 60;

  // A refused client: returns the status log line to write now, or empty when it is only
  // counted. now: seconds of any clock that does not go back.
  std::string Refused(const std::string& address, std::time_t now);

 private:
  bool logged_ = false;
  std::time_t lastLog_ = 0;
  uint64_t unlogged_ = 0;  // refused since the last line
};

}  // namespace tallimo::net
