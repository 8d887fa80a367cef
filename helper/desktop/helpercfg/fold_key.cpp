/*
 * Makes key comparison blind to case and to separators, built on ICU simple case folding. foldRune
 * maps a code point to the smallest member of its fold set, using a table scanned once over all
 * code points on first use. FoldKey applies foldRune after dropping "_" and "-". EqualFold
 * compares two texts rune by rune without dropping separators. foldedKeys uses FoldKey to collect
 * every key of an object that matches a given key.
 */
#include "desktop/helpercfg/fold_key.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>

namespace movaro::helper::helpercfg {
namespace {

// For each simple-fold target that other code points fold to, the smallest member of its set.
const std::unordered_map<UChar32, UChar32>& foldSetMinima() {
  // Built once, on first call, as a function-local static, by folding all 0x110000 code points.
  // For example, 'K' (0x4B) and the Kelvin sign (0x212A) both fold to 'k' (0x6B), so the entry for
  // 0x6B ends up as 0x4B.
  static const std::unordered_map<UChar32, UChar32> table = [] {
    std::unordered_map<UChar32, UChar32> m;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f == c) continue;
      auto [it, inserted] = m.try_emplace(f, std::min(c, f));
      if (!inserted) it->second = std::min(it->second, c);
    }
    return m;
  }();
  return table;
}

UChar32 foldRune(UChar32 c) {
  // An ASCII upper-case letter is the smallest member of its set.
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  const auto& m = foldSetMinima();
  const auto it = m.find(f);
  // A fold target missing from the table means nothing else folds into it. In that case f equals
  // c, and c is returned unchanged.
  return it == m.end() ? f : it->second;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(key.data());
  const auto len = static_cast<int32_t>(key.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT yields a negative value for ill-formed bytes and skips past them. Each such bytes is
    // folded as U+FFFD, so malformed keys still compare.
    if (c < 0) c = 0xFFFD;
    // Separators vanish entirely, so "tcp-fast_open" and "TCPFASTOPEN" give the same key.
    if (c == '_' || c == '-') continue;
    c = foldRune(c);
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
    (void)err;  // four bytes always hold one code point
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const auto la = static_cast<int32_t>(a.size());
  const auto lb = static_cast<int32_t>(b.size());
  int32_t i = 0;
  int32_t j = 0;
  while (i < la && j < lb) {
    UChar32 ca;
    UChar32 cb;
    U8_NEXT(pa, i, la, ca);
    U8_NEXT(pb, j, lb, cb);
    if (ca < 0) ca = 0xFFFD;
    if (cb < 0) cb = 0xFFFD;
    // The cheap equality check comes first; ICU folding runs only for differing code points. Texts
    // of different code point counts fail the final check.
    if (ca != cb && foldRune(ca) != foldRune(cb)) return false;
  }
  return i == la && j == lb;
}

std::vector<std::string> foldedKeys(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  const auto want = FoldKey(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Both sides are compared in folded form, so the exact spelling of `key` is included when
    // present.
    if (FoldKey(it.key()) == want) keys.push_back(it.key());
  }
  // Byte order makes the choice independent of the object's iteration order. rewriteProvider
  // relies on this when it takes back() as the winning variant.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace movaro::helper::helpercfg
