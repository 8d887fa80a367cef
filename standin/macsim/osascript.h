#pragma once

namespace movaro::macsim {

struct Invocation;

// /usr/bin/osascript: the AppleScript subset Movaro's installer speaks, `do shell script` with its
// prompt, administrator privileges and line-ending options; the dialog's answer from osascript.json.
int osascriptMain(const Invocation& inv);

}  // namespace movaro::macsim
