/*
 * Turns a failure's runtime type into its bare class name for log lines: the mangled type name is
 * demangled through the C++ ABI, and everything up to the last top-level "::" is dropped.
 */
#include "core/diag/exception_type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <QString>

namespace movaro {
namespace {

QString unqualified(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // If demangling fails, the raw mangled name is used as it stands.
  QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
  // Keep the last component, ignoring "::" inside template arguments.
  int depth = 0;
  qsizetype start = 0;
  for (qsizetype i = 0; i + 1 < name.size(); ++i) {
    const QChar c = name[i];
    if (c == u'<') ++depth;
    if (c == u'>') --depth;
    // For "ns::Box<a::B>::Err" the "::" inside the angle brackets is skipped, and the last
    // top-level one leaves "Err".
    if (depth == 0 && c == u':' && name[i + 1] == u':') start = i + 2;
  }
  return name.mid(start);
}

}  // namespace

QString exceptionTypeName(const std::exception& error) { return unqualified(typeid(error)); }

QString exceptionTypeName(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("unknown");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exceptionTypeName(e);
  } catch (...) {
    // An exception not derived from std::exception still names its type through the ABI's
    // current-exception query.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) return unqualified(*type);
  }
  return QStringLiteral("unknown");
}

}  // namespace movaro
