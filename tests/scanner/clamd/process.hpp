// A real clamd for the tests: started in the foreground with a configuration, a signature set
// and its sockets in a temporary folder of its own (mkdtemp), stopped (or killed) by its
// process id. Nothing is fixed: no socket path, no folder name, no port, so the suite can run
// from several checkouts at once. Only a daemon that is to be reached over TCP gets a port, and
// a port taken by another process before clamd could bind it is replaced by another.
//
// The signatures are a copy of the tree's own test set (src/scanner/signatures), which the
// in-process engine's tests load too. The daemon reports names of unsigned signatures with
// ".UNOFFICIAL" appended, as libclamav does in this process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clamd/fake_peer.hpp"
#include "scanner/clamd/address.hpp"
#include "temp_tree.hpp"

namespace vexatron::test {

inline const std::string eicar_text = testing::eicar();
inline const std::string marker_text = testing::infection_marker();
inline constexpr std::string_view eicar_signature = "Vexatron.Test.Eicar.UNOFFICIAL";
inline constexpr std::string_view marker_signature = "Vexatron.Test.Marker.UNOFFICIAL";

struct ClamdSettings {
  bool tcp = false;        // also listen on a loopback TCP port
  std::string stream_max;  // StreamMaxLength, e.g. "4K"; empty: clamd's default
  int read_timeout_s = 0;  // ReadTimeout, which also ends idle sessions; 0: clamd's default
  bool log_clean = false;  // a log line for every file found clean, as well as for findings
  // Start from Debian's /etc/clamav/clamd.conf as it is, changing only the socket,
  // LocalSocketGroup, the pid file, the log file and the database folder; clamd runs in the
  // foreground by its command line, as Debian's service starts it.
  bool debian = false;
  // Settings put in place of the file's own line of that name, or added: the Alert settings
  // ({"AlertExceedsMax", "yes"}, ...) and limits ({"MaxFileSize", "1M"}, ...).
  std::vector<std::pair<std::string, std::string>> settings;
};

// The two settings that make a daemon report what it cut short or could not open.
inline const std::vector<std::pair<std::string, std::string>> alerts_on = {
    {"AlertExceedsMax", "yes"}, {"AlertEncrypted", "yes"}};

class ClamdProcess {
 public:
  // The clamd binary the build found, or empty.
  static std::string binary();

  explicit ClamdProcess(ClamdSettings settings = {});
  ~ClamdProcess();
  ClamdProcess(const ClamdProcess&) = delete;
  ClamdProcess& operator=(const ClamdProcess&) = delete;

  // Starts it and waits until it answers a PING on its local socket (at most a minute) and,
  // with `tcp`, has bound its port; nothing then, else why not.
  std::optional<std::string> start();
  // Stops it and starts it again in the same folder, on the same database, with `settings` in
  // its configuration; nothing then, else why not. Not for a daemon on TCP.
  std::optional<std::string> restart(ClamdSettings settings);
  void kill();  // SIGKILL, as a crash would
  void stop();  // SIGTERM, waited for; SIGKILL after 10 s

  ClamdAddress local_address() const;
  std::optional<ClamdAddress> tcp_address() const;
  const TempDir& dir() const { return dir_; }
  // The configuration it was started with, and its log so far.
  std::string config_path() const;
  std::string log() const;
  static constexpr const char* debian_config = "/etc/clamav/clamd.conf";
  // Lines of its log that tell of a scanned file (" OK" or " FOUND").
  int files_logged() const;

 private:
  // One start with the port in port_: the daemon running and answering, or why not.
  std::optional<std::string> launch();
  void wait_exit(int timeout_ms);
  std::string log_tail() const;

  ClamdSettings settings_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vexatron::test
