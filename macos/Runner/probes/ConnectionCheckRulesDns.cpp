/*
 * Builds DNS queries and reads their replies byte by byte, and holds the small rules a connection
 * check uses to judge addresses, DNS servers, interface names and failures. buildDNSQuery makes
 * one question with a caller-chosen id and type. parseDNSReply requires the same id, skips the
 * question section through Reader, and collects A and AAAA answers as text. isUsablePhysicalDNS
 * normalizes a server with normalizeAddress, then tests it with isLoopbackHost and isFakeIP.
 * failureWord turns errno values into short words, and aggregateSteps folds the words of several
 * steps into one.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "ConnectionCheckRules.h"

namespace movaro::runner::ConnectionCheckRules {

namespace {

// Caps the labels walked in one name; a 253-byte name holds at most 127 one-byte labels ("a.a.…"
// with n labels takes 2n-1 characters).
constexpr int kMaxLabels = 127;

// Reads a DNS reply without ever following a pointer or trusting a count: every step checks the
// bytes that remain.
class Reader {
 public:
  // Holds a reference, so the datagram must outlive the reader; byte and u16 check no bounds
  // themselves, so callers check first.
  explicit Reader(const QByteArray& data) : data_(data) {}

  qsizetype size() const { return data_.size(); }
  std::uint8_t byte(qsizetype at) const { return static_cast<std::uint8_t>(data_[at]); }
  // Big-endian, as DNS fields are on the wire: bytes 0x01 0xBB give 443.
  std::uint16_t u16(qsizetype at) const { return static_cast<std::uint16_t>(byte(at) << 8 | byte(at + 1)); }

  // The position after the name at `pos`, or none when the name runs past the end or is not one.
  std::optional<qsizetype> skipName(qsizetype pos) const {
    int labels = 0;
    while (true) {
      if (pos >= size()) return std::nullopt;
      const std::uint8_t b = byte(pos);
      if (b == 0) return pos + 1;
      // The top two bits set mark a compression pointer: two bytes that end the name here, since
      // the target is never read.
      if ((b & 0xC0) == 0xC0) {
        if (size() - pos < 2) return std::nullopt;
        return pos + 2;
      }
      // Lengths 64 to 191 carry the 0x40 or 0x80 patterns and are refused.
      if (b >= 64) return std::nullopt;
      if (++labels > kMaxLabels) return std::nullopt;
      // Written as a subtraction so it cannot overflow: at pos 10 in a 15-byte reply a label may
      // hold at most 4 bytes.
      if (b > size() - pos - 1) return std::nullopt;
      pos += 1 + b;
    }
  }

 private:
  const QByteArray& data_;
};

DNSReply malformed() {
  return {DNSReply::Kind::malformed, {}, 0};
}

}  // namespace

// Lowercases the host and drops one trailing dot, then refuses an empty name, a name over 253
// bytes or any non-ASCII character, so internationalized names must arrive already in ASCII form.
std::optional<QByteArray> buildDNSQuery(std::uint16_t id, const QString& host, std::uint16_t type) {
  QString name = host.toLower();
  if (name.endsWith(u'.')) name.chop(1);
  const QByteArray utf8 = name.toUtf8();
  if (utf8.isEmpty() || utf8.size() > 253) return std::nullopt;
  for (const QChar c : name)
    if (c.unicode() >= 128) return std::nullopt;
  QByteArray query;
  // Header 12 bytes; the name takes its text plus 2 (a length byte before the first label and the
  // closing zero, the other length bytes replacing dots); type and class take 4.
  query.reserve(12 + utf8.size() + 2 + 4);
  const auto put16 = [&](std::uint16_t v) {
    query.append(static_cast<char>(v >> 8)).append(static_cast<char>(v & 0xff));
  };
  put16(id);
  // Flags 0x0100 set only recursion desired; then one question and no answer, authority or
  // additional records.
  put16(0x0100);
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  for (const QByteArray& label : utf8.split('.')) {
    // An empty label comes from a leading or doubled dot such as "a..b"; a label over 63 bytes
    // cannot get a valid length byte.
    if (label.isEmpty() || label.size() > 63) return std::nullopt;
    query.append(static_cast<char>(label.size())).append(label);
  }
  query.append('\0');
  put16(type);
  // Class 1 is IN.
  put16(1);
  return query;
}

// A short datagram, another id or a missing response bit gives malformed. The questions are walked
// before the rcode is read, so a reply whose questions overrun is malformed, not nxdomain.
DNSReply parseDNSReply(const QByteArray& datagram, std::uint16_t id) {
  const Reader r(datagram);
  if (r.size() < 12 || r.u16(0) != id || (r.byte(2) & 0x80) == 0) return malformed();
  const int rcode = r.byte(3) & 0x0F;
  const int questions = r.u16(4);
  const int answers = r.u16(6);
  qsizetype pos = 12;
  for (int i = 0; i < questions; ++i) {
    const auto after = r.skipName(pos);
    if (!after || r.size() - *after < 4) return malformed();
    pos = *after + 4;
  }
  // rcode 3 is NXDOMAIN; any other non-zero rcode is passed on as it is, e.g. 2 for a server
  // failure.
  if (rcode == 3) return {DNSReply::Kind::nxdomain, {}, 0};
  if (rcode != 0) return {DNSReply::Kind::rcode, {}, rcode};
  QStringList addresses;
  for (int i = 0; i < answers; ++i) {
    const auto after = r.skipName(pos);
    // Each answer is a name, then type, class, TTL and data length (2+2+4+2 = 10 bytes), then the
    // data.
    if (!after || r.size() - *after < 10) return malformed();
    const std::uint16_t type = r.u16(*after);
    const std::uint16_t length = r.u16(*after + 8);
    const qsizetype data = *after + 10;
    // Data longer than what is left makes the whole reply malformed, even when earlier answers
    // were good.
    if (length > r.size() - data) return malformed();
    // AAAA (28) with 16 bytes and A (1) with 4 bytes are kept; any other type, CNAME included, is
    // stepped over by its length.
    if (type == 28 && length == 16) {
      if (auto text = ipv6String(datagram.mid(data, 16))) addresses.append(*text);
    } else if (type == 1 && length == 4) {
      addresses.append(QStringLiteral("%1.%2.%3.%4")
                           .arg(r.byte(data))
                           .arg(r.byte(data + 1))
                           .arg(r.byte(data + 2))
                           .arg(r.byte(data + 3)));
    }
    pos = data + length;
  }
  // A reply with no answers, or only answers of other types, gives noAnswer.
  if (addresses.isEmpty()) return {DNSReply::Kind::noAnswer, {}, 0};
  return {DNSReply::Kind::addresses, addresses, 0};
}

std::optional<QString> ipv6String(const QByteArray& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  // 46 bytes fits the longest IPv6 text plus its terminator.
  char text[46];
  if (!inet_ntop(AF_INET6, bytes.constData(), text, sizeof text)) return std::nullopt;
  return QString::fromLatin1(text);
}

// Only the first two pieces are read, so any 198.18.x.y or 198.19.x.y counts; empty pieces between
// dots are dropped before counting to four.
bool isFakeIP(const QString& address) {
  const auto pieces = QStringView(address).split(u'.', Qt::SkipEmptyParts);
  if (pieces.size() != 4) return false;
  const auto first = readInteger(pieces[0]);
  const auto second = readInteger(pieces[1]);
  return first && second && *first == 198 && (*second == 18 || *second == 19);
}

bool isLoopbackHost(const QString& host) {
  QString h = trimBlanks(host).toLower();
  if (h.size() >= 2 && h.startsWith(u'[') && h.endsWith(u']')) h = h.mid(1, h.size() - 2);
  if (h.endsWith(u'.')) h.chop(1);
  if (h == QLatin1String("localhost") || h.endsWith(QLatin1String(".localhost")) ||
      h == QLatin1String("::1") || h == QLatin1String("0:0:0:0:0:0:0:1"))
    return true;
  if (h.startsWith(QLatin1String("::ffff:"))) h = h.mid(7);
  const auto pieces = QStringView(h).split(u'.');
  if (pieces.size() != 4) return false;
  for (const auto piece : pieces) {
    const auto n = readInteger(piece);
    if (piece.isEmpty() || !n || *n < 0 || *n > 255) return false;
  }
  return pieces[0] == u"127";
}

// "[FE80::1%en0]" becomes "fe80::1".
QString normalizeAddress(const QString& text) {
  QString t = text;
  if (t.size() >= 2 && t.startsWith(u'[') && t.endsWith(u']')) t = t.mid(1, t.size() - 2);
  if (const auto zone = t.indexOf(u'%'); zone >= 0) t.truncate(zone);
  return t.toLower();
}

// A server in the fake range is refused whenever any tunnel address is also in that range.
bool isUsablePhysicalDNS(const QString& server, const QSet<QString>& tunnelAddresses) {
  const QString s = normalizeAddress(server);
  if (s.isEmpty() || isLoopbackHost(s) || tunnelAddresses.contains(s)) return false;
  if (!isFakeIP(s)) return true;
  for (const auto& address : tunnelAddresses)
    if (isFakeIP(address)) return false;
  return true;
}

// Prefix match in any case: "utun3" and "WG0" pass, as does any name that merely starts with "tun"
// or "ppp".
bool isTunnelInterfaceName(const QString& name) {
  const QString n = name.toLower();
  for (const char* prefix : {"utun", "ipsec", "ppp", "tun", "tap", "gif", "stf", "wg"})
    if (n.startsWith(QLatin1String(prefix))) return true;
  return false;
}

// No errno, or one not listed, gives "other".
QString failureWord(std::optional<int> posix) {
  if (!posix) return QStringLiteral("other");
  switch (*posix) {
    case EPERM:
    case EACCES:
      return QStringLiteral("denied");
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return QStringLiteral("offline");
    case ETIMEDOUT:
      return QStringLiteral("timedOut");
    case ECONNREFUSED:
      return QStringLiteral("refused");
    default:
      return QStringLiteral("other");
  }
}

// Any "ok" wins; "denied" or "timedOut" only when every step agrees, so {"denied", "timedOut"}
// gives "failed", as does an empty list.
QString aggregateSteps(const QStringList& words) {
  if (words.isEmpty()) return QStringLiteral("failed");
  if (words.contains(QLatin1String("ok"))) return QStringLiteral("ok");
  const auto all = [&](const char* word) {
    return std::all_of(words.begin(), words.end(),
                       [&](const QString& w) { return w == QLatin1String(word); });
  };
  if (all("denied")) return QStringLiteral("denied");
  if (all("timedOut")) return QStringLiteral("timedOut");
  return QStringLiteral("failed");
}

}  // namespace movaro::runner::ConnectionCheckRules
