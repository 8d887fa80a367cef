/*
 * DnsMessage collects header fields and a body of encoded questions and records, and bytes() puts
 * the 12-byte header in front of that body. Counts come from what was added unless questions() or
 * answers() fix them, so tests can send messages whose counts do not match the body. readQuestion
 * goes the other way, taking the id, name and type of the first question out of a received query.
 * DnsServer::table builds its replies with both.
 */
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>

namespace movaro::runner::testing {

// Builds DNS messages for tests: replies with chosen flags, counts and records, including broken ones.
class DnsMessage {
 public:
  static DnsMessage reply(std::uint16_t id) {
    DnsMessage m;
    m.id_ = id;
    return m;
  }
  DnsMessage& query() {
    response_ = false;
    return *this;
  }
  DnsMessage& rcode(int code) {
    rcode_ = code;
    return *this;
  }
  DnsMessage& question(const QString& name, std::uint16_t type) {
    // Each question is the encoded name, the type, and class 1 (IN).
    body_ += encodeName(name) + u16(type) + u16(1);
    ++qd_;
    return *this;
  }
  // Fixes a count instead of counting what was added.
  DnsMessage& questions(int n) {
    qdFixed_ = n;
    return *this;
  }
  DnsMessage& answers(int n) {
    anFixed_ = n;
    return *this;
  }
  DnsMessage& pointerOwner() {
    pointerOwner_ = true;
    return *this;
  }
  DnsMessage& record(std::uint16_t type, const QByteArray& data) {
    // The owner name is either a two-byte pointer or the encoded "a.test", followed by type, class
    // IN, a fixed TTL, the 16-bit data length and the data.
    body_ += (pointerOwner_ ? QByteArray("\xC0\x0C", 2) : encodeName("a.test")) + u16(type) + u16(1) +
             QByteArray("\0\0\0\x3c", 4) + u16(static_cast<std::uint16_t>(data.size())) + data;
    ++an_;
    return *this;
  }
  DnsMessage& a(const QString& address) {
    QByteArray data(4, '\0');
    inet_pton(AF_INET, address.toLatin1().constData(), data.data());
    return record(1, data);
  }
  DnsMessage& aaaa(const QString& address) {
    QByteArray data(16, '\0');
    inet_pton(AF_INET6, address.toLatin1().constData(), data.data());
    return record(28, data);
  }
  DnsMessage& cname() { return record(5, encodeName("b.test")); }
  DnsMessage& raw(const QByteArray& bytes) {
    // Raw bytes change neither count.
    body_ += bytes;
    return *this;
  }

  QByteArray bytes() const {
    // In the DNS header layout, QR is set only for a response, RD and RA are always set, the low
    // four bits carry rcode, and the authority and additional counts are always zero.
    const std::uint8_t flags1 = (response_ ? 0x80 : 0x00) | 0x01;
    const std::uint8_t flags2 = 0x80 | (rcode_ & 0x0F);
    QByteArray head = u16(id_);
    head.append(static_cast<char>(flags1)).append(static_cast<char>(flags2));
    head += u16(static_cast<std::uint16_t>(qdFixed_.value_or(qd_))) +
            u16(static_cast<std::uint16_t>(anFixed_.value_or(an_))) + u16(0) + u16(0);
    return head + body_;
  }

  // "a.test" becomes 1 'a' 4 't' 'e' 's' 't' 0. Empty labels are skipped, so a trailing dot
  // changes nothing and "" encodes as a single zero byte.
  static QByteArray encodeName(const QString& name) {
    QByteArray out;
    for (const QByteArray& label : name.toLatin1().split('.'))
      if (!label.isEmpty()) out.append(static_cast<char>(label.size())).append(label);
    out.append('\0');
    return out;
  }
  // Big-endian: 0x1234 gives 0x12 then 0x34.
  static QByteArray u16(std::uint16_t v) {
    QByteArray out;
    out.append(static_cast<char>(v >> 8)).append(static_cast<char>(v & 0xff));
    return out;
  }

 private:
  std::uint16_t id_ = 0;
  bool response_ = true;
  int rcode_ = 0;
  int qd_ = 0;
  int an_ = 0;
  std::optional<int> qdFixed_;
  std::optional<int> anFixed_;
  bool pointerOwner_ = false;
  QByteArray body_;
};

// The first question of a query: its id, lower-cased name and type; none when it is not one.
struct DnsQuestion {
  std::uint16_t id = 0;
  QString name;
  std::uint16_t type = 0;
};

inline std::optional<DnsQuestion> readQuestion(const QByteArray& query) {
  if (query.size() < 12) return std::nullopt;
  const auto byte = [&](qsizetype i) { return static_cast<std::uint8_t>(query[i]); };
  DnsQuestion q;
  q.id = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
  qsizetype pos = 12;
  QStringList labels;
  while (pos < query.size() && byte(pos) != 0) {
    const int length = byte(pos);
    // A length of 64 or more is rejected, which also rejects compression pointers, whose top bits
    // are set.
    if (length >= 64 || pos + 1 + length > query.size()) return std::nullopt;
    labels.append(QString::fromLatin1(query.mid(pos + 1, length)));
    pos += 1 + length;
  }
  // After the name's zero byte come two bytes of type and two of class, so a name ending at offset
  // 20 needs at least 25 bytes.
  if (pos + 5 > query.size()) return std::nullopt;
  q.name = labels.join(u'.').toLower();
  q.type = static_cast<std::uint16_t>(byte(pos + 1) << 8 | byte(pos + 2));
  return q;
}

}  // namespace movaro::runner::testing
