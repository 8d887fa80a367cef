#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::standin {

std::string_view trim(std::string_view text);
std::string toLower(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// Splits at "\r\n", "\n" and "\r"; the pieces are not trimmed.
std::vector<std::string_view> splitLines(std::string_view text);

// The code point that starts at byte `at` and the bytes it takes; a byte that starts no
// well-formed UTF-8 sequence reads as U+FFFD of one byte.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint codePointAt(std::string_view text, std::size_t at);

// How App reads the lines of a subscription, so that both count the same links. Line ends:
// U+000A..U+000D, U+0085, U+2028, U+2029 ("\r\n" is one end).
bool isLineEnd(char32_t c);
// Blanks trimmed off a line: U+0009, U+0020, U+00A0, U+1680, U+2000..U+200B, U+202F, U+205F, U+3000.
bool isLineBlank(char32_t c);
// Skipped inside a Base64-wrapped body: line ends and blanks, U+200B excepted.
bool isBase64Gap(char32_t c);
// The text without the leading and trailing code points that satisfy the predicate.
std::string_view trimWhere(std::string_view text, bool (*strip)(char32_t));
std::vector<std::string> splitOn(std::string_view text, char separator);

// Percent-decoding; none for a broken escape. With plusAsSpace, "+" reads as a blank (query
// values and node names).
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);
// Standard or URL-safe Base64, padding optional, white space ignored; none when malformed.
std::optional<std::string> base64Decode(std::string_view text);
bool isValidUtf8(std::string_view text);

// Configurations and documents nest arrays and objects at most this deep; deeper ones are
// refused before anything recursive walks them. Above the 256 levels App reads, which refuses
// deeper answers itself.
inline constexpr std::size_t kMaxNesting = 1024;
// Whether JSON text opens more than kMaxNesting arrays and objects inside each other; strings
// are skipped. For text that is no JSON the answer does not matter.
bool jsonNestsTooDeep(std::string_view text);

// Whole input of a stream or file; throws std::runtime_error with the OS reason.
std::string readAllFromFd(int fd);
std::string readFileText(const std::string& path);

// Strict decimal integer (optional sign), none on anything else or overflow.
std::optional<long long> parseInteger(std::string_view text);
std::optional<int> parsePort(std::string_view text);

}  // namespace movaro::standin
