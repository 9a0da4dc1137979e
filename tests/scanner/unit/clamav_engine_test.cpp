// The libclamav engine through its sessions, with the tree's test signatures: a file is called
// clean only when every byte it holds was read and scanned. A file that says it is empty but has
// content is read to its end; one whose reads stop short of the size it gave, from a buffer or
// through libclamav's reader, is a read error; and a load whose settings libclamav refuses fails
// with words, instead of checking with other limits than it names.
#include "scanner/clamav/engine.hpp"

#include "scanner/clamav/database_read.hpp"
#include "scanner/clamav/identity.hpp"
#include "zip_fixture.hpp"

#include <clamav.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zip_fixture.hpp"

extern char** environ;

namespace vexatron {
namespace {

using ::testing::HasSubstr;

const std::string marker = std::string("VEXATRON-TEST-") + "INFECTION-1f4c2a";

std::unique_ptr<ClamavEngine> load(ClamavSettings settings) {
  settings.database = VEXATRON_TEST_SIGNATURES;
  auto loaded = ClamavEngine::load(settings);
  if (auto* error = std::get_if<EngineError>(&loaded)) {
    ADD_FAILURE() << error->message;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<ClamavEngine>>(loaded));
}

// An anonymous file of `size` bytes (a hole), to stand behind a read stand-in.
int file_of_size(off_t size) {
  const int fd = ::memfd_create("scanned", MFD_CLOEXEC);
  if (fd >= 0 && ::ftruncate(fd, size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The read stand-ins: each is what a file system answers. `content` is the bytes the file
// really has (the stand-in ignores the descriptor's own).
std::string content;
ssize_t reads_content(int, void* buffer, std::size_t count, off_t offset) {
  if (offset >= static_cast<off_t>(content.size())) return 0;
  const std::size_t n = std::min(count, content.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, content.data() + offset, n);
  return static_cast<ssize_t>(n);
}
// Past 4.5 MB the file gives at most 512 bytes a read, and nothing past 5 MB.
ssize_t reads_short_past_the_middle(int, void* buffer, std::size_t count, off_t offset) {
  constexpr off_t middle = 4608 * 1024, end = 5 * 1024 * 1024;
  if (offset >= end) return 0;
  std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(end - offset));
  if (offset + static_cast<off_t>(n) > middle) n = std::min<std::size_t>(n, 512);
  std::memset(buffer, 'x', n);
  return static_cast<ssize_t>(n);
}
ssize_t fails_with_eio(int, void*, std::size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST(ClamavEngine, AFileThatSaysItIsEmptyIsReadToItsEnd) {
  struct Case {
    const char* name;
    std::string content;
    Verdict::Kind kind;
    Unchecked why;
    std::uint64_t limit_bytes;
  };
  const std::vector<Case> cases = {
      {"the marker in a few bytes", "NAME=" + marker + "\n", Verdict::Kind::infected,
       Unchecked::other, 0},
      {"nothing at all", "", Verdict::Kind::clean, Unchecked::other, 0},
      {"clean text", "PATH=/usr/bin\n", Verdict::Kind::clean, Unchecked::other, 0},
      {"past the 4 MB it reads into memory", std::string(5 << 20, 'a'), Verdict::Kind::not_checked,
       Unchecked::too_large, 4u << 20},
  };
  ClamavSettings settings;
  settings.read = reads_content;
  const auto engine = load(settings);
  ASSERT_NE(engine, nullptr);
  const auto session = engine->open_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    content = c.content;
    const int fd = file_of_size(0);
    ASSERT_GE(fd, 0);
    const Verdict v = session->scan(fd, "empty-looking");
    ::close(fd);
    EXPECT_EQ(v.kind, c.kind) << v.reason;
    if (c.kind == Verdict::Kind::infected) {
      EXPECT_EQ(v.signature, "Vexatron.Test.Marker.UNOFFICIAL");
    }
    if (c.kind == Verdict::Kind::not_checked) {
      EXPECT_EQ(v.why, c.why);
      EXPECT_EQ(v.limit_bytes, c.limit_bytes);
    }
  }
}

// A real one: /proc/PID/environ has a size of 0 and holds the process's environment.
TEST(ClamavEngine, ProcEnvironHoldingTheMarkerIsFound) {
  int to_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  std::string variable = "SCANNED=" + marker;
  char* argv[] = {const_cast<char*>("cat"), nullptr};
  char* envp[] = {variable.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns once the child runs cat, so its environ is cat's own.
  const int spawned = ::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ASSERT_EQ(spawned, 0);
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  const bool sized_zero = fd >= 0 && ::fstat(fd, &status) == 0 && status.st_size == 0;
  Verdict v;
  if (fd >= 0) {
    const auto engine = load({});
    if (engine != nullptr) v = engine->open_session()->scan(fd, path);
    ::close(fd);
  }
  ::close(to_child[1]);  // cat reads the end of its input and ends
  int child_status = 0;
  ::waitpid(pid, &child_status, 0);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_TRUE(sized_zero) << "st_size " << status.st_size;
  EXPECT_EQ(v.kind, Verdict::Kind::infected) << v.reason;
  EXPECT_EQ(v.signature, "Vexatron.Test.Marker.UNOFFICIAL");
}

// Both ways a file is read: into the session's buffer up to 4 MB, through libclamav's reader
// above. Either way a read that ends before the size the file had, or fails, is a read error
// and never clean, which libclamav itself would make of it.
TEST(ClamavEngine, AReadThatStopsShortIsAReadError) {
  struct Case {
    const char* name;
    off_t size;
    PositionalRead read;
  };
  const std::vector<Case> cases = {
      {"buffer: ends at 7 of 4096 bytes", 4096,
       [](int, void* buffer, std::size_t count, off_t offset) -> ssize_t {
         if (offset >= 7) return 0;
         const std::size_t n = std::min<std::size_t>(count, 7 - static_cast<std::size_t>(offset));
         std::memset(buffer, 'a', n);
         return static_cast<ssize_t>(n);
       }},
      {"buffer: fails", 4096, fails_with_eio},
      {"reader: short reads past 4.5 MB of a 6 MB file", 6 << 20, reads_short_past_the_middle},
      {"reader: fails", 6 << 20, fails_with_eio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClamavSettings settings;
    settings.read = c.read;
    const auto engine = load(settings);
    ASSERT_NE(engine, nullptr);
    const int fd = file_of_size(c.size);
    ASSERT_GE(fd, 0);
    const Verdict v = engine->open_session()->scan(fd, "short");
    ::close(fd);
    EXPECT_EQ(v.kind, Verdict::Kind::not_checked);
    EXPECT_EQ(v.why, Unchecked::read_error) << v.reason;
  }
}

// A sysfs attribute says it has 4096 bytes and reads as a few: a short read no stand-in made.
TEST(ClamavEngine, ASysfsFileReadShortIsAReadError) {
  std::string found;
  for (const char* path :
       {"/sys/kernel/cpu_byteorder", "/sys/kernel/address_bits", "/sys/kernel/profiling",
        "/sys/kernel/uevent_seqnum", "/sys/kernel/warn_count", "/sys/kernel/oops_count"}) {
    struct stat status {};
    char bytes[8192];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::fstat(fd, &status) == 0 ? ::read(fd, bytes, sizeof bytes) : -1;
    ::close(fd);
    if (status.st_size == 4096 && n > 0 && n < 4096) {
      found = path;
      break;
    }
  }
  if (found.empty()) GTEST_SKIP() << "no readable sysfs file of st_size 4096 under /sys/kernel";
  const auto engine = load({});
  ASSERT_NE(engine, nullptr);
  const int fd = ::open(found.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Verdict v = engine->open_session()->scan(fd, found);
  ::close(fd);
  EXPECT_EQ(v.kind, Verdict::Kind::not_checked) << found;
  EXPECT_EQ(v.why, Unchecked::read_error) << found;
  EXPECT_THAT(v.reason, HasSubstr(" of 4096 bytes"));
}

// The stand-ins for cl_engine_set_num: one field refused, or one taken without being kept.
int refuse_file_size(cl_engine* engine, int field, long long value) {
  if (field == CL_ENGINE_MAX_FILESIZE) return CL_EARG;
  return cl_engine_set_num(engine, static_cast<cl_engine_field>(field), value);
}
int ignore_recursion(cl_engine* engine, int field, long long value) {
  if (field == CL_ENGINE_MAX_RECURSION) return CL_SUCCESS;
  return cl_engine_set_num(engine, static_cast<cl_engine_field>(field), value);
}
int refuse_the_cache(cl_engine* engine, int field, long long value) {
  if (field == CL_ENGINE_DISABLE_CACHE) return CL_EMEM;
  return cl_engine_set_num(engine, static_cast<cl_engine_field>(field), value);
}

TEST(ClamavEngine, ASettingLibclamavDoesNotTakeFailsTheLoad) {
  struct Case {
    const char* name;
    bool thorough;
    EngineNumberSetter set;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"/s's file size limit refused", true, refuse_file_size,
       std::string("libclamav: cannot set the file size limit of /s: ") + cl_strerror(CL_EARG)},
      {"/s's nesting limit not kept", true, ignore_recursion,
       "libclamav: cannot set the nesting limit of /s: it keeps 17 instead of 32"},
      {"the cache not turned off", false, refuse_the_cache,
       std::string("libclamav: cannot set its cache of clean files off: ") + cl_strerror(CL_EMEM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClamavSettings settings;
    settings.database = VEXATRON_TEST_SIGNATURES;
    settings.thorough = c.thorough;
    settings.set_number = c.set;
    auto loaded = ClamavEngine::load(settings);
    const auto* error = std::get_if<EngineError>(&loaded);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, EngineError::Kind::failed);
    EXPECT_THAT(error->message, HasSubstr(c.says));
  }
  // Taken, the same settings load.
  ClamavSettings settings;
  settings.database = VEXATRON_TEST_SIGNATURES;
  settings.thorough = true;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ClamavEngine>>(ClamavEngine::load(settings)));
}

// libclamav makes a folder of its own in the scratch folder for every scan. Where it cannot (the
// scratch folder's file system full, or the folder removed under a running check), it logs an
// error and answers "clean" of archives whose members it never unpacked, and of what it then
// never matched at all.
TEST(ClamavEngine, AScanLibclamavCouldNotCarryOutIsNeverClean) {
  ClamavSettings settings;
  settings.scratch_folder = "/nonexistent/vexatron-scratch";
  auto engine = load(settings);
  ASSERT_TRUE(engine);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a zip holding the marker", testing::nested_zip("m.com", marker, 1)},
      {"archives nested three deep", testing::nested_zip("m.com", marker, 3)},
      {"a deflated member of 6 MB", testing::deflated_zeros_zip("m.com", 6u << 20, marker)},
      {"a plain file of text", std::string(3000, 't')},
  };
  auto session = engine->open_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::memfd_create("scanned", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    const Verdict v = session->scan(fd, c.name);
    ::close(fd);
    EXPECT_EQ(v.kind, Verdict::Kind::not_checked);
    EXPECT_EQ(v.why, Unchecked::other);
    EXPECT_THAT(v.reason, HasSubstr("libclamav: Can't create temporary directory"));
  }
  // With a scratch folder it can use, the same engine finds the marker in each archive.
  // Not named as the scanner names its own scratch folders, which a check sweeps when stale.
  char folder[] = "/tmp/engine-test-scratch-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  settings.scratch_folder = folder;
  auto working = load(settings);
  ASSERT_TRUE(working);
  auto good = working->open_session();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    const int fd = ::memfd_create("scanned", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, cases[i].bytes.data(), cases[i].bytes.size()),
              static_cast<ssize_t>(cases[i].bytes.size()));
    const Verdict v = good->scan(fd, cases[i].name);
    EXPECT_EQ(v.kind, Verdict::Kind::infected) << v.reason;
    ::close(fd);
  }
  ::rmdir(folder);
}

// What the load set last, field by field, through the real setter.
std::map<int, long long> set_last;
int record_setting(cl_engine* engine, int field, long long value) {
  set_last[field] = value;
  return cl_engine_set_num(engine, static_cast<cl_engine_field>(field), value);
}

// A memory file holding `bytes`.
int file_holding(const std::string& bytes) {
  const int fd = ::memfd_create("scanned", MFD_CLOEXEC);
  if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The limits the user chose are the engine's, over /s's; a file past one is not checked, named
// with the limit it met, and with no word of /s, which does not change a limit the user set.
TEST(ClamavEngine, TheUsersLimitsAreTheEnginesAndTheirVerdictsNameThem) {
  struct Case {
    const char* name;
    ScanLimits limits;
    bool thorough;
    std::string file;
    Verdict::Kind kind;
    Unchecked why;
    std::uint64_t limit_bytes;
    std::map<int, long long> set;  // among what the load set
  };
  const std::string big(3000, 'x');
  const std::string two = testing::zip_archive({{"a.txt", "first member"}, {"b.txt", "second"}});
  const std::string nested = testing::nested_zip("inner.txt", "plain text", 3);
  const std::vector<Case> cases = {
      {"none", {}, false, big, Verdict::Kind::clean, Unchecked::other, 0, {}},
      {"a file size",
       {1024, 0, 0, 0},
       false,
       big,
       Verdict::Kind::not_checked,
       Unchecked::too_large,
       1024,
       {{CL_ENGINE_MAX_FILESIZE, 1024}}},
      {"a file size over /s's",
       {1024, 0, 0, 0},
       true,
       big,
       Verdict::Kind::not_checked,
       Unchecked::too_large,
       1024,
       {{CL_ENGINE_MAX_FILESIZE, 1024}, {CL_ENGINE_MAX_SCANSIZE, 2047ll << 20}}},
      {"a scan size",
       {0, 2048, 0, 0},
       false,
       big,
       Verdict::Kind::not_checked,
       Unchecked::too_large,
       2048,
       {{CL_ENGINE_MAX_SCANSIZE, 2048}}},
      {"a file size the file is within",
       {3000, 0, 0, 0},
       false,
       big,
       Verdict::Kind::clean,
       Unchecked::other,
       0,
       {{CL_ENGINE_MAX_FILESIZE, 3000}}},
      {"a file count",
       {0, 0, 1, 0},
       false,
       two,
       Verdict::Kind::not_checked,
       Unchecked::too_many_files,
       0,
       {{CL_ENGINE_MAX_FILES, 1}}},
      {"a nesting depth",
       {0, 0, 0, 1},
       true,
       nested,
       Verdict::Kind::not_checked,
       Unchecked::too_deep,
       0,
       {{CL_ENGINE_MAX_RECURSION, 1}, {CL_ENGINE_MAX_FILES, 100000}}},
      {"a nesting depth the file is within",
       {0, 0, 0, 10},
       false,
       nested,
       Verdict::Kind::clean,
       Unchecked::other,
       0,
       {{CL_ENGINE_MAX_RECURSION, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_last.clear();
    ClamavSettings settings;
    settings.thorough = c.thorough;
    settings.limits = c.limits;
    settings.set_number = record_setting;
    const auto engine = load(settings);
    ASSERT_NE(engine, nullptr);
    for (const auto& [field, value] : c.set) EXPECT_EQ(set_last[field], value) << field;
    const int fd = file_holding(c.file);
    ASSERT_GE(fd, 0);
    const Verdict v = engine->open_session()->scan(fd, "file");
    ::close(fd);
    EXPECT_EQ(v.kind, c.kind) << v.reason;
    if (c.kind != Verdict::Kind::not_checked) continue;
    EXPECT_EQ(v.why, c.why);
    EXPECT_EQ(v.limit_bytes, c.limit_bytes);
    EXPECT_FALSE(v.thorough_raises);
  }
}

// A verdict kept under one set of limits is not taken for another's: the limits are part of
// the check's identity, as /s is.
TEST(ClamavIdentity, TheLimitsArePartOfTheCheck) {
  auto read = read_database_info(VEXATRON_TEST_SIGNATURES);
  ASSERT_TRUE(std::holds_alternative<DatabaseInfo>(read));
  const DatabaseInfo& database = std::get<DatabaseInfo>(read);
  const auto identity = [&](ScanLimits limits, bool thorough = false) {
    ClamavSettings settings;
    settings.database = VEXATRON_TEST_SIGNATURES;
    settings.thorough = thorough;
    settings.limits = limits;
    return clamav_check_identity(settings, database);
  };
  const std::vector<ScanLimits> each = {
      {}, {1024, 0, 0, 0}, {2048, 0, 0, 0}, {0, 1024, 0, 0}, {0, 0, 1024, 0}, {0, 0, 0, 1024}};
  std::set<std::string> seen;
  for (const ScanLimits& limits : each) {
    EXPECT_EQ(identity(limits), identity(limits));
    seen.insert(identity(limits));
  }
  EXPECT_EQ(seen.size(), each.size());
  EXPECT_NE(identity({1024, 0, 0, 0}), identity({1024, 0, 0, 0}, true));
}

}  // namespace
}  // namespace vexatron
