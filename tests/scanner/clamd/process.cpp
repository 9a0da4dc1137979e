// Starting and stopping a real clamd for the tests.
#include "clamd/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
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
#include "scanner/clamd/config.hpp"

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

std::optional<std::string> ClamdProcess::restart(ClamdSettings settings) {
  stop();
  settings_ = std::move(settings);
  settings_.tcp = false;
  return launch();
}

std::string ClamdProcess::config_path() const {
  return (dir_.path() / "clamd.conf").string();
}

std::string ClamdProcess::log() const {
  std::ifstream in(dir_.path() / "clamd.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

// The lines of a configuration with `replaced` put in place of the first line of each name (clamd
// reads the first) and the others left out; names not in it are added at the end.
std::string with_settings(const std::string& text,
                          std::vector<std::pair<std::string, std::string>> replaced) {
  std::ostringstream out;
  std::istringstream in(text);
  std::vector<bool> written(replaced.size(), false);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find_first_of(" \t"));
    std::size_t i = 0;
    while (i < replaced.size() && replaced[i].first != name) ++i;
    if (i == replaced.size()) {
      out << line << "\n";
    } else if (!written[i]) {
      out << name << " " << replaced[i].second << "\n";
      written[i] = true;
    }
  }
  for (std::size_t i = 0; i < replaced.size(); ++i)
    if (!written[i]) out << replaced[i].first << " " << replaced[i].second << "\n";
  return out.str();
}

std::string group_name(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

// The user clamd turns into, when root starts it with a User line.
const passwd* daemon_user(const std::string& conf_text) {
  const ClamdConfig config = ClamdConfig::parse(conf_text);
  const std::string user(config.value("User").value_or(""));
  return ::geteuid() == 0 && !user.empty() ? ::getpwnam(user.c_str()) : nullptr;
}

}  // namespace

std::optional<std::string> ClamdProcess::launch() {
  const auto& d = dir_.path();
  std::vector<std::pair<std::string, std::string>> own = {
      {"DatabaseDirectory", (d / "db").string()},
      {"LocalSocket", local_address().path},
      {"LogFile", (d / "clamd.log").string()},
  };
  std::string base;
  if (settings_.debian) {
    std::ifstream in(debian_config);
    if (!in) return std::string("no ") + debian_config + " (Debian's clamav-daemon installs it)";
    base.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The socket's group is set by the daemon once it is that user.
    const passwd* user = daemon_user(base);
    own.emplace_back("LocalSocketGroup", group_name(user != nullptr ? user->pw_gid : ::getegid()));
    own.emplace_back("PidFile", (d / "clamd.pid").string());
  } else {
    own.emplace_back("Foreground", "yes");
    own.emplace_back("TemporaryDirectory", (d / "tmp").string());
    own.emplace_back("MaxThreads", "8");
  }
  if (settings_.tcp) {
    own.emplace_back("TCPSocket", std::to_string(port_));
    own.emplace_back("TCPAddr", "127.0.0.1");
  }
  if (!settings_.stream_max.empty()) own.emplace_back("StreamMaxLength", settings_.stream_max);
  if (settings_.log_clean) own.emplace_back("LogClean", "yes");
  if (settings_.read_timeout_s > 0)
    own.emplace_back("ReadTimeout", std::to_string(settings_.read_timeout_s));
  for (const auto& setting : settings_.settings) own.push_back(setting);
  const auto conf_path = dir_.write("clamd.conf", with_settings(base, own));
  // Debian's file names a user clamd turns into when started by root: it must reach its folder.
  if (const passwd* pw = daemon_user(base)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(d))
      ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    ::chown(d.c_str(), pw->pw_uid, pw->pw_gid);
  }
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
    ::execl(program.c_str(), program.c_str(), "--foreground=true", "-c", conf_arg.c_str(),
            static_cast<char*>(nullptr));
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
