// movaro-demo-server: the development sandbox's stand-ins for the hosts App reaches on loopback.
//
//   movaro-demo-server pki <dir> <host>...      the sandbox's CA (made once) and a server
//                                               certificate for the hosts, plus a code-signing
//                                               identity (demo_pki.h)
//   movaro-demo-server qr <text> <out.png>      a QR code image of the text
//   movaro-demo-server serve --dir <dir> [options]
//       HTTPS on 127.0.0.1 with the certificate in <tls> (--tls, <dir>/tls by default): the demo subscription (20 nodes), one of
//       5,000 nodes and one whose only node's port refuses, with the provider's headers, the signed update manifest and its package, a
//       204 page, a captive-portal page and a Date header on every reply; a TCP listener per
//       node; an SNTP server; and a growing traffic count in <dir>/traffic.json for the stand-in
//       engine's traffic_file knob. Writes <dir>/endpoints.json, <dir>/outside-hosts.json (the
//       loopback hosts over --outside-hosts-base) and <dir>/subscription-qr.png, prints the links
//       and then "ready", and runs until SIGTERM or SIGINT.
//     --https-port N --first-node-port N --ntp-port N   wanted ports (0: any; taken: any)
//     --tls DIR                                          server.pem and server-key.pem
//     --nodes N                                          listeners and demo nodes (20)
//     --outside-hosts-base FILE                          hosts the sandbox adds (JSON object)
//     --update-package ZIP --update-version V --update-build N --update-key PEM --update-tool PATH
//                                                        offer ZIP as build N, signed with PEM

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "demo_catalogue.h"
#include "demo_pki.h"

// environ is handed to posix_spawn, so the update tool runs with this process's environment.
extern char** environ;

namespace movaro::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// Used for the HTTPS bind and in every URL the server hands out. The other sockets bind
// INADDR_LOOPBACK directly.
constexpr const char* kLoopback = "127.0.0.1";
// The node count of the large subscription, served at /sub/<token>/5000.
constexpr int kLargeCount = 5000;
constexpr const char* kCaptivePage = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

std::string percentEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // The four-byte buffer holds the '%', two hex digits and the terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaced whole, so a reader never sees half a file.
void writeText(const fs::path& path, const std::string& text) {
  // Writes to path plus ".new" and then renames it over path. On POSIX, a rename within one
  // directory replaces the target in one step, so readers such as the engine reading traffic.json
  // see either the old text or the new.
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed write throws before the rename, which leaves the previous file in place.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

// Produces lowercase hex with two characters per byte; for example, {0x0a, 0xff} gives "0aff".
std::string hexOf(const unsigned char* bytes, size_t size) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

std::string sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256, length comes back as 32, giving a 64-character hex digest for the manifest's
  // sha256 field.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hexOf(digest, length);
}

// Formats a UTC time with strftime; the 64-byte buffer fits both formats used in this file.
std::string utcText(Clock::time_point when, const char* format) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// A token made once per sandbox, so that the link looks like a provider's and stays the same.
std::string tokenIn(const fs::path& dir) {
  const fs::path file = dir / "token";
  if (fs::exists(file)) {
    std::string token = readText(file);
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    // An empty or whitespace-only file falls through and gets a new token written over it.
    if (!token.empty()) return token;
  }
  // Twelve random bytes make a 24-character token. Only the low byte of each random_device value
  // is kept.
  std::random_device random;
  unsigned char bytes[12];
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  const std::string token = hexOf(bytes, sizeof bytes);
  writeText(file, token + "\n");
  return token;
}

// Binds an IPv4 loopback socket, trying the wanted port first and then port 0, which lets the
// kernel pick a free port. When 0 is the wanted port there is only one attempt. SO_REUSEADDR lets
// a TCP port still in TIME_WAIT from an earlier run be bound again.
int boundSocket(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int wanted : {port, 0}) {
    address.sin_port = htons(static_cast<uint16_t>(wanted));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    // Stops after the port-0 attempt. errno still holds that bind's error, which the message below
    // uses.
    if (wanted == 0) break;
  }
  const std::string why = std::strerror(errno);
  ::close(fd);
  throw std::runtime_error("cannot bind a loopback port: " + why);
}

