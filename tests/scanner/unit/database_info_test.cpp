// The signature folder as read from the files' headers: versions, build times, counts, the
// identities a cache compares, the age rule and the engine line's wording, over folders of
// headers written here (a header is all cl_cvdhead reads; the body after it is never looked at).
#include "scanner/clamav/database_read.hpp"

#include <clamav.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using testing::TempTree;

// A database header as freshclam leaves it: nine colon-separated fields, padded with blanks
// to 512 bytes, then the compressed body (here a few bytes that stand for it).
std::string header(const std::string& fields) {
  // The 11-character prefix is part of the 512 bytes, so padding fills whatever the fields leave.
  // resize would also cut a longer header, so the fields given here must stay under 501
  // characters.
  std::string head = "ClamAV-VDB:" + fields;
  head.resize(512, ' ');
  // The body starts at offset 512 and is 7 bytes long, which makes a file of 519 bytes. The blank
  // after \x8b ends the hex escape; a letter b there would be read as another digit of it.
  return head + "\x1f\x8b body";
}

// Builds the eight fields that follow the prefix, ending in the build time in seconds. The build
// text writes its time with a dash, as in 08-32, because a colon would split the field and shift
// the ones after it.
std::string header(const std::string& build_text, unsigned version, unsigned signatures,
                   std::time_t build_time) {
  return header(build_text + ":" + std::to_string(version) + ":" + std::to_string(signatures) +
                ":90:0123456789abcdef:dsigdsig:builder:" + std::to_string(build_time));
}

constexpr std::time_t day_s = 24 * 60 * 60;
constexpr std::time_t main_built = 1631795520;   // 2021-09-16 12:32 UTC
constexpr std::time_t daily_built = 1797683400;  // 2026-12-19 12:30 UTC

// Returns a reference into info.files, so the DatabaseInfo must outlive its use. When the name is
// absent the test is marked failed but goes on with an empty entry, which is static so that the
// reference stays valid after the return.
const DatabaseFile& file_named(const DatabaseInfo& info, const std::string& name) {
  for (const auto& f : info.files)
    if (f.name == name) return f;
  static const DatabaseFile none;
  ADD_FAILURE() << "no " << name;
  return none;
}

// Unwraps the variant for tests that expect a readable folder. An error is recorded with its
// message and an empty DatabaseInfo comes back, so a caller that indexes files must first assert
// their number.
DatabaseInfo read_ok(const std::string& path) {
  auto read = read_database_info(path);
  if (auto* error = std::get_if<DatabaseError>(&read)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<DatabaseInfo>(read);
}

// GoogleTest makes a new fixture object for each test, so a test may replace or add files in its
// tree without changing what the next one reads.
class ClamavFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("db/main.cvd", header("16 Sep 2021 08-32 -0400", 62, 6647427, main_built));
    tree.write("db/daily.cld", header("19 Dec 2026 07-30 -0500", 27480, 2073000, daily_built));
    // An old header without the build time in seconds: only its text gives the date.
    tree.write("db/bytecode.cvd", header("01 Mar 2024 10-15 +0100:335:86:90:0123:dsig:builder"));
    // No header here: the count of 3 has to come from the lines themselves, while version and
    // build time stay 0.
    tree.write("db/local.hdb", "aa:1:One\nbb:2:Two\ncc:3:Three\n");
    // This file and the next stand in the folder but must not be listed: six files are written and
    // four are expected.
    tree.write("db/freshclam.dat", "not a signature file");
    tree.write("db/TEST-SIGNATURES", "");
  }
  TempTree tree;
};

TEST_F(ClamavFolder, EveryFileGivesItsVersionBuildTimeAndCount) {
  const DatabaseInfo info = read_ok(tree.path("db"));
  // An assertion rather than an expectation, because the loop below indexes four entries and would
  // run past the end of a shorter list.
  ASSERT_EQ(info.files.size(), 4u) << "only the files libclamav loads are listed";
  EXPECT_FALSE(info.single_file);

  struct Expected {
    const char* name;
    bool has_header;
    unsigned version;
    std::uint64_t signatures;
    std::time_t build_time;
  };
  // Rows stand in name order, not in the order SetUp writes them, since they are compared by
  // index. The bytecode time is worked out from the header's text: 10-15 at +0100 is 09:15 UTC.
  const Expected table[] = {
      {"bytecode.cvd", true, 335, 86, 1709284500},  // 2024-03-01 09:15 UTC
      {"daily.cld", true, 27480, 2073000, daily_built},
      {"local.hdb", false, 0, 3, 0},
      {"main.cvd", true, 62, 6647427, main_built},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const DatabaseFile& f = info.files[i];
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(f.name, table[i].name) << "in name order";
    EXPECT_EQ(f.has_header, table[i].has_header);
    EXPECT_EQ(f.version, table[i].version);
    EXPECT_EQ(f.signatures, table[i].signatures);
    EXPECT_EQ(f.build_time, table[i].build_time);
    EXPECT_FALSE(f.superseded);
  }
}

