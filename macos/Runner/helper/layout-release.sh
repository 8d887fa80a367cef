root=""
launchctl=/bin/launchctl
xattr=/usr/bin/xattr
write_plist() {
  install -m 0644 -o 0 -g 0 "$here/$label.plist" "$plist.new"
}