// Asks the kernel which port the socket got, which is needed whenever it was bound to port 0.
int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Wakes the server's own threads when it stops.
class StopSignal {
 public:
  // The eventfd counter starts at zero. Nothing ever reads it, so after one raise it stays
  // readable and every thread polling it wakes, not just one.
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~StopSignal() { ::close(fd_); }
  void raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Node listeners: connects succeed and are closed at once, so a latency test times a real connect.
void serveListeners(const std::vector<int>& sockets, const StopSignal& stop) {
  // Slot 0 is the stop signal and the later slots are the listening sockets, which is why fds[0]
  // is checked first.
  std::vector<pollfd> fds{{stop.fd(), POLLIN, 0}};
  for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
  // Polls with no timeout. A failure with EINTR goes round again; any other poll failure ends the
  // thread.
  while (::poll(fds.data(), fds.size(), -1) >= 0 || errno == EINTR) {
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Each accepted connection is closed at once, with nothing read or written.
      const int connection = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection >= 0) ::close(connection);
    }
  }
}

// Writes the value big-endian, the network byte order NTP packets use.
void writeU32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void writeNtpTime(unsigned char* p) {
  // The number of seconds from the NTP epoch (1900) to the Unix epoch (1970).
  constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;
  const auto since = Clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  writeU32(p, static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds.count()) + kNtpEpochOffset));
  // The fraction is a 32-bit binary fraction of a second: nanoseconds times 2^32, divided by 10^9.
  // For example, half a second gives 0x80000000. The seconds field is cut to 32 bits, as NTP's era
  // format holds it.
  writeU32(p + 4, static_cast<std::uint32_t>((static_cast<std::uint64_t>(fraction) << 32) / 1000000000ULL));
}

// SNTP server answers (mode 4, stratum 2) with this machine's clock.
void serveNtp(int fd, const StopSignal& stop) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  unsigned char request[512];
  while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Skips packets shorter than the 48-byte NTP header and any whose mode, the low three bits, is
    // not 3 (client).
    if (got < 48 || (request[0] & 7) != 3) continue;
    unsigned char reply[48] = {};
    // Leap indicator 0, version 4, mode 4 (server).
    reply[0] = (0 << 6) | (4 << 3) | 4;
    reply[1] = 2;
    // The poll interval is copied from the request.
    reply[2] = request[2];
    // Precision is a signed power of two: -20 is about one microsecond.
    reply[3] = static_cast<unsigned char>(-20);
    // The reference ID marks a local clock.
    std::memcpy(reply + 12, "LOCL", 4);
    writeNtpTime(reply + 16);                 // reference
    std::memcpy(reply + 24, request + 40, 8);  // originate: the client's transmit time
    writeNtpTime(reply + 32);                 // receive
    writeNtpTime(reply + 40);                 // transmit
    ::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

// The engine reads the file at every sample; it is rewritten twice a second.
void driveTraffic(const fs::path& file, const StopSignal& stop) {
  // Totals start at zero on each run. Time since the start sets the rate, and the time since the
  // previous write is the step, so uneven waits still add up correctly.
  TrafficTotals totals;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  pollfd wait{stop.fd(), POLLIN, 0};
  // The do-while writes the file once before the first wait. poll's 500 ms timeout paces the
  // writes: it returns 0 on timeout, and a positive value once the stop eventfd is readable, which
  // ends the loop.
  do {
    const auto now = std::chrono::steady_clock::now();
    totals = advanceTraffic(totals, std::chrono::duration<double>(now - start).count(),
                            std::chrono::duration<double>(now - last).count());
    last = now;
    // The totals are written as whole numbers, truncated from the doubles.
    writeText(file, json{{"up", static_cast<long long>(totals.up)}, {"down", static_cast<long long>(totals.down)}}
                            .dump() +
                        "\n");
  } while (::poll(&wait, 1, 500) == 0 || (errno == EINTR && !wait.revents));
}

void writeQr(const std::string& text, const fs::path& out) {
  // A size of 0 by 0 leaves the size of the symbol to the encoder; setMargin adds a quiet zone
  // around it.
  const auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(text, 0, 0);
  constexpr int kScale = 8;
  // Each module becomes an 8 by 8 block of pixels, black when set and white otherwise.
  QImage image(matrix.width() * kScale, matrix.height() * kScale, QImage::Format_Grayscale8);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, matrix.get(x / kScale, y / kScale) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  if (!image.save(QString::fromStdString(out.string()), "PNG")) throw std::runtime_error("cannot write " + out.string());
}

