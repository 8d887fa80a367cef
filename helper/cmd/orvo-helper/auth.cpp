/*
 * Decides whether a caller may drive the tunnel: checkCaller admits root, or a non-root caller
 * only when it is the console user; checkTunnelOwner admits anyone while no owner is recorded, and
 * otherwise only the owning uid. Both return refusal text, and empty text means allowed.
 */
#include "cmd/orvo-helper/auth.h"

namespace movaro::helper {

std::string checkCaller(uint32_t uid, int32_t pid, uint32_t consoleUid, const std::string& consoleError) {
  if (uid == 0) return {};
  const auto who = "拒绝:调用方 uid=" + std::to_string(uid) + "(pid=" + std::to_string(pid) + ")";
  if (!consoleError.empty()) {
    return who + ",而读不到当前控制台登录用户(" + consoleError +
           ")—— 没法确认它是坐在这台机器跟前的人,这种时候只接受 root";
  }
  // A readable console uid of 0 means nobody is logged in at the console, so a non-root caller
  // cannot be matched to anyone.
  if (consoleUid == 0) {
    return who + ",但现在没有控制台登录用户(登录窗口/无人登录)—— 这种时候只接受 root";
  }
  if (uid != consoleUid) {
    return who + ",而坐在这台机器跟前的是 uid=" + std::to_string(consoleUid) +
           " —— 不是当前登录用户也不是 root,不许驱动隧道";
  }
  return {};
}

std::string checkTunnelOwner(bool hasOwner, uint32_t ownerUID, uint32_t uid) {
  if (!hasOwner || ownerUID == uid) return {};
  return "隧道正归另一个登录用户(uid=" + std::to_string(ownerUID) + ")使用,uid=" + std::to_string(uid) +
         " 不能动它 —— 请让那个用户自己断开,或注销他的会话";
}

}  // namespace movaro::helper
