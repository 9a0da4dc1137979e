// Starting and stopping a real clamd for the tests.
#include "clamd/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "scanner/clamd/client.hpp"

namespace vexatron::test {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago, or 0. clamd must bind it itself, so another
// process may take it in between: start() sees that in clamd's log and tries another.
std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

constexpr int port_tries = 10;

}  // namespace

std::string ClamdProcess::binary() {
  const std::string path = VEXATRON_CLAMD_BINARY;
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

ClamdProcess::ClamdProcess(ClamdSettings settings) : settings_(std::move(settings)) {}

ClamdProcess::~ClamdProcess() {
  stop();
}

ClamdAddress ClamdProcess::local_address() const {
  ClamdAddress a;
  a.kind = ClamdAddress::Kind::local;
  a.path = (dir_.path() / "clamd.sock").string();
  return a;
}

std::optional<ClamdAddress> ClamdProcess::tcp_address() const {
  if (!settings_.tcp) return std::nullopt;
  ClamdAddress a;
  a.kind = ClamdAddress::Kind::tcp;
  a.host = "127.0.0.1";
  a.port = port_;
  return a;
}

std::optional<std::string> ClamdProcess::start() {
  const auto& d = dir_.path();
  std::filesystem::create_directories(d / "tmp");
  // A copy in the temporary folder: on Debian the daemon's AppArmor profile lets it read /tmp,
  // not the source tree.
  std::error_code copy_error;
  std::filesystem::copy(VEXATRON_TEST_SIGNATURES, d / "db", copy_error);
  if (copy_error) return "cannot copy the test signatures: " + copy_error.message();
  if (!settings_.tcp) return launch();
  for (int attempt = 0; attempt < port_tries; ++attempt) {
    port_ = unused_loopback_port();
    if (port_ == 0) return "no free loopback port";
    if (auto error = launch()) return error;
    // clamd goes on without its TCP socket when the port is taken; the log says which.
    std::ifstream in(d / "clamd.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (log.find("TCP: Bound to [127.0.0.1]:" + std::to_string(port_)) != std::string::npos) {
      return std::nullopt;
    }
    stop();
    if (log.find("TCP: Cannot bind") == std::string::npos)
      return "clamd did not bind its TCP port: " + log_tail();
  }
  return "every loopback port tried was taken before clamd could bind it";
}

std::optional<std::string> ClamdProcess::launch() {
  const auto& d = dir_.path();
  std::ostringstream conf;
  conf << "Foreground yes\n"
       << "DatabaseDirectory " << (d / "db").string() << "\n"
       << "LocalSocket " << local_address().path << "\n"
       << "TemporaryDirectory " << (d / "tmp").string() << "\n"
       << "LogFile " << (d / "clamd.log").string() << "\n"
       << "MaxThreads 8\n";
  if (settings_.tcp) conf << "TCPSocket " << port_ << "\nTCPAddr 127.0.0.1\n";
  if (!settings_.stream_max.empty()) conf << "StreamMaxLength " << settings_.stream_max << "\n";
  if (settings_.log_clean) conf << "LogClean yes\n";
  if (settings_.read_timeout_s > 0) conf << "ReadTimeout " << settings_.read_timeout_s << "\n";
  const auto conf_path = dir_.write("clamd.conf", conf.str());
  std::error_code ignored;
  std::filesystem::remove(d / "clamd.log", ignored);  // the log of an earlier try

  const std::string program = binary();
  const std::string output = (d / "clamd.out").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const std::string conf_arg = conf_path.string();
    ::execl(program.c_str(), program.c_str(), "-c", conf_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return "fork failed";

  // The local socket is in this fixture's own folder, so the daemon that answers there is this
  // one, whoever else listens on TCP ports; by then it has bound its TCP port too, or failed to.
  ClamdTimeouts timeouts;
  timeouts.connect = 1000ms;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "clamd ended at start: " + log_tail();
    }
    auto connected = ClamdClient::connect(local_address(), timeouts);
    if (auto* client = std::get_if<std::unique_ptr<ClamdClient>>(&connected)) {
      if ((*client)->ping(2000ms, {}).kind == ClamdReply::Kind::pong) return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string error = "clamd did not answer within 60 s: " + log_tail();
  stop();
  return error;
}

void ClamdProcess::wait_exit(int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ClamdProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(10'000);
}

void ClamdProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_exit(10'000);
}

std::string ClamdProcess::log_tail() const {
  std::string text;
  for (const char* name : {"clamd.out", "clamd.log"}) {
    std::ifstream in(dir_.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

int ClamdProcess::files_logged() const {
  std::ifstream in(dir_.path() / "clamd.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(": OK") || line.ends_with(" FOUND")) ++n;
  }
  return n;
}

}  // namespace vexatron::test
