#pragma once

namespace movaro::macsim {

struct Invocation;

// /usr/bin/xattr -p|-d|-w over the file's extended attributes; macOS names live under "user.".
int xattrMain(const Invocation& inv);

}  // namespace movaro::macsim
