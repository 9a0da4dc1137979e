// Files a daemon does not examine to their end, through real clamd processes on Debian's own
// settings (its /etc/clamav/clamd.conf, changing only the socket, LocalSocketGroup, the pid
// file, the log file and the database folder), once as they are and once with AlertExceedsMax
// and AlertEncrypted on. Row by row: what the daemon itself answers for each file sent by
// descriptor, and what vexatron makes of it. A file it did not examine is never a finding and
// never deleted; a check through the daemon as it stands is never "clean" with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "clamd/process.hpp"
#include "scanner/clamd/client.hpp"
#include "scanner_process.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::alerts_on;
using test::ClamdProcess;
using test::ClamdSettings;
using testing::eicar;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

#define SKIP_WITHOUT_DEBIAN_CLAMD()                                                        \
  if (ClamdProcess::binary().empty()) GTEST_SKIP() << "clamd is not installed";            \
  if (!std::filesystem::exists(ClamdProcess::debian_config))                               \
    GTEST_SKIP() << ClamdProcess::debian_config << " is missing (Debian's clamav-daemon)"; \
  static_assert(true)

// The program that makes 7z archives, or empty (tools/setup installs Debian's 7zip).
std::string seven_zip() {
  for (const char* name : {"7zz", "7z"}) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/"}) {
      const std::string path = std::string(folder) + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return {};
}

// `tail` at the end of a file of `size` bytes whose rest is a hole.
std::string sparse_with_tail(const TempTree& tree, const std::string& name, off_t size,
                             const std::string& tail) {
  const std::string path = tree.write(name, "");
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(size - static_cast<off_t>(tail.size()));
  out << tail;
  return out.good() ? path : std::string();
}