TEST_F(ClamavFolder, IdentityIsTheFileSystemsOwn) {
  const DatabaseInfo info = read_ok(tree.path("db"));
  struct stat status {};
  ASSERT_EQ(::stat(tree.path("db/daily.cld").c_str(), &status), 0);
  const DatabaseFile& daily = file_named(info, "daily.cld");
  EXPECT_EQ(daily.device, status.st_dev);
  EXPECT_EQ(daily.inode, status.st_ino);
  EXPECT_EQ(daily.size, status.st_size);
  EXPECT_EQ(daily.modified.tv_sec, status.st_mtim.tv_sec);
  EXPECT_EQ(daily.modified.tv_nsec, status.st_mtim.tv_nsec);
  EXPECT_EQ(daily.changed.tv_sec, status.st_ctim.tv_sec);
  EXPECT_EQ(daily.changed.tv_nsec, status.st_ctim.tv_nsec);

  // A new daily file, as freshclam writes one (a new file renamed over the old), is a new
  // identity even with the same size.
  tree.write("db/daily.new", header("19 Dec 2026 07-30 -0500", 27481, 2073000, daily_built));
  // Both files exist until the rename, so they cannot share an inode. Removing the old file first
  // would let the file system hand its number to the new one, and the last check could then fail
  // by chance.
  ASSERT_EQ(::rename(tree.path("db/daily.new").c_str(), tree.path("db/daily.cld").c_str()), 0);
  // Kept apart from the first reading, because daily still refers into info and its old inode is
  // compared below.
  const DatabaseInfo reread = read_ok(tree.path("db"));
  const DatabaseFile& updated = file_named(reread, "daily.cld");
  EXPECT_EQ(updated.version, 27481u);
  EXPECT_NE(updated.inode, daily.inode);
}

TEST_F(ClamavFolder, TheEngineLineNamesTheNewestVersionAndEveryFile) {
  // The leading version and date are those of daily.cld, the newest file, though main.cvd holds
  // more signatures. local.hdb has neither version nor date, so its entry is a bare count.
  EXPECT_EQ(describe_database(read_ok(tree.path("db"))),
            "database 27480 of 2026-12-19 in " + tree.path("db") +
                " (bytecode.cvd 335 of 2024-03-01: 86 signatures; daily.cld 27480 of 2026-12-19: "
                "2073000 signatures; local.hdb: 3 signatures; main.cvd 62 of 2021-09-16: 6647427 "
                "signatures)");
}

// A Russian report names the database in Russian, each count with the form of the word that
// Russian gives its number.
TEST_F(ClamavFolder, TheEngineLineInRussian) {
  EXPECT_EQ(describe_database(read_ok(tree.path("db")), Language::russian),
            "база 27480 от 2026-12-19 в " + tree.path("db") +
                " (bytecode.cvd 335 от 2024-03-01: 86 сигнатур; daily.cld 27480 от 2026-12-19: "
                "2073000 сигнатур; local.hdb: 3 сигнатуры; main.cvd 62 от 2021-09-16: 6647427 "
                "сигнатур)");
  ::mkdir(tree.path("empty").c_str(), 0755);
  const std::string one = tree.write("one.ndb", "Name:0:*:414243\n");
  // Put together in memory to reach a case the written headers do not: a header with a version but
  // a build time of 0. The line then drops the date, and the lead names neither version nor date.
  DatabaseInfo undated;
  undated.path = "/u";
  undated.files = {DatabaseFile{.name = "a.cvd", .has_header = true, .version = 7}};
  const std::pair<DatabaseInfo, std::string> folders[] = {
      {read_ok(VEXATRON_TEST_SIGNATURES), std::string("база: папка файлов сигнатур ") +
                                              VEXATRON_TEST_SIGNATURES +
                                              " (vexatron-test.ndb: 2 сигнатуры)"},
      {read_ok(one), "база: файл сигнатур " + one + " (one.ndb: 1 сигнатура)"},
      {read_ok(tree.path("empty")),
       "база: папка файлов сигнатур " + tree.path("empty") + " (файлов сигнатур нет)"},
      {undated, "база в /u (a.cvd 7: 0 сигнатур)"},
  };
  for (const auto& [info, line] : folders)
    EXPECT_EQ(describe_database(info, Language::russian), line);

  // The last digit picks the form, unless the last two digits are 11 to 14. So 21 and 1001 take
  // the singular, 22 takes the form for two to four, while 11, 12, 14 and 111 take the same form
  // as 5 and 0.
  const std::pair<std::uint64_t, const char*> counts[] = {
      {1, "1 сигнатура"},   {2, "2 сигнатуры"},    {4, "4 сигнатуры"},       {5, "5 сигнатур"},
      {11, "11 сигнатур"},  {12, "12 сигнатур"},   {14, "14 сигнатур"},      {21, "21 сигнатура"},
      {22, "22 сигнатуры"}, {111, "111 сигнатур"}, {1001, "1001 сигнатура"}, {0, "0 сигнатур"},
  };
  for (const auto& [count, words] : counts) {
    DatabaseInfo info;
    info.path = "/d";
    info.files = {DatabaseFile{.name = "x.ndb", .signatures = count}};
    EXPECT_EQ(describe_database(info, Language::russian),
              std::string("база: папка файлов сигнатур /d (x.ndb: ") + words + ")");
  }
}

