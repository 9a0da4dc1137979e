// The check identity of a check with libclamav in this process, loading nothing.
#include "scanner/clamav/identity.hpp"

#include <clamav.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include "scanner/check_identity.hpp"

namespace vexatron {

namespace {

// A program file's identity: a rebuild or an upgrade of the same version (a patched library
// keeps its version number) is another check, since the scan options live in the code.
std::string file_identity(const char* path) {
  struct stat status {};
  if (path == nullptr || ::stat(path, &status) != 0) return "unknown";
  return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
         std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) +
         "." + std::to_string(status.st_ctim.tv_nsec);
}

std::string library_identity() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&cl_retver), &info) == 0) return "unknown";
  return file_identity(info.dli_fname);
}

}  // namespace

std::string clamav_check_identity(const ClamavSettings& settings, const DatabaseInfo& database) {
  // Every setting is named here, so that one added to ClamavSettings does not build until it is
  // either put into the identity or said to change no verdict.
  const auto& [folder, thorough, stop, scratch, stopped_while_loading, watch_layers, read,
               set_number, limits] = settings;
  (void)folder;   // the database's files stand for it, below
  (void)stop;     // an interrupted file is never kept, so the stop flag changes no kept verdict
  (void)scratch;  // where libclamav puts its scratch files changes no verdict
  (void)stopped_while_loading;  // what a signal during the load does changes no verdict
  (void)read;                   // a test's stand-in for pread; a file read short is never kept
  (void)set_number;             // a test's stand-in; a setting refused fails the load
  CheckFacts facts;
  facts.scanner_version = VEXATRON_VERSION;
  facts.engine_version = cl_retver();
  // The scan options and limits follow from /s, the user's limits (engine.cpp) and the code;
  // the load options are libclamav's standard set. A file that a smaller limit would leave
  // unexamined is clean under a larger one: the verdicts of one set of limits are not another's.
  facts.settings = {{"thorough", thorough ? "1" : "0"},
                    {"max file size", std::to_string(limits.file_size_bytes)},
                    {"max scan size", std::to_string(limits.scan_size_bytes)},
                    {"max files", std::to_string(limits.files)},
                    {"max recursion", std::to_string(limits.recursion)},
                    {"layers watched", watch_layers ? "1" : "0"},
                    {"load options", std::to_string(static_cast<unsigned>(CL_DB_STDOPT))},
                    {"scanner file", file_identity("/proc/self/exe")},
                    {"engine file", library_identity()}};
  facts.database = database;
  return check_identity(facts);
}

std::string clamav_version() {
  return std::string("libclamav ") + cl_retver();
}

}  // namespace vexatron
