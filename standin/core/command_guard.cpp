#include "command_guard.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "user_error.h"

namespace movaro::standin {

int runGuarded(const char* command, const std::function<int()>& body) {
  try {
    return body();
  } catch (const UserError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s)：%s 内存不足\n", kInternalErrorMarker, command);
  } catch (const std::exception&) {
    // The fault's own text may quote the input (parser messages do), so it stays out.
    std::fprintf(stderr, "%s)：%s 处理时出错\n", kInternalErrorMarker, command);
  } catch (...) {
    std::fprintf(stderr, "%s)：%s 处理时出错\n", kInternalErrorMarker, command);
  }
  std::fflush(stderr);
  return 1;
}

}  // namespace movaro::standin