TEST_F(ClamavFolder, StaleOnlyMoreThanSevenDaysAfterTheNewestFile) {
  const DatabaseInfo info = read_ok(tree.path("db"));
  ASSERT_NE(newest_file(info), nullptr);
  EXPECT_EQ(newest_file(info)->name, "daily.cld") << "main.cvd is years older, and that is normal";
  EXPECT_FALSE(is_stale(info, daily_built + day_s));
  EXPECT_FALSE(is_stale(info, daily_built + 7 * day_s));
  // The limit is strict and measured in seconds: exactly seven days is still fresh, one second
  // more is stale. Comparing whole days would miss this, as age_days drops the remainder (30 days
  // and 5 seconds give 30).
  EXPECT_TRUE(is_stale(info, daily_built + 7 * day_s + 1));
  EXPECT_EQ(age_days(info, daily_built + 30 * day_s + 5), 30);
  // A clock behind the build time is no age at all.
  EXPECT_FALSE(is_stale(info, daily_built - 3 * day_s));
  // The age is held at 0 instead of going to -3.
  EXPECT_EQ(age_days(info, daily_built - 3 * day_s), 0);
}

TEST(DatabaseInfo, OldHeadersAloneAreStale) {
  TempTree tree;
  tree.write("db/main.cvd", header("16 Sep 2021 08-32 -0400", 62, 6647427, main_built));
  tree.write("db/daily.cvd",
             header("01 Oct 2021 08-32 -0400", 26310, 1900000, main_built + 15 * day_s));
  const DatabaseInfo info = read_ok(tree.path("db"));
  // The daily file is built 15 days after main, so at day 23 it is 8 days old: past the limit of
  // seven. An age of 23 would mean that it was counted from main.cvd.
  EXPECT_TRUE(is_stale(info, main_built + 23 * day_s));
  EXPECT_EQ(age_days(info, main_built + 23 * day_s), 8);
  EXPECT_EQ(newest_file(info)->name, "daily.cvd");
}

// The two share the name daily and differ in extension. The .cld is ahead in both version and
// build time, so either measure picks it.
TEST(DatabaseInfo, TheNewerOfTwoCopiesIsTheOneLoaded) {
  TempTree tree;
  tree.write("db/daily.cvd", header("01 Oct 2021 08-32 -0400", 26310, 1900000, main_built));
  tree.write("db/daily.cld", header("19 Dec 2026 07-30 -0500", 27480, 2073000, daily_built));
  const DatabaseInfo info = read_ok(tree.path("db"));
  // The older copy stays in the list, marked, so code that walks the files has to look at the
  // mark; describe_database leaves such a file out of its line.
  EXPECT_TRUE(file_named(info, "daily.cvd").superseded);
  EXPECT_FALSE(file_named(info, "daily.cld").superseded);
  EXPECT_THAT(describe_database(info), Not(HasSubstr("daily.cvd")));
  EXPECT_THAT(describe_database(info), HasSubstr("daily.cld 27480"));
  // An old copy beside a new one must not make the database look fresh, nor old.
  EXPECT_FALSE(is_stale(info, daily_built + day_s));
}

