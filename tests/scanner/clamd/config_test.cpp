// Reading clamd.conf as clamd does, what a file says of the daemon's answers and limits, and
// matching a daemon to its file: tables against the parser, a fake of the system for the
// matching, and real clamd processes for what clamd itself makes of a file and when it started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>

#include "clamd/process.hpp"
#include "scanner/clamd/config.hpp"
#include "scanner/clamd/daemon_trust.hpp"
#include "scanner/clamd/trust.hpp"

namespace vexatron {
namespace {

using test::ClamdProcess;
using test::ClamdSettings;
using ::testing::HasSubstr;

// Sizes here are binary and 64-bit: 25 * mb is 26,214,400, and a product past 4 GB would not wrap
// before it is compared.
constexpr std::uint64_t kb = 1024;
constexpr std::uint64_t mb = 1024 * kb;

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test's
// body; in a helper it would leave only the helper. The trailing static_assert takes the caller's
// semicolon. The expansion is two statements without braces, so it should not be the body of an
// if.
#define SKIP_WITHOUT_CLAMD()                                                    \
  if (ClamdProcess::binary().empty()) GTEST_SKIP() << "clamd is not installed"; \
  static_assert(true)

// Each text is parsed whole and asked for one setting. A fault is reported beside the values
// instead of in their place, so both are checked for each case.
TEST(ClamdConfig, LinesAreReadAsClamdReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    const char* setting;
    // Null means the setting is not to be found, which is different from a value that is present
    // and empty.
    std::optional<std::string> value;
    bool fault;
  };
  // "ExcludePath " takes 12 of the first 511 bytes, which leaves room for 499 of the 600 letters.
  // The other 101 are read as the next line: a name with no blank and no value, hence the fault.
  // AlertEncrypted comes after that fault and is expected to be absent, as in the case of the
  // Example line.
  const std::string long_line = "ExcludePath " + std::string(600, 'a') + "\nAlertEncrypted yes\n";
  const Case cases[] = {
      {"plain", "AlertExceedsMax yes\n", "AlertExceedsMax", "yes", false},
      {"blanks around", " \t AlertExceedsMax  \t yes \t\n", "AlertExceedsMax", "yes", false},
      {"no newline at the end", "MaxFileSize 25M", "MaxFileSize", "25M", false},
      {"a comment", "#AlertExceedsMax yes\n", "AlertExceedsMax", std::nullopt, false},
      {"the first line wins", "AlertExceedsMax yes\nAlertExceedsMax no\n", "AlertExceedsMax", "yes",
       false},
      {"names are case-sensitive", "alertexceedsmax yes\n", "AlertExceedsMax", std::nullopt, false},
      {"quotes come off", "LocalSocket \"/run/a b.sock\"\n", "LocalSocket", "/run/a b.sock", false},
      {"up to the last quote", "LogFile \"/x\" \"y\" tail\n", "LogFile", "/x\" \"y", false},
      {"a carriage return stays", "AlertExceedsMax yes\r\n", "AlertExceedsMax", "yes\r", false},
      {"a line of two characters is passed over", "ab", "ab", std::nullopt, false},
      {"a setting without a value", "Foreground\n", "Foreground", std::nullopt, true},
      {"a quote without its end", "LogFile \"/x\n", "LogFile", std::nullopt, true},
      {"the sample's Example line", "Example\nAlertExceedsMax yes\n", "AlertExceedsMax",
       std::nullopt, true},
      // fgets reads 511 bytes: the rest of a longer line is a line of its own, without a blank.
      {"a line over 511 bytes", long_line, "AlertEncrypted", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClamdConfig config = ClamdConfig::parse(c.text);
    const auto value = config.value(c.setting);
    // The value is turned into an optional string of its own so that both sides compare as the
    // same type and an absent value stays distinct from an empty one.
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value);
    EXPECT_EQ(config.fault().has_value(), c.fault) << config.fault().value_or("");
  }
  // A list setting keeps every line.
  const ClamdConfig lists = ClamdConfig::parse("TCPAddr 127.0.0.1\nTCPAddr ::1\n");
  // The order is that of the file. value() would give only the first of these, as the case where
  // the first line wins shows.
  EXPECT_EQ(lists.values("TCPAddr"), (std::vector<std::string_view>{"127.0.0.1", "::1"}));
}

TEST(ClamdConfig, ValuesConvertAsClamdConvertsThem) {
  // The names are labels made up for the values beside them. Each has to be unique, because a
  // repeated name would give the value of its first line.
  const ClamdConfig config = ClamdConfig::parse(
      "Yes YES\nTrue True\nOne 1\nNo no\nFalse FALSE\nZero 0\nOn on\n"
      "Mega 25M\nKilo 10k\nBytes 1024\nOctal 010K\nBadOctal 08\nHuge 5000M\nGiga 12G\nNothing 0\n"
      "Number 10000\nDecimalNumber 010\nSizedNumber 1K\n");
  struct Flag {
    const char* name;
    // Null stands for a value that is neither a yes nor a no, such as "on".
    std::optional<bool> value;
  };
  for (const Flag& f : {Flag{"Yes", true}, Flag{"True", true}, Flag{"One", true}, Flag{"No", false},
                        Flag{"False", false}, Flag{"Zero", false}, Flag{"On", std::nullopt}}) {
    SCOPED_TRACE(f.name);
    // The fallback passed is false, so the null expected for "On" also shows that a present but
    // unreadable value is not replaced by the fallback.
    EXPECT_EQ(config.flag(f.name, false), f.value);
  }
  // The fallback is for a setting the text does not have at all.
  EXPECT_EQ(config.flag("Absent", true), true);
  struct Number {
    const char* name;
    // The two columns are two readings of the same text. "010" is 8 as a size, read as octal, but
    // 10 as a number, read as decimal; a suffix such as the K of "1K" is accepted in a size and
    // refused in a number.
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> number;
  };
  // Huge is 5000 * 1024 * 1024 = 5,242,880,000, above UINT_MAX (4,294,967,295), so it is cut to
  // that maximum. Giga is refused for its suffix and not for its size: G is not one of the units
  // taken here, and the result is null instead of the cap.
  const Number numbers[] = {
      {"Mega", 25 * mb, std::nullopt},
      {"Kilo", 10 * kb, std::nullopt},
      {"Bytes", 1024, 1024},
      {"Octal", 8 * kb, std::nullopt},   // strtoul with base 0
      {"BadOctal", std::nullopt, 8},     // clamd refuses it as a size; atoi takes it
      {"Huge", UINT_MAX, std::nullopt},  // a size stops at 4 GB
      {"Giga", std::nullopt, std::nullopt},
      {"Nothing", 0, 0},
      {"Number", 10000, 10000},
      {"DecimalNumber", 8, 10},
      {"SizedNumber", kb, std::nullopt},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.name);
    // No row expects 7, so a 7 coming back would show that the fallback was used for a setting
    // that is present. The zero of "Nothing" has to come back as 0 for the same reason.
    EXPECT_EQ(config.size(n.name, 7), n.size);
    EXPECT_EQ(config.number(n.name, 7), n.number);
  }
  EXPECT_EQ(config.size("Absent", 7), 7u);
}

