// The scanner's one private scratch folder, where libclamav writes what it unpacks. It is made
// with mkdtemp, under TMPDIR when that is set, else on /dev/shm when that is a tmpfs (libclamav
// makes and removes a folder for every file it scans, which costs next to nothing in memory and
// queues on the parent's lock on a disk), else under /tmp; and removed on every way out.
//
// A live scanner holds an flock on its folder for as long as it runs, and the kernel lets go of
// it when the process ends however it ends. So a folder of this user whose lock can be taken was
// left by a scanner that is gone (killed, or crashed), and the next start removes it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/descriptors.hpp"

namespace vexatron {

class ScratchFolder {
 public:
  // Makes and locks the folder, or says why it could not: the folder tried, and what failed.
  // `tmpdir`: the value of TMPDIR, or null. `between` runs between making a folder and locking
  // it: for tests of what another scanner may do in that instant.
  [[nodiscard]] static std::variant<std::unique_ptr<ScratchFolder>, std::string> make(
      const char* tmpdir, const std::function<void()>& between = {});
  ~ScratchFolder() { remove(); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder and all in it; safe to call twice, and from the thread that ends the
  // program while others still scan and write into it: once this returns the folder is gone,
  // and nothing can be written there, unless it could not be removed at all.
  void remove();

  // The folders where scratch folders are made, the first being where this one goes.
  static std::vector<std::string> parents(const char* tmpdir);
  // Removes the scratch folders under `parent` that belong to `user` and whose scanner is gone.
  // Returns how many were removed.
  static int remove_stale(const std::string& parent, uid_t user);

  static constexpr const char* name_prefix = "vexatron-scratch-";

 private:
  ScratchFolder(std::string path, vexa::UniqueFd lock)
      : path_(std::move(path)), lock_fd_(std::move(lock)) {}

  std::mutex mutex_;
  std::string path_;        // empty once removed
  vexa::UniqueFd lock_fd_;  // holds the folder's lock
};

}  // namespace vexatron
