#include "macsim/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "macsim/tool.h"

namespace movaro::macsim {
namespace {

// Linux keeps unprivileged attributes in the "user." namespace and refuses "com.apple.*".
std::string linuxName(const std::string& name) { return "user." + name; }

int noSuchXattr(const Invocation& inv, const std::string& file, const std::string& name) {
  inv.err << "xattr: " << file << ": No such xattr: " << name << "\n";
  return 1;
}

int fileError(const Invocation& inv, const std::string& file) {
  inv.err << "xattr: " << file << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int xattrMain(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 3 && a[0] == "-p") {
    const auto& name = a[1];
    const auto& file = a[2];
    const auto size = ::getxattr(file.c_str(), linuxName(name).c_str(), nullptr, 0);
    if (size < 0) return errno == ENODATA ? noSuchXattr(inv, file, name) : fileError(inv, file);
    std::vector<char> value(static_cast<size_t>(size));
    const auto got = ::getxattr(file.c_str(), linuxName(name).c_str(), value.data(), value.size());
    if (got < 0) return errno == ENODATA ? noSuchXattr(inv, file, name) : fileError(inv, file);
    inv.out.write(value.data(), got);
    inv.out << "\n";
    return 0;
  }
  if (a.size() == 3 && a[0] == "-d") {
    if (::removexattr(a[2].c_str(), linuxName(a[1]).c_str()) != 0)
      return errno == ENODATA ? noSuchXattr(inv, a[2], a[1]) : fileError(inv, a[2]);
    return 0;
  }
  if (a.size() == 4 && a[0] == "-w") {
    if (::setxattr(a[3].c_str(), linuxName(a[1]).c_str(), a[2].data(), a[2].size(), 0) != 0)
      return fileError(inv, a[3]);
    return 0;
  }
  inv.err << "usage: xattr -p <attr_name> <file>\n       xattr -d <attr_name> <file>\n"
             "       xattr -w <attr_name> <attr_value> <file>\n";
  return 2;
}

}  // namespace movaro::macsim