TEST(ClamdConfig, AFileKeepsWhereItCameFromAndItsStatus) {
  test::TempDir dir;
  const auto path = dir.write("clamd.conf", "LocalSocket /run/x.sock\n").string();
  auto read = read_clamd_config(path);
  // The message is evaluated only when the assertion fails. On success the variant holds no
  // string, and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<ClamdConfig>(read)) << std::get<std::string>(read);
  const ClamdConfig& config = std::get<ClamdConfig>(read);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(config.source().path, path);
  EXPECT_EQ(config.source().inode, st.st_ino);
  EXPECT_EQ(config.source().device, st.st_dev);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2,000,000,005. A
  // sub-second part that was lost could put an edit and a daemon's start in the wrong order.
  EXPECT_EQ(config.source().modified_ns, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
  // The change time is kept beside the modification time because it also moves when only the
  // file's metadata changes, and a program cannot set it back as it can the modification time.
  EXPECT_EQ(config.source().changed_ns, st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(config.value("LocalSocket"), "/run/x.sock");

  const auto missing = read_clamd_config(path + ".none");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing),
            "cannot read " + path + ".none: No such file or directory");
}

// Debian's own lines, which turn nothing off and leave both alerts at their default, no.
const std::string debian_lines =
    "ScanMail true\nScanArchive true\nArchiveBlockEncrypted false\nAlgorithmicDetection true\n"
    "ScanPE true\nScanOLE2 true\nScanPDF true\nScanHTML true\nScanSWF true\nScanELF true\n"
    "ScanXMLDOCS true\nScanHWP3 true\nMaxScanSize 100M\nMaxFileSize 25M\nMaxRecursion 16\n"
    "MaxFiles 10000\nStreamMaxLength 25M\n";