TEST(DatabaseInfo, AHeaderThatCannotBeReadIsListedWithoutOneAndSaysNothing) {
  const std::pair<const char*, std::string> table[] = {
      {"empty", ""},
      {"not a header", "garbage that is no database at all"},
      {"too few fields", header("19 Dec 2026 07-30 -0500:27480")},
      {"version not a number", header("19 Dec 2026 07-30 -0500:v2:86:90:md5:dsig:builder:1")},
      {"empty builder", header("19 Dec 2026 07-30 -0500:2:86:90:md5:dsig::1")},
  };
  for (const auto& [what, bytes] : table) {
    SCOPED_TRACE(what);
    // A new tree for each case keeps the folder to the one file under test, which the count of 1
    // below relies on.
    TempTree tree;
    tree.write("db/daily.cvd", bytes);
    ::testing::internal::CaptureStderr();
    const DatabaseInfo info = read_ok(tree.path("db"));
    // Collecting the text also ends the capture, so this comes before the other checks.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "")
        << "libclamav's own messages would break into the scanner's lines";
    ASSERT_EQ(info.files.size(), 1u);
    EXPECT_FALSE(info.files[0].has_header);
    // The size comes from the file, not from its header, so it is right even here: 0 for the empty
    // file, 519 for the padded ones.
    EXPECT_EQ(info.files[0].size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(newest_file(info), nullptr);
    // With no build time in any file there is no age to judge, so the database is not called
    // stale, even 100 days on.
    EXPECT_FALSE(is_stale(info, daily_built + 100 * day_s));
  }
}

TEST(DatabaseInfo, APlainFolderIsNamedAsSuchWithItsCount) {
  const DatabaseInfo info = read_ok(VEXATRON_TEST_SIGNATURES);
  EXPECT_EQ(describe_database(info), std::string("database: folder of signature files ") +
                                         VEXATRON_TEST_SIGNATURES +
                                         " (vexatron-test.ndb: 2 signatures)");
  EXPECT_EQ(newest_file(info), nullptr);
  // The real clock is harmless here: without a dated file the answer does not depend on the time.
  EXPECT_FALSE(is_stale(info, std::time(nullptr)));
}

TEST(DatabaseInfo, OneSignatureFileOrNothing) {
  TempTree tree;
  const std::string file = tree.write("one.ndb", "Name:0:*:414243\n");
  const DatabaseInfo info = read_ok(file);
  EXPECT_TRUE(info.single_file);
  ASSERT_EQ(info.files.size(), 1u);
  EXPECT_EQ(info.files[0].signatures, 1u);
  EXPECT_EQ(describe_database(info),
            "database: signature file " + file + " (one.ndb: 1 signature)");

  ::mkdir(tree.path("empty").c_str(), 0755);
  // A folder without signature files is a successful reading with an empty list, unlike the
  // missing path below, which is an error carrying the system's words.
  EXPECT_THAT(describe_database(read_ok(tree.path("empty"))), HasSubstr("(no signature files)"));

  auto missing = read_database_info(tree.path("missing"));
  ASSERT_TRUE(std::holds_alternative<DatabaseError>(missing));
  EXPECT_EQ(std::get<DatabaseError>(missing).message,
            tree.path("missing") + ": No such file or directory");
}

// Files of one signature a line are counted here in blocks rather than by cl_countsigs, which
// reads a byte at a time; the counts must be libclamav's all the same: comments, blank lines, a
// last line without its line end, and lines across the reader's 64 KiB blocks.
TEST(DatabaseInfo, LineFilesAreCountedAsLibclamavCountsThem) {
  TempTree tree;
  std::string long_file;
  for (int i = 0; i < 20000; ++i) {
    long_file += (i % 97 == 0 ? "# comment " : "") + std::to_string(i) + std::string(i % 13, 'a');
    long_file += i % 31 == 0 ? "\n\n" : "\n";
  }
  const std::pair<const char*, std::string> files[] = {
      {"plain.hdb", "aa:1:One\nbb:2:Two\n"},
      {"comments.ndb", "# header\nName:0:*:41\n#Name:0:*:42\n\nName2:0:*:43"},
      {"empty.hdb", ""},
      {"only-comment.ldb", "#\n"},
      {"long.hsb", long_file},
  };
  for (const auto& [name, body] : files) {
    const std::string path = tree.write(std::string("db/") + name, body);
    // cl_countsigs adds to the number it is given, so this must start at 0 for each file.
    unsigned expected = 0;
    ASSERT_EQ(cl_countsigs(path.c_str(), CL_COUNTSIGS_ALL, &expected), CL_SUCCESS) << name;
    // The expected count is the linked library's own, so no counting rule is written down here.
    // The DatabaseInfo is a temporary that lives to the end of this statement, long enough for the
    // reference file_named returns into it.
    EXPECT_EQ(file_named(read_ok(tree.path("db")), name).signatures, expected) << name;
  }
}

TEST(DatabaseInfo, SignatureFilesAreTheOnesLibclamavLoads) {
  // The extension is matched without regard to case, as daily.CLD shows.
  for (const char* name : {"main.cvd", "daily.CLD", "x.hdb", "x.ndb", "x.ldb", "x.yara", "x.ign2"})
    EXPECT_TRUE(is_signature_file(name)) << name;
  // The last extension decides, so x.cvd.tmp, a name a half-written file might have, is left out;
  // so is a bare cvd, which has no dot.
  for (const char* name : {"freshclam.dat", "TEST-SIGNATURES", "notes.txt", "cvd", "x.cvd.tmp"})
    EXPECT_FALSE(is_signature_file(name)) << name;
}

}  // namespace
}  // namespace vexatron
