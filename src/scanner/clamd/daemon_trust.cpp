// Matching a daemon to its configuration and telling whether that file is the one it runs with.
#include "scanner/clamd/daemon_trust.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/descriptors.hpp"

namespace vexatron {
namespace {

// Works out one ClamdTrust through a chain of checks: trust_for_daemon picks the candidate file
// whose LocalSocket is the daemon's socket, has it assessed, compares its last change with the
// daemon's start, and returns at the first check that fails with the reason in why_not. It reaches
// the system only through the probe it is given, and system_trust_probe ties that probe to the
// helpers here. Those learn a process id by connecting to the socket, then read names, start times
// and command lines from /proc. A helper that cannot learn something gives an empty result, which
// ends as a daemon that is not vouched for.
std::string quoted_list(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += i + 1 == lines.size() ? " and " : ", ";
    text += "\"" + lines[i] + "\"";
  }
  return text;
}

// Used when no file matched, so there is no assessment to tell which settings are missing, and
// both are named.
std::string all_alerts() {
  return quoted_list({"AlertExceedsMax yes", "AlertEncrypted yes"});
}

// Reads to the end of the file instead of asking its size first, since files under /proc report a
// size of 0.
std::optional<std::string> read_small_file(const std::string& path) {
  vexa::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    // Text past 1 MiB gives nothing rather than a cut-off text that a caller would parse as whole.
    if (text.size() > (1u << 20)) return std::nullopt;
  }
}

std::int64_t timespec_ns(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A process as /proc/PID/stat tells it: its name and when it started, in nanoseconds since the
// epoch. The kernel counts the start in clock ticks since boot; the end of that tick is taken,
// so that a file changed within the tick a daemon started in counts as before it (clamd reads
// its file well after its first tick).
struct ProcessStart {
  std::string name;
  std::int64_t started_ns = 0;
};

std::optional<ProcessStart> process_start(long pid) {
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto open = stat->find('(');
  // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
  // ')', and fields are counted only after that.
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStart p;
  p.name = stat->substr(open + 1, close - open - 1);
  // After the name: state (field 3) ... starttime (field 22).
  std::size_t at = close + 1;
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    const auto end = stat->find(' ', at);
    field = stat->substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Field 22 may be the last one in the text; running out before it means there is no start time
    // to read.
    if (end == std::string::npos && index < 22) return std::nullopt;
    at = end;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str()) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  // The start is counted from boot while file times are wall-clock times. Reading both clocks now
  // gives the offset between them. CLOCK_BOOTTIME also counts time spent suspended, as the
  // kernel's start time does.
  timespec boot{}, now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return std::nullopt;
  const std::int64_t tick_ns = 1'000'000'000 / per_second;
  // With 100 ticks a second a tick is 10,000,000 ns, so a start at tick 500 becomes 5,010,000,000
  // ns, the end of that tick. If the system has been up for 3600 s, the process started 3594.99 s
  // before now.
  const auto since_boot_ns = static_cast<std::int64_t>(ticks) * tick_ns + tick_ns;
  p.started_ns = timespec_ns(now) - (timespec_ns(boot) - since_boot_ns);
  return p;
}