// The assessment has to give a verdict and also the exact lines that would turn it round, so each
// case checks the two together, along with whether clamd would accept the file.
TEST(ClamdConfigAssessment, OnlyBothAlertsAndEveryFormatVouchForOk) {
  struct Case {
    const char* name;
    std::string text;
    bool vouches;
    // Compared as a list, so the order counts. It is the assessment's own and not the file's: the
    // case with formats turned off names ScanPDF first, yet ScanArchive is expected ahead of it.
    std::vector<std::string> to_add;
    bool fault;
  };
  // What a file lacks when it sets neither alert. Debian's lines need the same two, since
  // ArchiveBlockEncrypted false is no more than the default.
  const std::vector<std::string> both = {"AlertExceedsMax yes", "AlertEncrypted yes"};
  // With AlertEncryptedArchive alone, documents are still uncovered, and the line to add is the
  // general AlertEncrypted and not the missing half.
  const Case cases[] = {
      {"clamd's own defaults", "", false, both, false},
      {"Debian's file", debian_lines, false, both, false},
      {"both alerts", "AlertExceedsMax yes\nAlertEncrypted yes\n", true, {}, false},
      {"both alerts after Debian's lines",
       debian_lines + "AlertExceedsMax true\nAlertEncrypted 1\n",
       true,
       {},
       false},
      {"archives and documents one by one",
       "AlertExceedsMax yes\nAlertEncryptedArchive yes\nAlertEncryptedDoc yes\n",
       true,
       {},
       false},
      {"archives alone",
       "AlertExceedsMax yes\nAlertEncryptedArchive yes\n",
       false,
       {"AlertEncrypted yes"},
       false},
      {"the older names", "BlockMax yes\nArchiveBlockEncrypted yes\n", true, {}, false},
      {"an alert's first line wins",
       "AlertExceedsMax no\nAlertExceedsMax yes\nAlertEncrypted yes\n",
       false,
       {"AlertExceedsMax yes"},
       false},
      {"formats turned off",
       "AlertExceedsMax yes\nAlertEncrypted yes\nScanPDF no\nScanArchive false\nScanOneNote 0\n",
       false,
       {"ScanArchive yes", "ScanPDF yes", "ScanOneNote yes"},
       false},
      {"heuristic alerts are not a format",
       "AlertExceedsMax yes\nAlertEncrypted yes\nHeuristicAlerts no\n",
       true,
       {},
       false},
      {"a value clamd refuses",
       "AlertExceedsMax maybe\nAlertEncrypted yes\n",
       false,
       {"AlertExceedsMax yes"},
       true},
      {"a size clamd refuses",
       "AlertExceedsMax yes\nAlertEncrypted yes\nMaxFileSize 2G\n",
       false,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClamdConfigAssessment a = assess_clamd_config(ClamdConfig::parse(c.text));
    // A fault is enough to withhold the verdict. With MaxFileSize 2G both alerts are on and there
    // is nothing to add, yet the file must not vouch, because clamd would not run with it.
    EXPECT_EQ(a.reports_unexamined, c.vouches);
    EXPECT_EQ(a.to_add, c.to_add);
    EXPECT_EQ(a.fault.has_value(), c.fault) << a.fault.value_or("");
  }
}

TEST(ClamdConfigAssessment, LimitsAreTheFilesOwnOrClamdsDefaults) {
  const ClamdLimits debian = assess_clamd_config(ClamdConfig::parse(debian_lines)).limits;
  // Starting from the defaults means that limits the file does not mention are compared too.
  // MaxFiles 10000 in Debian's lines gets no override here because the default is expected to be
  // the same.
  ClamdLimits expected = default_clamd_limits();
  expected.file_size = 25 * mb;
  expected.scan_size = 100 * mb;
  expected.recursion = 16;
  expected.stream_max = 25 * mb;
  EXPECT_EQ(debian, expected);
  EXPECT_EQ(default_clamd_limits().file_size, 100 * mb);
  EXPECT_EQ(default_clamd_limits().recursion, 17u);
  EXPECT_EQ(default_clamd_limits().scan_time_ms, 120'000u);

  // 0 is no limit, but a file is never mapped past libclamav's own ceiling.
  const ClamdLimits none =
      assess_clamd_config(ClamdConfig::parse("MaxFileSize 0\nMaxScanSize 0\nMaxFiles 0\n")).limits;
  // The ceiling is 2,147,483,645 bytes. Only the file size is replaced in this way; the scan size
  // and the file count keep their 0, which a reader of these limits must take as unlimited and not
  // as nothing allowed.
  EXPECT_EQ(none.file_size, std::uint64_t{INT_MAX - 2});
  EXPECT_EQ(none.scan_size, 0u);
  EXPECT_EQ(none.files, 0u);

  EXPECT_TRUE(assess_clamd_config(ClamdConfig::parse("")).heuristic_alerts);
  // A no under AlgorithmicDetection holds even though HeuristicAlerts says yes after it.
  EXPECT_FALSE(
      assess_clamd_config(ClamdConfig::parse("AlgorithmicDetection no\nHeuristicAlerts yes\n"))
          .heuristic_alerts);
}

// clamd itself on a file of this test's: its log says what it made of each line.
TEST(ClamdConfigAssessment, ClamdReadsAFileAsTheAssessmentDoes) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  // The repeats and their order are the point. MaxFileSize has to come out as 010K, which is 8 *
  // 1024 = 8192 bytes, and not as 3M; BlockMax has to hold against the AlertExceedsMax no that
  // follows it. MaxRecursion uses the same digits, 010, to show that a plain number is read as
  // decimal 10.
  settings.settings = {{"MaxFileSize", "010K"},   {"MaxFileSize", "3M"},     {"BlockMax", "TRUE"},
                       {"AlertExceedsMax", "no"}, {"MaxScanSize", "\"7M\""}, {"MaxFiles", "0"},
                       {"MaxRecursion", "010"}};
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);
  // This is the very file the daemon was started with, so the parser and clamd are compared on the
  // same bytes.
  auto read = read_clamd_config(clamd.config_path());
  ASSERT_TRUE(std::holds_alternative<ClamdConfig>(read));
  const ClamdConfigAssessment a = assess_clamd_config(std::get<ClamdConfig>(read));
  // Taken after a successful start, since the lines looked for below are those clamd writes about
  // its settings as it starts.
  const std::string log = clamd.log();
  EXPECT_EQ(a.limits.file_size, 8 * kb);
  EXPECT_THAT(log, HasSubstr("File size limit set to " + std::to_string(8 * kb) + " bytes."));
  EXPECT_EQ(a.limits.scan_size, 7 * mb);
  EXPECT_THAT(log, HasSubstr("Global size limit set to " + std::to_string(7 * mb) + " bytes."));
  EXPECT_EQ(a.limits.files, 0u);
  EXPECT_THAT(log, HasSubstr("Files limit protection disabled."));
  EXPECT_EQ(a.limits.recursion, 10u);
  EXPECT_THAT(log, HasSubstr("Recursion level limit set to 10."));
  EXPECT_EQ(a.to_add, std::vector<std::string>{"AlertEncrypted yes"});  // BlockMax counts
  EXPECT_THAT(log, HasSubstr("Using deprecated option \"BlockMax\""));
}

