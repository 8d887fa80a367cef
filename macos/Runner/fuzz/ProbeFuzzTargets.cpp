/*
 * Fuzz bodies that feed arbitrary bytes to the connection-check parsers and abort() on any broken
 * promise, which libFuzzer records as a crash. The DNS body checks that the reply kind agrees with
 * its address list and that every address text parses as IPv4 or IPv6. The HTTP body splits its
 * input into flags, a limit, an expected text and the reply, then cross-checks the header end,
 * head parsing, dechunking, the result map and the read decisions against one another.
 */
#include "ProbeFuzzTargets.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ConnectionCheckRules.h"

namespace movaro::runner::fuzz {

namespace Rules = ConnectionCheckRules;

namespace {

void require(bool promise) {
  if (!promise) std::abort();
}

}  // namespace

int dnsReplyOne(const std::uint8_t* data, std::size_t size) {
  const QByteArray datagram(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  // The id is taken from the datagram itself so that most inputs get past the first check.
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  // The id and its flipped low bit exercise both the matching-id path and the mismatch path on
  // each input.
  for (const std::uint16_t tried : {id, static_cast<std::uint16_t>(id ^ 1)}) {
    const auto reply = Rules::parseDNSReply(datagram, tried);
    // A reply of the addresses kind must carry addresses, and any other kind none.
    require(reply.kind == Rules::DNSReply::Kind::addresses ? !reply.addresses.isEmpty()
                                                           : reply.addresses.isEmpty());
    for (const auto& address : reply.addresses) {
      unsigned char bytes[16];
      const QByteArray text = address.toLatin1();
      require(inet_pton(AF_INET, text.constData(), bytes) == 1 ||
              inet_pton(AF_INET6, text.constData(), bytes) == 1);
    }
  }
  // Any 16 bytes must render as an IPv6 text.
  if (size >= 16) require(Rules::ipv6String(datagram.left(16)).has_value());
  return 0;
}

int httpReplyOne(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  const bool closed = data[0] & 1;
  std::uint64_t raw = 0;
  // The bytes are assembled little-endian into an unsigned value, then memcpy gives any signed
  // limit, negative ones included, without overflow.
  for (int i = 0; i < 8; ++i) raw |= static_cast<std::uint64_t>(data[1 + i]) << (8 * i);
  std::int64_t limit;
  std::memcpy(&limit, &raw, sizeof limit);
  // Clamped to what is left: with size 15 and a length byte of 200, the expected text is 5 bytes
  // and the reply is empty.
  const std::size_t expectLength = std::min<std::size_t>(data[9], size - 10);
  const QString expect =
      QString::fromUtf8(reinterpret_cast<const char*>(data + 10), static_cast<qsizetype>(expectLength));
  const QByteArray reply(reinterpret_cast<const char*>(data + 10 + expectLength),
                         static_cast<qsizetype>(size - 10 - expectLength));

  const auto end = Rules::headerEnd(reply);
  require(!end || (*end >= 2 && *end <= reply.size()));
  const auto head = Rules::parseHead(reply);
  require(!head || (end && head->bodyStart == *end && head->status >= 100 && head->status <= 599));
  const QByteArray decoded = Rules::dechunk(reply);
  require(decoded.size() <= reply.size());
  const auto map = Rules::httpReply(reply, limit, expect);
  // The map must hold exactly one of "error" and "status".
  require(map.is_object() && (map.contains("error") != map.contains("status")));
  const bool decided = Rules::replyDecided(reply, closed, limit, expect);
  require(!decided || head.has_value());
  // Whatever the limit, fewer than 1024 bytes after a head are never enough.
  const bool enough = Rules::readEnough(reply, limit);
  // With no head, the reply is enough exactly at 16384 bytes.
  if (end && reply.size() - *end < 1024) require(!enough);
  if (!end) require(enough == (reply.size() >= 16384));
  return 0;
}

}  // namespace movaro::runner::fuzz