// Arguments end in a zero byte, so "clamd", "-c", "/x" come back as three words, and the last zero
// adds no empty fourth. An argument that is empty is kept, so positions stay right. An unreadable
// command line gives no words, which clamd_config_argument takes as naming the default file.
std::vector<std::string> command_line(long pid) {
  std::vector<std::string> words;
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return words;
  std::size_t at = 0;
  while (at < text->size()) {
    const auto end = text->find('\0', at);
    words.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

// stat follows links, so two names of one socket or file give the same identity.
std::optional<FileIdentity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The process that listens at `socket`, as the kernel recorded it when it called listen().
std::optional<long> listener_pid(const std::string& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the closing zero, which the zeroed address
  // otherwise supplies.
  if (socket.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  vexa::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel gives 0 for a peer it cannot express in this process's PID namespace, and 0 names
  // no process to look up.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
    return std::nullopt;
  return peer.pid;
}

// The latest time any clamd process named `config` on its command line could have read it: the
// earliest start among them, since any of them may be the one behind the socket.
std::optional<std::int64_t> clamd_started_with(const ClamdConfigSource& config) {
  const FileIdentity wanted{static_cast<std::uint64_t>(config.device),
                            static_cast<std::uint64_t>(config.inode)};
  std::optional<std::int64_t> earliest;
  vexa::FolderListing proc(vexa::UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!proc) return std::nullopt;
  while (const char* name = proc.next()) {
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    // Only entries that are numbers throughout are processes; "self" or "meminfo" are passed over.
    if (end == name || *end != '\0') continue;
    // A process may end between the listing and this read; it is then skipped like one with
    // another name.
    const auto start = process_start(pid);
    if (!start || start->name != "clamd") continue;
    std::string file = clamd_config_argument(command_line(pid));
    // A relative name is the daemon's own, from where it was started.
    if (!file.starts_with('/')) file = "/proc/" + std::to_string(pid) + "/cwd/" + file;
    // An identity that cannot be had is also unequal to the wanted one, so such a process does not
    // count.
    if (identify(file) != wanted) continue;
    if (!earliest || start->started_ns < *earliest) earliest = start->started_ns;
  }
  return earliest;
}

}  // namespace

// The first option that names a file wins. Reading starts at 1 because word 0 is the program's own
// name.
std::string clamd_config_argument(const std::vector<std::string>& arguments) {
  constexpr std::string_view long_name = "config-file";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") break;
    if (a == "-c" && i + 1 < arguments.size()) return arguments[i + 1];
    if (a.starts_with("-c") && a.size() > 2) return a.substr(2);
    if (a.starts_with("--") && a.size() > 2) {
      const auto equals = a.find('=');
      // For "--conf=/x" the '=' is at 6, so the name is the 4 characters "conf". Without a '=' the
      // count is huge and substr stops at the end of the argument.
      const std::string_view name = std::string_view(a).substr(2, equals - 2);
      // An abbreviated long option counts too, as getopt_long accepts one: "--conf" is a beginning
      // of "config-file".
      if (!long_name.starts_with(name)) continue;
      if (equals != std::string::npos) return a.substr(equals + 1);
      if (i + 1 < arguments.size()) return arguments[i + 1];
    }
  }
  return std::string(clamd_default_config);
}

ClamdTrustProbe system_trust_probe() {
  ClamdTrustProbe probe;
  probe.read_config = [](const std::string& path) { return read_clamd_config(path); };
  probe.identify = [](const std::string& path) { return identify(path); };
  probe.started_ns = [](const std::string& socket,
                        const ClamdConfig& config) -> std::optional<std::int64_t> {
    const auto pid = listener_pid(socket);
    if (!pid) return std::nullopt;
    // The name is checked because the process that called listen() need not be clamd, and
    // another's start time says nothing of when clamd read its file.
    if (const auto start = process_start(*pid); start && start->name == "clamd")
      return start->started_ns;
    // Another process holds the socket for it: a service manager that starts clamd on demand.
    return clamd_started_with(config.source());
  };
  return probe;
}

ClamdTrust trust_for_daemon(const ClamdAddress& daemon,
                            const std::vector<std::string>& explicit_configs,
                            const ClamdTrustProbe& probe) {
  ClamdTrust trust;
  if (daemon.kind == ClamdAddress::Kind::tcp) {
    trust.why_not =
        "a daemon over TCP cannot be matched to its configuration here; --no-clamd checks in "
        "this process";
    return trust;
  }
  const auto socket = probe.identify(daemon.path);
  // Files named explicitly replace the standard ones; the two lists are never mixed.
  std::vector<std::string> candidates = explicit_configs;
  if (candidates.empty())
    for (const std::string_view path : clamd_conf_paths) candidates.emplace_back(path);

  std::optional<ClamdConfig> matched;
  std::vector<std::string> other_sockets;  // named files whose LocalSocket is another one
  std::string unreadable;
  for (const std::string& path : candidates) {
    auto read = probe.read_config(path);
    if (auto* error = std::get_if<std::string>(&read)) {
      // Only a file the user named is worth reporting as unreadable, and the first such error is
      // kept. A standard path that cannot be read is passed over silently.
      if (!explicit_configs.empty() && unreadable.empty()) unreadable = *error;
      continue;
    }
    ClamdConfig& config = std::get<ClamdConfig>(read);
    const auto local = config.value("LocalSocket");
    // Both `socket` and `local` must be present: without the test on `socket`, two failed lookups
    // would compare equal and match a file to a daemon that was not found.
    if (socket && local && probe.identify(std::string(*local)) == socket) {
      matched = std::move(config);
      break;
    }
    if (!explicit_configs.empty()) other_sockets.push_back(path);
  }
  if (!matched) {
    if (!unreadable.empty()) {
      trust.why_not = unreadable;
    } else if (!other_sockets.empty()) {
      trust.why_not = "the LocalSocket of " + other_sockets.front() + " is not " + daemon.path;
    } else {
      trust.why_not = "no clamd.conf names this socket: put " + all_alerts() +
                      " in the daemon's file, restart clamd and name the file with "
                      "--clamd-config";
    }
    return trust;
  }

  const ClamdConfig& config = *matched;
  const std::string& path = config.source().path;
  // Set before the remaining checks, so a caller learns which file was matched even when it does
  // not vouch.
  trust.config_path = path;
  const ClamdConfigAssessment assessment = assess_clamd_config(config);
  if (assessment.fault) {
    trust.why_not = path + " is not a file clamd runs with (" + *assessment.fault +
                    "); mend it and restart clamd";
    return trust;
  }
  const auto started = probe.started_ns(daemon.path, config);
  if (!started) {
    trust.why_not = "cannot tell when clamd started, so whether it read " + path +
                    " as it is now; restart clamd if it changed";
    return trust;
  }
  // A change at the very moment of the start counts as after it, so a tie is not vouched for. With
  // a start taken as 5.01 s, a change at 5.005 s passes and one at 5.01 s does not.
  if (config.source().last_change_ns() >= *started) {
    trust.why_not = path + " changed after clamd started, which reads it only then; restart clamd";
    return trust;
  }
  // Filled in only now that the file is known to be the one clamd read, and before the last check,
  // so they are there even when the daemon does not vouch. ClamdSession::scan relies on these
  // limits to turn away files above file_size and to choose between streaming and passing a
  // descriptor.
  trust.limits = assessment.limits;
  trust.config = config;
  trust.started_ns = started;
  if (!assessment.reports_unexamined) {
    trust.why_not = "add " + quoted_list(assessment.to_add) + " to " + path + " and restart clamd";
    return trust;
  }
  // Reached only when each earlier check has passed, so why_not is still empty here.
  trust.vouches = true;
  return trust;
}

}  // namespace vexatron
