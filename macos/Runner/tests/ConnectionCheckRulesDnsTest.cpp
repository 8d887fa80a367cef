/*
 * Pins the connection check's pure rules. These cover building a DNS query, judging a reply
 * datagram against the expected id, writing IPv6 text, classifying addresses and interface names,
 * turning socket errors into failure words, and folding step results into one verdict. Replies are
 * built with the DnsMessage helper, so each case changes one field or cuts the bytes at a chosen
 * point.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "ConnectionCheckRules.h"
#include "DnsMessages.h"

namespace Rules = movaro::runner::ConnectionCheckRules;
using Kind = Rules::DNSReply::Kind;
using movaro::runner::testing::DnsMessage;

TEST(DNSQuery, EncodesOneQuestion) {
  // The 28 bytes are the 12-byte header, then 1+5+1+4+1 = 12 bytes for the two labels and the
  // root, then 4 bytes for type and class; the trailing dot is accepted.
  const auto query = Rules::buildDNSQuery(0x1234, "Alpha.Beta.", 28);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->size(), 28);
  EXPECT_EQ(query->toHex(), QByteArray("12340100000100000000000005616c706861046265746100001c0001"));
  // 63+1+63+1+63+1+61 = 253 characters, the most a name may have. One more d makes 254 and is
  // refused. Also refused are an empty label, a leading dot, a 64-character label, non-ASCII text,
  // a lone dot and an empty host.
  const QString longest =
      QString(63, u'a') + '.' + QString(63, u'b') + '.' + QString(63, u'c') + '.' + QString(61, u'd');
  EXPECT_TRUE(Rules::buildDNSQuery(1, longest, 1));
  for (const QString& host : {longest + "d", QString("a..b"), QString(".a"), QString(64, u'a'),
                              QString("bücher.test"), QString("."), QString()})
    EXPECT_FALSE(Rules::buildDNSQuery(1, host, 1)) << host.toStdString();
}

TEST(DNSReply, Verdicts) {
  const auto question = DnsMessage::reply(7).question("a.test", 1);
  struct Case {
    const char* name;
    QByteArray datagram;
    Rules::DNSReply expected;
  };
  // A different id, a query instead of a response, a cut question or record, or bad name bytes
  // make the reply malformed. NXDOMAIN has its own kind, and other nonzero rcodes carry their
  // number. Address records of the wrong length are skipped, and a large answer count with nothing
  // behind it is malformed.
  const Case cases[] = {
      {"too short", QByteArray(11, '\0'), {Kind::malformed, {}, 0}},
      {"another id",
       DnsMessage::reply(8).question("a.test", 1).a("192.0.2.1").bytes(),
       {Kind::malformed, {}, 0}},
      {"not a response",
       DnsMessage::reply(7).query().question("a.test", 1).bytes(),
       {Kind::malformed, {}, 0}},
      {"nxdomain", DnsMessage::reply(7).rcode(3).question("a.test", 1).bytes(), {Kind::nxdomain, {}, 0}},
      {"server failure", DnsMessage::reply(7).rcode(2).question("a.test", 1).bytes(), {Kind::rcode, {}, 2}},
      {"server failure, question cut",
       DnsMessage::reply(7).rcode(2).question("a.test", 1).bytes().chopped(6),
       {Kind::malformed, {}, 0}},
      {"cname only", DnsMessage::reply(7).question("a.test", 1).cname().bytes(), {Kind::noAnswer, {}, 0}},
      {"cname then a",
       DnsMessage::reply(7).question("a.test", 1).cname().a("192.0.2.4").bytes(),
       {Kind::addresses, {"192.0.2.4"}, 0}},
      {"both families in answer order",
       DnsMessage::reply(7).question("a.test", 1).aaaa("2001:db8::1").a("192.0.2.1").bytes(),
       {Kind::addresses, {"2001:db8::1", "192.0.2.1"}, 0}},
      {"wrong lengths are skipped",
       DnsMessage::reply(7)
           .question("a.test", 1)
           .record(1, QByteArray(16, '\1'))
           .record(28, QByteArray(4, '\1'))
           .bytes(),
       {Kind::noAnswer, {}, 0}},
      {"rdata one byte past the end",
       DnsMessage::reply(7)
           .question("a.test", 1)
           .a("192.0.2.1")
           .record(1, QByteArray(4, '\1'))
           .bytes()
           .chopped(1),
       {Kind::malformed, {}, 0}},
      {"pointer owner names",
       DnsMessage::reply(7).question("a.test", 1).pointerOwner().a("192.0.2.9").bytes(),
       {Kind::addresses, {"192.0.2.9"}, 0}},
      {"pointer byte at the very end",
       DnsMessage::reply(7).questions(1).raw("\xC0").bytes(),
       {Kind::malformed, {}, 0}},
      {"label byte 64..191", DnsMessage::reply(7).questions(1).raw("\x40").bytes(), {Kind::malformed, {}, 0}},
      {"ANCOUNT 65535 in a short datagram",
       DnsMessage::reply(7).question("a.test", 1).answers(65535).bytes(),
       {Kind::malformed, {}, 0}},
  };
  // Every case is judged against id 7.
  for (const auto& c : cases) EXPECT_EQ(Rules::parseDNSReply(c.datagram, 7), c.expected) << c.name;
}

TEST(DNSReply, NamesAreBoundedAndNeverFollowed) {
  QByteArray labels;
  // 127 one-letter labels take 254 bytes, and with the ending zero the name is 255 bytes and
  // parses. One more label makes 257 bytes, and the reply is malformed.
  for (int i = 0; i < 127; ++i) labels.append("\x01x", 2);
  EXPECT_EQ(
      Rules::parseDNSReply(DnsMessage::reply(1).questions(1).raw(labels + QByteArray(5, '\0')).bytes(), 1)
          .kind,
      Kind::noAnswer);
  EXPECT_EQ(Rules::parseDNSReply(
                DnsMessage::reply(1).questions(1).raw(labels + "\x01x" + QByteArray(5, '\0')).bytes(), 1)
                .kind,
            Kind::malformed);
  // A pointer to itself at offset 12 ends the name; nothing loops.
  EXPECT_EQ(Rules::parseDNSReply(
                DnsMessage::reply(1).questions(1).raw(QByteArray("\xC0\x0C\0\1\0\1", 6)).bytes(), 1)
                .kind,
            Kind::noAnswer);
}

TEST(DNSReply, Ipv6Text) {
  // Fewer than 16 bytes give no text; an IPv4-mapped address ends in dotted form.
  EXPECT_FALSE(Rules::ipv6String(QByteArray(15, '\0')));
  EXPECT_EQ(Rules::ipv6String(QByteArray(15, '\0') + '\1'), QStringLiteral("::1"));
  EXPECT_EQ(Rules::ipv6String(QByteArray::fromHex("00000000000000000000ffffc0000201")),
            QStringLiteral("::ffff:192.0.2.1"));
}

TEST(AddressRules, FakeAndLoopback) {
  // The cases accept four-part text under 198.18. or 198.19., and reject a three-part form, the
  // next range up, private IPv4 and IPv6.
  for (const char* a : {"198.18.0.1", "198.19.255.255", "198.18.x.y"}) EXPECT_TRUE(Rules::isFakeIP(a)) << a;
  for (const char* a : {"198.20.0.1", "198.18.1", "10.0.0.1", "2001:db8::1"})
    EXPECT_FALSE(Rules::isFakeIP(a)) << a;
  // Loopback covers localhost and its subdomains in any case, with spaces and a trailing dot
  // trimmed. It also covers bracketed or long-form ::1, four-part addresses under 127., and the
  // IPv4-mapped loopback. Short, out-of-range and zero-padded forms are refused.
  for (const char* h : {" LOCALHOST. ", "api.localhost", "[::1]", "0:0:0:0:0:0:0:1", "127.0.0.1",
                        "127.255.1.2", "::ffff:127.0.0.1"})
    EXPECT_TRUE(Rules::isLoopbackHost(h)) << h;
  for (const char* h : {"127.1", "127.0.0.256", "0127.0.0.1", "128.0.0.1", "localhost.example", "::2"})
    EXPECT_FALSE(Rules::isLoopbackHost(h)) << h;
}

TEST(AddressRules, UsablePhysicalDNS) {
  // A bracketed link-local address with a zone is usable; loopback and empty text are not.
  EXPECT_TRUE(Rules::isUsablePhysicalDNS("[FE80::1%en0]", {}));
  EXPECT_FALSE(Rules::isUsablePhysicalDNS("127.0.0.1", {}));
  EXPECT_FALSE(Rules::isUsablePhysicalDNS("", {}));
  // An address in the list is refused. A 198.18 address is refused when the list also holds one
  // from that range, and accepted otherwise.
  EXPECT_FALSE(Rules::isUsablePhysicalDNS("172.19.0.1", {"172.19.0.1"}));
  EXPECT_TRUE(Rules::isUsablePhysicalDNS("198.18.0.2", {"172.19.0.1"}));
  EXPECT_FALSE(Rules::isUsablePhysicalDNS("198.18.0.2", {"198.18.0.1"}));
}

TEST(AddressRules, TunnelNamesWordsAndAggregates) {
  // Names match in any case; bridge and AWDL interfaces are not tunnels.
  for (const char* n : {"UTUN4", "ppp0", "wg0", "tap1", "gif0", "tunnel", "ipsec0", "stf0"})
    EXPECT_TRUE(Rules::isTunnelInterfaceName(n)) << n;
  for (const char* n : {"en5", "bridge0", "awdl0"}) EXPECT_FALSE(Rules::isTunnelInterfaceName(n)) << n;

  // A missing errno and an unlisted error such as ECONNRESET both map to other.
  EXPECT_EQ(Rules::failureWord(std::nullopt), "other");
  EXPECT_EQ(Rules::failureWord(ECONNRESET), "other");
  for (int e : {EPERM, EACCES}) EXPECT_EQ(Rules::failureWord(e), "denied");
  for (int e : {EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH})
    EXPECT_EQ(Rules::failureWord(e), "offline");
  EXPECT_EQ(Rules::failureWord(ETIMEDOUT), "timedOut");
  EXPECT_EQ(Rules::failureWord(ECONNREFUSED), "refused");

  // Any ok makes the whole ok, and when every step failed the same way that word is kept. Mixed
  // failures, or no steps at all, give failed.
  EXPECT_EQ(Rules::aggregateSteps({"timedOut", "ok"}), "ok");
  EXPECT_EQ(Rules::aggregateSteps({"denied", "denied"}), "denied");
  EXPECT_EQ(Rules::aggregateSteps({"timedOut", "timedOut"}), "timedOut");
  EXPECT_EQ(Rules::aggregateSteps({"denied", "timedOut"}), "failed");
  EXPECT_EQ(Rules::aggregateSteps({}), "failed");
}