// Runs `program` and returns its standard output; throws when it fails.
std::string outputOf(const std::vector<std::string>& args) {
  int pipes[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 file action copies the write end
  // onto the child's stdout, and a descriptor made by dup2 does not carry close-on-exec.
  if (::pipe2(pipes, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn runs a path and does not search PATH, so args[0] must be the tool's path.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipes[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipes[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(pipes[0]);
  int status = 0;
  // The child is waited for only if it was started. A failed spawn, an exit by signal and a
  // nonzero exit status all throw.
  if (spawned == 0) ::waitpid(pid, &status, 0);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return out;
}

// Describes the update that serve offers: the package file, its version and build, and the key and
// tool that sign the manifest. run fills it only when --update-package is given, and then requires
// every other field.
struct UpdateOffer {
  fs::path package;
  std::string version;
  long long build = 0;
  fs::path key;
  fs::path tool;
};

// Holds the parsed serve options; a port of 0 means any free port, and run sets tls to dir/tls
// when --tls is missing.
struct Options {
  fs::path dir;
  fs::path tls;
  int httpsPort = 0;
  int firstNodePort = 0;
  int ntpPort = 0;
  int nodes = 20;
  std::optional<fs::path> outsideHostsBase;
  std::optional<UpdateOffer> update;
};

// The signed manifest offering the package at `packageUrl`, as the update tool signs it.
std::string signedManifest(const UpdateOffer& offer, const std::string& packageUrl, const std::string& packageBytes,
                           const fs::path& dir) {
  // size and sha256 are taken from the same bytes that the package route serves, so a client
  // checking its download against them finds a match.
  json release{{"version", offer.version},
               {"build", offer.build},
               {"min_build", 0},
               {"rollout", 100},
               {"size", packageBytes.size()},
               {"sha256", sha256Of(packageBytes)},
               {"urls", {packageUrl}},
               {"notes",
                {{"en", "The sandbox offers the running build again, numbered " + std::to_string(offer.build) + "."},
                 {"zh-Hans", "沙盒把正在运行的这一版重新编号为 " + std::to_string(offer.build) + " 再提供一次。"}}}};
  const json payload{{"schema", 1},
                     {"published_at", utcText(Clock::now(), "%Y-%m-%dT%H:%M:%SZ")},
                     {"platforms", {{"macos", release}}}};
  // The payload goes to a file because the tool is given a path. Whatever the tool prints on
  // stdout is returned as the envelope.
  const fs::path payloadFile = dir / "update-payload.json";
  writeText(payloadFile, payload.dump(2) + "\n");
  return outputOf({offer.tool.string(), "sign", payloadFile.string(), offer.key.string(), "movaro-update-1"});
}

// Binds every socket first, then writes the files that report what was bound, then runs four
// threads until SIGTERM or SIGINT. Any bind, listen, TLS, signing or file failure throws before a
// thread starts.
int serve(const Options& options) {
  const fs::path& dir = options.dir;
  const fs::path& tls = options.tls;
  const std::string token = tokenIn(dir);

  std::vector<int> listeners;
  std::vector<int> nodePorts;
  for (int i = 0; i < options.nodes; ++i) {
    // With --first-node-port P, node i asks for port P+i. A taken port falls back to any free
    // port, so node ports are not always consecutive.
    listeners.push_back(boundSocket(SOCK_STREAM, options.firstNodePort ? options.firstNodePort + i : 0));
    if (::listen(listeners.back(), 64) != 0) throw std::runtime_error("listen failed");
    nodePorts.push_back(portOf(listeners.back()));
  }
  // Bound and never listening: a connect to it is refused, and no other program takes the port meanwhile.
  const int refusingSocket = boundSocket(SOCK_STREAM, 0);
  const int refusingPort = portOf(refusingSocket);
  const int ntpSocket = boundSocket(SOCK_DGRAM, options.ntpPort);

  // Loads server.pem and server-key.pem from the tls directory, which the pki command writes.
  httplib::SSLServer server((tls / "server.pem").c_str(), (tls / "server-key.pem").c_str());
  if (!server.is_valid()) throw std::runtime_error("cannot load " + (tls / "server.pem").string());
  int httpsPort = -1;
  // A wanted HTTPS port that cannot be bound falls back to any free port, like the other sockets.
  if (options.httpsPort && server.bind_to_port(kLoopback, options.httpsPort)) httpsPort = options.httpsPort;
  if (httpsPort < 0) httpsPort = server.bind_to_any_port(kLoopback);
  if (httpsPort <= 0) throw std::runtime_error("cannot bind the HTTPS port");

  const std::string base = "https://" + std::string(kLoopback) + ":" + std::to_string(httpsPort);
  const std::string link = base + "/sub/" + token;
  const std::string largeLink = link + "/5000";
  const std::string refusingLink = link + "/refusing";
  const std::string manifestUrl = base + "/d/movaro-update";
  // The import link carries the whole subscription URL as one percent-encoded query value.
  const std::string importLink = "movaro://import?url=" + percentEncoded(link);

  // The bodies are built once here and the handlers only copy them out, so every fetch returns the
  // same nodes.
  const std::string smallBody = subscriptionBody(demoNodes(nodePorts));
  const std::string largeBody = subscriptionBody(manyNodes(kLargeCount, nodePorts));
  const std::string refusingBody = subscriptionBody(refusingNodes(refusingPort));
  std::string packageBytes;
  std::string envelope;
  std::string packagePath;
  // With an update offer, the package is read into memory and the manifest signed before serving.
  // A read or signing failure therefore stops the server from starting.
  if (options.update) {
    packageBytes = readText(options.update->package);
    packagePath = "/packages/" + options.update->package.filename().string();
    envelope = signedManifest(*options.update, base + packagePath, packageBytes, dir);
    writeText(dir / "update-manifest.json", envelope);
  }

  // Builds a handler that keeps its own copies of body and title. The headers are made at each
  // request, so the expiry is four days after that request.
  const auto subscription = [](const std::string& body, const std::string& title) {
    return [body, title](const httplib::Request&, httplib::Response& response) {
      for (const auto& [name, value] : providerHeaders(title, Clock::now(), std::chrono::hours(24 * 4)))
        response.set_header(name, value);
      response.set_content(body, "text/plain; charset=utf-8");
    };
  };
  server.Get("/sub/" + token, subscription(smallBody, "沐岚演示订阅"));
  server.Get("/sub/" + token + "/5000", subscription(largeBody, "沐岚演示 · 5000 节点"));
  server.Get("/sub/" + token + "/refusing", subscription(refusingBody, "沐岚演示 · 拒绝连接"));
  // Captures by reference; serve joins the HTTPS thread before these locals go away. With no
  // update offer, envelope stays empty and this path answers 404.
  server.Get("/d/movaro-update", [&](const httplib::Request&, httplib::Response& response) {
    if (envelope.empty()) {
      response.status = 404;
      return;
    }
    response.set_content(envelope, "application/json");
  });
  // The package route exists only with an offer; its path is /packages/ followed by the package's
  // file name.
  if (!packagePath.empty()) {
    server.Get(packagePath, [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(packageBytes, "application/zip");
    });
  }
  server.Get("/generate_204", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.Get("/hotspot-detect.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kCaptivePage, "text/html");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Movaro sandbox\n", "text/plain");
  });
  // A second source of the Date header: calibration by HTTP date needs two answers.
  server.Get("/time", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Movaro sandbox clock\n", "text/plain");
  });
  // Runs after routing and sets Date in HTTP's IMF-fixdate form, for example "Sun, 06 Nov 1994
  // 08:49:37 GMT".
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    response.set_header("Date", utcText(Clock::now(), "%a, %d %b %Y %H:%M:%S GMT"));
  });

  const fs::path qr = dir / "subscription-qr.png";
  // The QR image encodes the plain subscription link, not the import link.
  writeQr(link, qr);
  const fs::path trafficFile = dir / "traffic.json";
  const std::string ntp = std::string(kLoopback) + ":" + std::to_string(portOf(ntpSocket));

  json hosts = json::object();
  // The base file's keys are kept except the four set below, which overwrite any same-named keys.
  // Text that is not valid JSON makes parse throw.
  if (options.outsideHostsBase) hosts = json::parse(readText(*options.outsideHostsBase));
  hosts["ntp_servers"] = ntp;
  hosts["no_content_url"] = base + "/generate_204";
  hosts["captive_portal_https_url"] = base + "/hotspot-detect.html";
  hosts["http_date_urls"] = {base + "/", base + "/time"};
  writeText(dir / "outside-hosts.json", hosts.dump(2) + "\n");
  // manifest is an empty string when no update is offered.
  writeText(dir / "endpoints.json", json{{"https_port", httpsPort},
                                         {"subscription", link},
                                         {"large_subscription", largeLink},
                                         {"refusing_subscription", refusingLink},
                                         {"refusing_port", refusingPort},
                                         {"import_link", importLink},
                                         {"manifest", options.update ? manifestUrl : ""},
                                         {"node_ports", nodePorts},
                                         {"ntp", ntp},
                                         {"qr", qr.string()},
                                         {"traffic_file", trafficFile.string()}}
                                        .dump(2) +
                                        "\n");

  // The server's threads must not take the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The mask is set before any thread is created, and new threads inherit it, so only sigwait
  // below receives these two signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  StopSignal stop;
  // listen_after_bind serves on the port bound earlier.
  std::thread https([&] { server.listen_after_bind(); });
  std::thread nodes([&] { serveListeners(listeners, stop); });
  std::thread clock([&] { serveNtp(ntpSocket, stop); });
  std::thread traffic([&] { driveTraffic(trafficFile, stop); });
  while (!server.is_running()) std::this_thread::yield();

  // This runs only after the HTTPS server reports running. The last line, "ready", flushed by
  // endl, tells a watching process the endpoints are up.
  std::cout << "Movaro demo subscription server\n"
            << "  subscription, 20 nodes:     " << link << "\n"
            << "  subscription, 5,000 nodes:  " << largeLink << "\n"
            << "  a node whose port refuses:  " << refusingLink << "\n"
            << "  QR image of the first link: " << qr.string() << "\n"
            << "  the first link to open:     " << importLink << "\n";
  if (options.update) std::cout << "  update manifest:            " << manifestUrl << "\n";
  std::cout << "ready" << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  // The eventfd stops the listener, NTP and traffic threads, and server.stop ends the HTTPS
  // thread. All four are joined before the sockets they use are closed.
  stop.raise();
  server.stop();
  for (auto* thread : {&https, &nodes, &clock, &traffic}) thread->join();
  for (int fd : listeners) ::close(fd);
  ::close(refusingSocket);
  ::close(ntpSocket);
  return 0;
}