// A file system of fixtures for the matching: files with their text and identity, names of the
// same socket, and when the daemon started.
struct FakeSystem {
  struct File {
    std::string text;
    FileIdentity identity;
    // Only the order of these times matters. By default a file changed at 100 and the daemon
    // started at 200, so the daemon read the file as it is; a case that sets 300 has it edited
    // afterwards.
    std::int64_t changed_ns = 100;
  };
  std::map<std::string, File> files;
  // Two paths with equal identities are one socket under two names.
  std::map<std::string, FileIdentity> sockets;
  // Null means that the start cannot be determined.
  std::optional<std::int64_t> started = 200;

  // The functions keep a pointer to this object and read its members when they are called. The
  // FakeSystem therefore has to outlive the probe, and a change made after this call is still
  // seen.
  ClamdTrustProbe probe() {
    ClamdTrustProbe p;
    // The return type is written out because the branches return a string and a ClamdConfig, from
    // which none could be deduced.
    p.read_config = [this](const std::string& path) -> std::variant<ClamdConfig, std::string> {
      const auto f = files.find(path);
      if (f == files.end()) return "cannot read " + path + ": No such file or directory";
      ClamdConfig config = ClamdConfig::parse(f->second.text);
      // A config parsed from text does not come from a file, so its path and times are given here.
      // Both times are the same, which leaves one moment of change to compare with the start
      // whichever of them is used.
      ClamdConfigSource source;
      source.path = path;
      source.modified_ns = f->second.changed_ns;
      source.changed_ns = f->second.changed_ns;
      config.set_source(source);
      return config;
    };
    p.identify = [this](const std::string& path) -> std::optional<FileIdentity> {
      // Null for a path in neither map is how a socket that does not exist looks, such as /tmp/x
      // in one of the cases below.
      if (const auto s = sockets.find(path); s != sockets.end()) return s->second;
      if (const auto f = files.find(path); f != files.end()) return f->second.identity;
      return std::nullopt;
    };
    p.started_ns = [this](const std::string&, const ClamdConfig&) { return started; };
    return p;
  }
};