// More members than clamd's MaxFiles (10000), the EICAR text last.
std::string crowded_zip() {
  std::vector<testing::ZipMember> members;
  for (int i = 0; i < 10'000; ++i) members.push_back({"m" + std::to_string(i), "x"});
  members.push_back({"last.com", eicar()});
  return testing::zip_archive(members);
}

// The FUSE file system of faulty_fs.cpp mounted on a folder of `tree`; unmounted when this goes.
class FaultyMount {
 public:
  explicit FaultyMount(const TempTree& tree) : mount_(tree.path("faulty")) {
    std::filesystem::create_directories(mount_);
    const std::string program = VEXATRON_FAULTY_FS;
    if (program.empty() || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), mount_.c_str(), "-f", "-o", "allow_other",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the kernel lists the mount, or the program gives up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!mounted_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::ifstream mounts("/proc/self/mountinfo");
      for (std::string line; std::getline(mounts, line);)
        if (line.find(" " + mount_ + " ") != std::string::npos) mounted_ = true;
      if (!mounted_) std::this_thread::sleep_for(10ms);
    }
  }
  ~FaultyMount() {
    if (pid_ <= 0) return;
    if (mounted_) std::system(("fusermount -u '" + mount_ + "' 2>/dev/null").c_str());
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FaultyMount(const FaultyMount&) = delete;
  FaultyMount& operator=(const FaultyMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const { return mount_ + "/" + name; }

 private:
  std::string mount_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// What the daemon answers for the file at `path` passed by descriptor, in its own words:
// "OK", "NAME FOUND" or "TEXT ERROR".
std::string daemon_answer(const ClamdAddress& daemon, const std::string& path) {
  auto connected = ClamdClient::connect(daemon, ClamdTimeouts{});
  if (auto* error = std::get_if<std::string>(&connected)) return "cannot connect: " + *error;
  auto& client = *std::get<std::unique_ptr<ClamdClient>>(connected);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path;
  const ClamdReply reply = client.scan(fd, ClamdTransfer::descriptor);
  ::close(fd);
  switch (reply.kind) {
    case ClamdReply::Kind::clean:
      return "OK";
    case ClamdReply::Kind::found:
      return reply.text + " FOUND";
    case ClamdReply::Kind::file_error:
      return reply.text + " ERROR";
    default:
      return "no answer: " + reply.text;
  }
}

class UnexaminedThroughClamd : public ::testing::Test {
 protected:
  void SetUp() override {
    env["XDG_DATA_HOME"] = tree.path("data");
    env["HOME"] = tree.path("home");
  }
  Ran check(const ClamdProcess& daemon, const std::string& what, const std::string& switches,
            bool with_config = true) {
    std::vector<std::string> arguments = {"--no-wait", "--clamd", daemon.local_address().text()};
    if (with_config) {
      arguments.push_back("--clamd-config");
      arguments.push_back(daemon.config_path());
    }
    arguments.push_back(what + ":" + switches);
    RunOptions options;
    options.environment = env;
    options.timeout = 120s;
    return run_scanner(arguments, options);
  }

  TempTree tree;
  std::map<std::string, std::string> env;
};

constexpr std::string_view not_vouched =
    "The daemon is not known to report the files it cut short or could not open, so \"clean\" "
    "is not vouched for: ";

TEST_F(UnexaminedThroughClamd, EachFileIsNotCheckedWithItsReasonWhateverTheDaemonsAlerts) {
  SKIP_WITHOUT_DEBIAN_CLAMD();
  ClamdSettings stock;
  stock.debian = true;
  ClamdSettings alerting = stock;
  alerting.settings = alerts_on;
  ClamdProcess off(stock);
  ClamdProcess on(alerting);
  ASSERT_EQ(off.start(), std::nullopt);
  ASSERT_EQ(on.start(), std::nullopt);
  FaultyMount faulty(tree);

  struct Row {
    const char* name;
    std::function<std::string()> make;  // the file's path; empty: the row cannot be made here
    const char* stock_answer;           // the daemon's, by descriptor, alerts off
    const char* alerting_answer;        // alerts on
    // vexatron's words on the file through the stock daemon: empty when it is counted as
    // checked (the daemon said OK) and the summary says the daemon does not vouch for it.
    const char* through_stock;
    const char* through_alerting;
  };
  const std::string archiver = seven_zip();
  const Row rows[] = {
      {"30 MB, EICAR at its end",
       [&] { return sparse_with_tail(tree, "big.com", 30 << 20, eicar()); }, "OK",
       "Heuristics.Limits.Exceeded.MaxFileSize FOUND",
       "not checked (too large for the daemon's limit of 25 MB)",
       "not checked (too large for the daemon's limit of 25 MB)"},
      {"ZipCrypto zip",
       [&] {
         return tree.write("locked.zip", testing::zip_archive({{"e.com", eicar()}}, "pw"));
       },
       "OK", "Heuristics.Encrypted.Zip FOUND", "", "not checked (encrypted)"},
      {"7z with its headers encrypted",
       [&]() -> std::string {
         if (archiver.empty()) return {};
         const std::string inside = tree.write("seven/e.com", eicar());
         const std::string archive = tree.path("locked.7z");
         const std::string command = "'" + archiver + "' a -psecret -mhe=on '" + archive + "' '" +
                                     inside + "' >/dev/null 2>&1";
         return std::system(command.c_str()) == 0 ? archive : std::string();
       },
       "OK", "Heuristics.Encrypted.7Zip FOUND", "", "not checked (encrypted)"},
      {"PDF with a user password",
       [&] { return tree.write("locked.pdf", testing::encrypted_pdf()); }, "OK",
       "Heuristics.Encrypted.PDF FOUND", "", "not checked (encrypted)"},
      {"zip of 10,001 members", [&] { return tree.write("crowd.zip", crowded_zip()); }, "OK",
       "Heuristics.Limits.Exceeded.MaxFiles FOUND", "",
       "not checked (too many files in the archive)"},
      {"archives nested 18 deep",
       [&] { return tree.write("deep.zip", testing::nested_zip("e.com", eicar(), 18)); }, "OK",
       "Heuristics.Limits.Exceeded.MaxRecursion FOUND", "",
       "not checked (archives nested too deep)"},
      {"reads fail with EIO at 10 MiB",
       [&] { return faulty.mounted() ? faulty.path("eio.bin") : std::string(); }, "OK", "OK",
       "not checked (read error: Input/output error)",
       "not checked (read error: Input/output error)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = row.make();
    if (file.empty()) {
      ADD_FAILURE() << "cannot make this file here: " << (archiver.empty() ? "no 7zz; " : "")
                    << (faulty.mounted() ? "" : "the FUSE file system did not mount");
      continue;
    }
    EXPECT_EQ(daemon_answer(off.local_address(), file), row.stock_answer);
    EXPECT_EQ(daemon_answer(on.local_address(), file), row.alerting_answer);

    const Ran stock_run = check(off, file, "/g/l");
    EXPECT_EQ(stock_run.exit_code, 3) << stock_run.out << stock_run.err;
    EXPECT_THAT(stock_run.out, Not(HasSubstr("infected with")));
    if (std::string_view(row.through_stock).empty()) {
      EXPECT_THAT(stock_run.out, HasSubstr("Files checked: 1,"));
      EXPECT_THAT(stock_run.out,
                  HasSubstr(std::string(not_vouched) + "clamd at " + off.local_address().text() +
                            ": add \"AlertExceedsMax yes\" and \"AlertEncrypted yes\" to " +
                            off.config_path() + " and restart clamd\n"));
    } else {
      EXPECT_THAT(stock_run.out, HasSubstr(file + ": " + row.through_stock + "\n"));
      EXPECT_THAT(stock_run.out, HasSubstr("Files checked: 0,"));
    }

    const Ran alerting_run = check(on, file, "/g/l");
    EXPECT_EQ(alerting_run.exit_code, 3) << alerting_run.out << alerting_run.err;
    EXPECT_THAT(alerting_run.out, HasSubstr(file + ": " + row.through_alerting + "\n"));
    EXPECT_THAT(alerting_run.out, HasSubstr("Files checked: 0,"));
    EXPECT_THAT(alerting_run.out, Not(HasSubstr("infected with")));
    EXPECT_THAT(alerting_run.out, Not(HasSubstr(std::string(not_vouched))));
  }
}

// The daemon's own limits, from its file: a smaller MaxFileSize is said before the file is sent,
// and with a scan time the daemon cannot keep the daemon's answer is read as such.
TEST_F(UnexaminedThroughClamd, TheDaemonsOwnLimitsAreNamed) {
  SKIP_WITHOUT_DEBIAN_CLAMD();
  ClamdSettings small;
  small.debian = true;
  small.settings = {{"MaxFileSize", "1M"}};
  ClamdSettings hasty;
  hasty.debian = true;
  hasty.settings = alerts_on;
  hasty.settings.emplace_back("MaxScanTime", "1");
  ClamdProcess limited(small);
  ClamdProcess timed(hasty);
  ASSERT_EQ(limited.start(), std::nullopt);
  ASSERT_EQ(timed.start(), std::nullopt);

  const std::string big = sparse_with_tail(tree, "five.com", 5 << 20, eicar());
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(daemon_answer(limited.local_address(), big), "OK");
  const Ran ran = check(limited, big, "/g/l");
  EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;
  EXPECT_THAT(ran.out,
              HasSubstr(big + ": not checked (too large for the daemon's limit of 1 MB)\n"));

  const std::string crowd = tree.write("crowd.zip", crowded_zip());
  EXPECT_EQ(daemon_answer(timed.local_address(), crowd),
            "Heuristics.Limits.Exceeded.MaxScanTime FOUND");
  const Ran slow = check(timed, crowd, "/g/l");
  EXPECT_EQ(slow.exit_code, 3) << slow.out << slow.err;
  EXPECT_THAT(slow.out, HasSubstr(crowd + ": not checked (scan time exceeded)\n"));
}

// Under /x a file the daemon could not open is not a finding, so it stays; a real finding beside
// it goes.
TEST_F(UnexaminedThroughClamd, DeleteLeavesWhatTheDaemonCouldNotOpen) {
  SKIP_WITHOUT_DEBIAN_CLAMD();
  ClamdSettings alerting;
  alerting.debian = true;
  alerting.settings = alerts_on;
  ClamdProcess on(alerting);
  ASSERT_EQ(on.start(), std::nullopt);
  const std::string pdf = tree.write("t/locked.pdf", testing::encrypted_pdf());
  const std::string found = tree.write("t/eicar.com", eicar());
  const Ran ran = check(on, tree.path("t"), "/x/g/l");
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(pdf + ": not checked (encrypted)\n"));
  EXPECT_THAT(ran.out, HasSubstr("Infected: 1, quarantined: 0, deleted: 1"));
  EXPECT_TRUE(std::filesystem::exists(pdf));
  EXPECT_FALSE(std::filesystem::exists(found));
}

// A file that says it has no bytes is streamed, so that the daemon sees what it holds rather
// than believing its size.
TEST_F(UnexaminedThroughClamd, AFileThatSaysItIsEmptyIsStreamed) {
  SKIP_WITHOUT_DEBIAN_CLAMD();
  FaultyMount faulty(tree);
  if (!faulty.mounted()) GTEST_SKIP() << "the FUSE file system did not mount (/dev/fuse)";
  ClamdSettings alerting;
  alerting.debian = true;
  alerting.settings = alerts_on;
  ClamdProcess on(alerting);
  ASSERT_EQ(on.start(), std::nullopt);
  const std::string liar = faulty.path("liar.com");
  EXPECT_EQ(daemon_answer(on.local_address(), liar), "OK");  // by descriptor: 0 bytes read
  const Ran ran = check(on, liar, "/g/l");
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(liar + ": infected with Vexatron.Test.Eicar.UNOFFICIAL"));
}

// With its settings unknown, or known and lacking the alerts, a check that found nothing ends
// with status 3 and the line that says why; with them it ends with 0.
TEST_F(UnexaminedThroughClamd, OnlyADaemonThatReportsWhatItCutShortEndsACleanCheckWithZero) {
  SKIP_WITHOUT_DEBIAN_CLAMD();
  ClamdSettings stock;
  stock.debian = true;
  ClamdSettings alerting = stock;
  alerting.settings = alerts_on;
  ClamdProcess off(stock);
  ClamdProcess on(alerting);
  ASSERT_EQ(off.start(), std::nullopt);
  ASSERT_EQ(on.start(), std::nullopt);
  tree.write("t/a.com", "MZ nothing");
  tree.write("t/b.txt", "plain text");
  const std::string root = tree.path("t");

  const Ran unknown = check(off, root, "/g/l", false);
  EXPECT_EQ(unknown.exit_code, 3) << unknown.out << unknown.err;
  EXPECT_THAT(unknown.out, HasSubstr("Files checked: 2,"));
  EXPECT_THAT(unknown.out,
              HasSubstr(std::string(not_vouched) + "clamd at " + off.local_address().text() +
                        ": no clamd.conf names this "
                        "socket"));

  const Ran lacking = check(off, root, "/g/l");
  EXPECT_EQ(lacking.exit_code, 3) << lacking.out << lacking.err;
  EXPECT_THAT(lacking.out, HasSubstr("restart clamd"));

  const Ran vouched = check(on, root, "/g/l");
  EXPECT_EQ(vouched.exit_code, 0) << vouched.out << vouched.err;
  EXPECT_THAT(vouched.out, HasSubstr("Files checked: 2,"));
  EXPECT_THAT(vouched.out, Not(HasSubstr(std::string(not_vouched))));

  // clamd reads its file when it starts: changed since, it no longer says what the daemon does.
  std::ofstream(on.config_path(), std::ios::app) << "# changed\n";
  const Ran changed = check(on, root, "/g/l");
  EXPECT_EQ(changed.exit_code, 3) << changed.out << changed.err;
  EXPECT_THAT(changed.out, HasSubstr(on.config_path() +
                                     " changed after clamd started, which reads it only then; "
                                     "restart clamd"));
}

}  // namespace
}  // namespace vexatron
