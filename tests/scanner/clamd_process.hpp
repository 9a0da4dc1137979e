// A real clamd for the tests: started in the foreground with a configuration, a signature set
// and its sockets in a temporary folder, stopped (or killed) by its process id.
//
// The signature set is the tests' own: one body signature for a marker string and one hash
// signature for the standard EICAR test file. The daemon reports names of unsigned
// signatures with ".UNOFFICIAL" appended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "clamd_fake_peer.hpp"
#include "scanner/clamd_address.hpp"

namespace vexatron::test {

inline constexpr std::string_view eicar_text =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline constexpr std::string_view marker_text = "VEXATRON-CLAMD-TEST-MARKER-7f3a";
inline constexpr std::string_view eicar_signature = "Vexatron.Test.Eicar.UNOFFICIAL";
inline constexpr std::string_view marker_signature = "Vexatron.Test.Marker.UNOFFICIAL";

struct ClamdSettings {
  bool tcp = false;        // also listen on a loopback TCP port
  std::string stream_max;  // StreamMaxLength, e.g. "4K"; empty: clamd's default
  int read_timeout_s = 0;  // ReadTimeout, which also ends idle sessions; 0: clamd's default
};

class ClamdProcess {
 public:
  // The clamd binary the build found, or empty.
  static std::string binary();

  explicit ClamdProcess(ClamdSettings settings = {});
  ~ClamdProcess();
  ClamdProcess(const ClamdProcess&) = delete;
  ClamdProcess& operator=(const ClamdProcess&) = delete;

  // Starts it and waits until it answers a PING (at most a minute); false with `error` set.
  bool start(std::string& error);
  void kill();  // SIGKILL, as a crash would
  void stop();  // SIGTERM, waited for; SIGKILL after 10 s

  ClamdAddress local_address() const;
  std::optional<ClamdAddress> tcp_address() const;
  const TempDir& dir() const { return dir_; }

 private:
  void wait_exit(int timeout_ms);
  std::string log_tail() const;

  ClamdSettings settings_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vexatron::test
