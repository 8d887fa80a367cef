#pragma once

#include <cstdint>
#include <string>

namespace movaro::helper {

// Root always; otherwise only the user at the console. Returns the refusal text, empty when admitted.
std::string checkCaller(uint32_t uid, int32_t pid, uint32_t consoleUid, const std::string& consoleError);

// Refused when another user owns the tunnel (root included). Returns the owner text, empty when allowed.
std::string checkTunnelOwner(bool hasOwner, uint32_t ownerUID, uint32_t uid);

}  // namespace movaro::helper
