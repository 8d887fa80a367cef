#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace movaro::standin {

// What a subscription body held: one outbound per understood link (or SIP008 server), in order,
// and a reason for every entry that was skipped.
struct SubscriptionText {
  nlohmann::ordered_json outbounds = nlohmann::ordered_json::array();
  int entries = 0;
  std::vector<std::string> skipped;
};

// The lines of a share-link list that hold a link, trimmed, cut and trimmed as App cuts them:
// blank lines, "#" and "//" comments and lines without "://" are left out.
std::vector<std::string_view> shareLinkLines(std::string_view text);

// Reads share links one per line, one level of Base64 around them, or a SIP008 document.
// Throws UserError when the body holds nothing of the kind.
SubscriptionText readSubscriptionText(std::string body);

}  // namespace movaro::standin
