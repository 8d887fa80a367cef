# Development build: everything under the sandbox root, macsim's tools, and the sandbox's
# variables handed on to the daemon.
root=${MOVARO_DEV_ROOT:?}
tools=${MOVARO_TOOLS_DIR:?}
launchctl="$tools/launchctl"
xattr="$tools/xattr"
xml() { printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
write_plist() {
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<plist version="1.0">'
    echo '<dict>'
    echo "	<key>Label</key><string>$label</string>"
    echo "	<key>ProgramArguments</key><array><string>$(xml "$dest/movaro-helper")</string></array>"
    echo '	<key>RunAtLoad</key><true/>'
    echo "	<key>StandardErrorPath</key><string>$(xml "$run/helper.log")</string>"
    echo '	<key>EnvironmentVariables</key>'
    echo '	<dict>'
    for name in MOVARO_DEV_ROOT MACSIM_ROOT MOVARO_TOOLS_DIR MOVARO_HELPER_TEST_LOCAL_PORT MOVARO_CORE_RUN_KNOBS; do
      [ -n "${!name:-}" ] && echo "		<key>$name</key><string>$(xml "${!name}")</string>"
    done
    echo '	</dict>'
    echo '</dict>'
    echo '</plist>'
  } > "$plist.new" && chown 0:0 "$plist.new" && chmod 0644 "$plist.new"
}
