#pragma once

namespace movaro::macsim {

struct Invocation;

// /usr/libexec/PlistBuddy -c "Print :Key" <plist>: top-level texts and numbers of an XML plist.
int plistBuddyMain(const Invocation& inv);
// /usr/bin/stat -f <format> <file>...: BSD's formatted form (%u %g %Su %Sg %z %N %Lp %%).
int statMain(const Invocation& inv);
// /usr/bin/open <bundle>: starts the bundle's executable detached, or leaves a running one be.
int openMain(const Invocation& inv);

}  // namespace movaro::macsim
