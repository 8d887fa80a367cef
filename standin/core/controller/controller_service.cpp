// The controller of the run under the helper: the HTTP API on the Unix socket named by
// "external_controller_unix", served by libmicrohttpd for as long as the run lives.
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "controller/controller.h"
#include "run/run_log.h"
#include "run/run_services.h"

namespace movaro::standin::controller {
namespace {

// Largest request body kept, 1 MiB. Anything beyond it gets 413.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// Per-request state, from the first call for a connection until onCompleted frees it.
struct Pending {
  std::string body;
  bool tooBig = false;
};

// Created before the daemon starts and destroyed after it stops, so onRequest always finds it.
std::unique_ptr<Controller> controller;
// The local inbound asks for the route from its own threads while the run may be stopping.
std::mutex controllerMu;
MHD_Daemon* daemon = nullptr;
std::string socketPath;

// Paths and query values reach the handler as sent, so that an escaped "/" stays inside its
// segment; the controller decodes them.
size_t keepEscapes(void*, MHD_Connection*, char* s) {
  // Returning the length unchanged leaves the text escaped.
  return std::strlen(s);
}

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& out = *static_cast<std::map<std::string, std::string>*>(cls);
  out.emplace(key ? key : "", value ? value : "");
  return MHD_YES;
}

// Adds 4 for each header, the ": " and the line end around the key and value.
MHD_Result headerBytes(void* cls, MHD_ValueKind, const char* key, const char* value) {
  *static_cast<uint64_t*>(cls) += std::strlen(key ? key : "") + std::strlen(value ? value : "") + 4;
  return MHD_YES;
}

MHD_Result onRequest(void*, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* upload, size_t* uploadSize, void** state) {
  // The first call only sets up the state. Body chunks come in later calls.
  if (*state == nullptr) {
    *state = new Pending;
    return MHD_YES;
  }
  auto& pending = *static_cast<Pending*>(*state);
  if (*uploadSize != 0) {
    // Once a chunk would pass the limit, it and every later chunk are dropped, but each is still
    // marked consumed so the upload can finish.
    if (pending.body.size() + *uploadSize > kMaxRequestBody) {
      pending.tooBig = true;
    } else {
      pending.body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  // A call with no upload data left means the body is complete and the answer is due.
  HttpAnswer answer;
  if (pending.tooBig) {
    answer = {413, R"({"message":"请求体太大"})"};
  } else {
    std::map<std::string, std::string> query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &query);
    answer = controller->handle(method, url, query, pending.body);
  }
  // Approximates the request's size: the request line with 4 bytes for its spaces and line end,
  // the body, then the headers.
  uint64_t received = std::strlen(method) + std::strlen(url) + std::strlen(version) + 4 + pending.body.size();
  MHD_get_connection_values(connection, MHD_HEADER_KIND, headerBytes, &received);
  // Only the response body counts as sent, not its status line or headers.
  controller->countTraffic(received, answer.body.size());

  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  if (!answer.body.empty()) MHD_add_response_header(response, "Content-Type", "application/json");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

// Returns the listening descriptor, or -1 with error set.
int listenUnix(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  // The path plus its terminating NUL must fit in sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    error = "控制 socket 路径太长: " + path;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("建控制 socket 失败: ") + std::strerror(errno);
    return -1;
  }
  // Only the owner (root, like the helper that connects) may use it.
  const mode_t old = ::umask(077);
  // errno is saved before umask() and listen() run, so a bind failure reports its own error.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int bindErrno = errno;
  ::umask(old);
  if (!bound || ::listen(fd, 64) != 0) {
    error = "监听控制 socket " + path + " 失败: " + std::strerror(bound ? errno : bindErrno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string startController(const run::RunContext& context) {
  // With no socket configured, no controller is started and this is not an error.
  if (context.controllerSocket.empty()) return {};
  std::string error;
  const int fd = listenUnix(context.controllerSocket, error);
  if (fd < 0) return error;
  {
    std::lock_guard lock(controllerMu);
    controller = std::make_unique<Controller>(context.config, ControllerKnobs::load(),
                                              [](std::string_view line) { run::runLog(line); });
  }
  // Each connection gets its own thread, so a held probe blocks only its own request.
  daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr,
                            nullptr, &onRequest, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
                            MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
                            &onCompleted, nullptr, MHD_OPTION_END);
  // On failure everything built so far is undone, so runningRoute() reports no controller.
  if (!daemon) {
    ::close(fd);
    ::unlink(context.controllerSocket.c_str());
    std::lock_guard lock(controllerMu);
    controller.reset();
    return "控制 API 起不来";
  }
  socketPath = context.controllerSocket;
  run::runLog("控制 API 监听 " + socketPath);
  return {};
}

void stopController() {
  if (!daemon) return;
  // Ending held probes first lets their connection threads finish while the daemon stops.
  controller->stop();
  MHD_stop_daemon(daemon);
  daemon = nullptr;
  ::unlink(socketPath.c_str());
  // The reset happens under controllerMu so a concurrent runningRoute() never uses the controller
  // while it is being destroyed.
  std::lock_guard lock(controllerMu);
  controller.reset();
}

}  // namespace

// Gives nullopt while no controller is running. Otherwise the route is resolved under
// controllerMu.
std::optional<Controller::Route> runningRoute() {
  std::lock_guard lock(controllerMu);
  if (!controller) return std::nullopt;
  return controller->route();
}

MOVARO_CORE_RUN_SERVICE("controller", startController, stopController);

}  // namespace movaro::standin::controller
