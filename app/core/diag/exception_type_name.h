#pragma once

#include <exception>

class QString;

namespace movaro {

// The class name of a failure without its namespaces ("SecureKeyStoreBusyException"), as the
// log lines name errors. For a pointer that holds no exception, "unknown".
QString exceptionTypeName(const std::exception_ptr& error);
QString exceptionTypeName(const std::exception& error);

}  // namespace movaro
