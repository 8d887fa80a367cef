#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include <QString>

namespace movaro {

// A plan's expiry date read from a node name or status line (year 2001..2099, a real date).
struct NodeTextExpireDate {
  int year = 2001;
  int month = 1;
  int day = 1;

  // "YYYY-MM-DD"
  QString isoDate() const;

  friend bool operator==(const NodeTextExpireDate&, const NodeTextExpireDate&) = default;
};

// The plan does not expire.
struct NodeTextExpireLongTerm {
  friend bool operator==(const NodeTextExpireLongTerm&, const NodeTextExpireLongTerm&) = default;
};

using NodeTextExpire = std::variant<NodeTextExpireDate, NodeTextExpireLongTerm>;

// "NodeTextExpireDate(YYYY-MM-DD)" or "NodeTextExpireLongTerm()"
QString toString(const NodeTextExpire& expire);
std::size_t qHash(const NodeTextExpireDate& value, std::size_t seed = 0) noexcept;
// Every long-term value hashes to 7.
std::size_t qHash(const NodeTextExpireLongTerm& value, std::size_t seed = 0) noexcept;
std::size_t qHash(const NodeTextExpire& value, std::size_t seed = 0) noexcept;

// Plan facts read from node names; the parser never returns one with all three absent.
struct NodeTextInfo {
  std::optional<std::int64_t> remainingBytes{};
  std::optional<NodeTextExpire> expire{};
  std::optional<int> resetDays{};

  QString toString() const;

  friend bool operator==(const NodeTextInfo&, const NodeTextInfo&) = default;
};

std::size_t qHash(const NodeTextInfo& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