// Each case arranges files around one and the same socket and then checks three results: whether
// the file vouches, the exact advice when it does not, and whether its limits may be relied on.
TEST(DaemonTrust, AFileVouchesOnlyWhenItIsTheDaemonsAsItRuns) {
  const std::string alerts = "AlertExceedsMax yes\nAlertEncrypted yes\n";
  const std::string debian = "/etc/clamav/clamd.conf";
  const ClamdAddress socket = *parse_clamd_address("/run/clamav/clamd.ctl");
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> arrange;
    std::vector<std::string> named;  // --clamd-config
    bool vouches;
    std::string why_not;
    // Separate from vouching: a file with its alerts off still describes the running daemon, so
    // its limits are known, while those of a file edited since the start are not.
    bool limits_known;
  };
  const auto debian_file = [&](const std::string& text) {
    return [=](FakeSystem& s) {
      s.files[debian] = {"LocalSocket /var/run/clamav/clamd.ctl\n" + text, {1, 9}};
    };
  };
  const Case cases[] = {
      {"Debian's file names the socket by another name", debian_file(alerts), {}, true, "", true},
      {"its alerts are off",
       debian_file(""),
       {},
       false,
       "add \"AlertExceedsMax yes\" and \"AlertEncrypted yes\" to /etc/clamav/clamd.conf and "
       "restart clamd",
       true},
      {"it changed after the daemon started",
       [&](FakeSystem& s) {
         debian_file(alerts)(s);
         // Later than the default start at 200, so the daemon cannot have read this text.
         s.files[debian].changed_ns = 300;
       },
       {},
       false,
       "/etc/clamav/clamd.conf changed after clamd started, which reads it only then; restart "
       "clamd",
       false},
      {"the daemon's start cannot be told",
       [&](FakeSystem& s) {
         debian_file(alerts)(s);
         s.started.reset();
       },
       {},
       false,
       "cannot tell when clamd started, so whether it read /etc/clamav/clamd.conf as it is now; "
       "restart clamd if it changed",
       false},
      {"it names another socket",
       [&](FakeSystem& s) {
         s.files[debian] = {"LocalSocket /tmp/other.sock\n" + alerts, {1, 9}};
       },
       {},
       false,
       "no clamd.conf names this socket: put \"AlertExceedsMax yes\" and \"AlertEncrypted yes\" "
       "in the daemon's file, restart clamd and name the file with --clamd-config",
       false},
      {"there is none",
       [](FakeSystem&) {},
       {},
       false,
       "no clamd.conf names this socket: put \"AlertExceedsMax yes\" and \"AlertEncrypted yes\" "
       "in the daemon's file, restart clamd and name the file with --clamd-config",
       false},
      {"clamd would refuse it",
       debian_file("AlertExceedsMax yes\nAlertEncrypted yes\nForeground\n"),
       {},
       false,
       "/etc/clamav/clamd.conf is not a file clamd runs with (a setting without a value at line "
       "4); mend it and restart clamd",
       false},
      {"a named file",
       [&](FakeSystem& s) {
         s.files["/srv/clamd.conf"] = {"LocalSocket /run/clamav/clamd.ctl\n" + alerts, {1, 10}};
       },
       {"/srv/clamd.conf"},
       true,
       "",
       true},
      {"a named file wins over Debian's",
       [&](FakeSystem& s) {
         debian_file(alerts)(s);
         // This file lacks the alerts while Debian's has them. The advice has to be about this
         // one: a file the user named is not passed over for another that would vouch.
         s.files["/srv/clamd.conf"] = {"LocalSocket /run/clamav/clamd.ctl\n", {1, 10}};
       },
       {"/srv/clamd.conf"},
       false,
       "add \"AlertExceedsMax yes\" and \"AlertEncrypted yes\" to /srv/clamd.conf and restart "
       "clamd",
       true},
      {"a named file of another socket",
       [&](FakeSystem& s) {
         s.files["/srv/clamd.conf"] = {"LocalSocket /tmp/x\n" + alerts, {1, 10}};
       },
       {"/srv/clamd.conf"},
       false,
       "the LocalSocket of /srv/clamd.conf is not /run/clamav/clamd.ctl",
       false},
      {"a named file that is not there",
       debian_file(alerts),
       {"/srv/none.conf"},
       false,
       "cannot read /srv/none.conf: No such file or directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    // These two names share one identity, as when /var/run is a link to /run, so files are matched
    // by what a path refers to and not by its spelling. The third is a different socket.
    system.sockets["/run/clamav/clamd.ctl"] = {1, 5};
    system.sockets["/var/run/clamav/clamd.ctl"] = {1, 5};
    system.sockets["/tmp/other.sock"] = {1, 6};
    // Runs before the probe is used, on a fresh system for each case, so nothing carries over from
    // one case to the next.
    c.arrange(system);
    const ClamdTrust trust = trust_for_daemon(socket, c.named, system.probe());
    EXPECT_EQ(trust.vouches, c.vouches);
    EXPECT_EQ(trust.why_not, c.why_not);
    EXPECT_EQ(trust.limits.has_value(), c.limits_known);
  }

  // Left empty, since over TCP there is no socket file whose identity could be compared.
  FakeSystem system;
  const ClamdTrust tcp =
      trust_for_daemon(*parse_clamd_address("127.0.0.1:3310"), {}, system.probe());
  EXPECT_FALSE(tcp.vouches);
  EXPECT_THAT(tcp.why_not, HasSubstr("a daemon over TCP cannot be matched"));
}

