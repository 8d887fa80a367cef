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