int usage() {
  std::cerr << "usage: movaro-demo-server pki <dir> <host>...\n"
               "       movaro-demo-server qr <text> <out.png>\n"
               "       movaro-demo-server serve --dir <dir> [--tls <dir>] [--https-port N] [--first-node-port N] [--ntp-port N]\n"
               "           [--nodes N] [--outside-hosts-base FILE] [--update-package ZIP --update-version V\n"
               "           --update-build N --update-key PEM --update-tool PATH]\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // pki needs a directory and at least one host. The order matters, because issueServer and
  // issueSigningIdentity both read the CA that ensureAuthority keeps or makes.
  if (command == "pki" && argc >= 4) {
    ensureAuthority(argv[2]);
    issueServer(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    issueSigningIdentity(argv[2]);
    return 0;
  }
  if (command == "qr" && argc == 4) {
    writeQr(argv[2], argv[3]);
    return 0;
  }
  if (command != "serve") return usage();
  Options options;
  UpdateOffer offer;
  std::map<std::string, std::string> values;
  // serve's arguments are read as name and value pairs, and a later repeat of a name replaces the
  // earlier one. An odd count is rejected just after.
  for (int i = 2; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if ((argc - 2) % 2 != 0) return usage();
  // std::stoi throws on text that is not a number; main reports that and exits with status 1.
  const auto number = [&](const char* name, int fallback) {
    const auto it = values.find(name);
    return it == values.end() ? fallback : std::stoi(it->second);
  };
  for (const auto& [name, value] : values) {
    if (name == "--dir") options.dir = value;
    else if (name == "--tls") options.tls = value;
    else if (name == "--outside-hosts-base") options.outsideHostsBase = value;
    else if (name == "--update-package") offer.package = value;
    else if (name == "--update-version") offer.version = value;
    else if (name == "--update-build") offer.build = std::stoll(value);
    else if (name == "--update-key") offer.key = value;
    else if (name == "--update-tool") offer.tool = value;
    else if (name != "--https-port" && name != "--first-node-port" && name != "--ntp-port" && name != "--nodes")
      return usage();
  }
  options.httpsPort = number("--https-port", 0);
  options.firstNodePort = number("--first-node-port", 0);
  options.ntpPort = number("--ntp-port", 0);
  options.nodes = number("--nodes", 20);
  // A missing --dir or a node count below 1 shows usage.
  if (options.dir.empty() || options.nodes < 1) return usage();
  if (options.tls.empty()) options.tls = options.dir / "tls";
  // The update options take effect only with --update-package. Then version, key, tool and a build
  // of at least 1 are all required.
  if (!offer.package.empty()) {
    if (offer.version.empty() || offer.build < 1 || offer.key.empty() || offer.tool.empty()) return usage();
    options.update = offer;
  }
  return serve(options);
}

}  // namespace
}  // namespace movaro::sandbox

// Any exception ends the program with status 1 after printing its message. Usage errors return 2,
// and success returns 0.
int main(int argc, char** argv) {
  try {
    return movaro::sandbox::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "movaro-demo-server: " << e.what() << "\n";
    return 1;
  }
}