// The path may be attached to the option or be the next argument, and --config is taken as a short
// form of --config-file, as getopt_long does. After "--" nothing is an option any more, so the -c
// there is ignored and the default path stands.
TEST(DaemonTrust, TheConfigurationOfAClamdCommandLine) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/usr/sbin/clamd", "--foreground=true"}, "/etc/clamav/clamd.conf"},
      {{"clamd", "-c", "/srv/a.conf"}, "/srv/a.conf"},
      {{"clamd", "-c/srv/b.conf"}, "/srv/b.conf"},
      {{"clamd", "--config-file=/srv/c.conf"}, "/srv/c.conf"},
      {{"clamd", "--config-file", "/srv/d.conf", "-F"}, "/srv/d.conf"},
      {{"clamd", "--config=/srv/e.conf"}, "/srv/e.conf"},
      {{"clamd", "--", "-c", "/srv/f.conf"}, "/etc/clamav/clamd.conf"},
  };
  for (const auto& [line, file] : cases) {
    // The last argument labels the case because it differs in each of them. back() also needs at
    // least one argument in the line.
    SCOPED_TRACE(line.back());
    EXPECT_EQ(clamd_config_argument(line), file);
  }
}

// A listening socket of this test's own, as a service manager holds one for clamd.
class HeldSocket {
 public:
  // A failure does not throw; it only leaves listening() false, so a test has to check that before
  // it relies on the socket.
  explicit HeldSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf ends the text within sun_path whatever the length, so a path has to be short enough
    // to fit if the socket is to get its full name.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing a Unix socket does not remove its name from the file system, so the name is unlinked
  // as well.
  ~HeldSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool listening() const { return listening_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
};

// A real daemon: it started after its file was written, so the file vouches; once the file
// changes it no longer does. When another process holds the socket, the clamd processes that
// name the file on their command line tell when it was read.
TEST(DaemonTrust, ARealDaemonStartedAfterItsFileWasWritten) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.settings = test::alerts_on;
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);
  const ClamdTrustProbe probe = system_trust_probe();
  const ClamdTrust trust = trust_for_daemon(clamd.local_address(), {clamd.config_path()}, probe);
  EXPECT_TRUE(trust.vouches) << trust.why_not;
  ASSERT_TRUE(trust.limits);
  // The settings of this daemon turn on the alerts and are expected to leave the size at clamd's
  // default of 100 MB.
  EXPECT_EQ(trust.limits->file_size, 100 * mb);

  auto read = read_clamd_config(clamd.config_path());
  ASSERT_TRUE(std::holds_alternative<ClamdConfig>(read));
  const ClamdConfig& config = std::get<ClamdConfig>(read);
  const auto started = probe.started_ns(clamd.local_address().path, config);
  ASSERT_TRUE(started);
  // Strictly later: the file was complete before the daemon started, which is what lets it vouch.
  EXPECT_GT(*started, config.source().last_change_ns());
  const std::string held = (clamd.dir().path() / "held.sock").string();
  // This process holds the socket, not clamd, so the holder's own start would be the wrong answer.
  // The config passed below is what leads to the right process.
  HeldSocket manager(held);
  ASSERT_TRUE(manager.listening());
  const auto through_manager = probe.started_ns(held, config);
  ASSERT_TRUE(through_manager);
  // Both read the same start from /proc; only the clocks' reading between them differs.
  EXPECT_NEAR(static_cast<double>(*through_manager), static_cast<double>(*started), 1e6);

  // The temporary stream is closed at the end of this statement, so the edit has reached the file
  // before the trust is asked for again. Only a comment is added: no setting differs, and the file
  // still stops vouching, because its times are what is compared.
  std::ofstream(clamd.config_path(), std::ios::app) << "# edited\n";
  const ClamdTrust after = trust_for_daemon(clamd.local_address(), {clamd.config_path()}, probe);
  EXPECT_FALSE(after.vouches);
  EXPECT_THAT(after.why_not, HasSubstr("changed after clamd started"));
}

}  // namespace
}  // namespace vexatron
