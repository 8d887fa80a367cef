#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

class QString;

namespace movaro {

// Compact JSON with the keys of every object sorted by their UTF-16 code units, so that equal
// content always gives equal text. Numbers keep their kind (24 stays apart from 24.0).
QString canonicalJsonEncode(const nlohmann::json& value);
QString canonicalJsonEncode(const nlohmann::ordered_json& value);

// Appends `text` (UTF-8) as a JSON string, escaped exactly as nlohmann's dump() escapes it.
void appendJsonString(std::string& out, std::string_view text);

// The same text as UTF-8 bytes, for callers that hand it on without a QString.
std::string canonicalJsonEncodeUtf8(const nlohmann::json& value);
std::string canonicalJsonEncodeUtf8(const nlohmann::ordered_json& value);
// The object with the member `key` (replacing any it has) whose value is `canonicalValue`, already
// canonical text: a large part made elsewhere is written without being parsed.
std::string canonicalJsonEncodeUtf8(const nlohmann::json& object, std::string_view key,
                                    std::string_view canonicalValue);

}  // namespace movaro
