// Files that the engine cannot examine, through the real vexatron and libclamav: each is named
// as not checked with its reason, never counted as checked or as a finding, and a check that
// found nothing else ends with status 3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "scanner_process.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using ::testing::HasSubstr;
using testing::infection_marker;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;
using testing::zip_archive;

// `head` followed by a hole up to `size` bytes: a file of that size that costs no disk space.
std::string sparse_file(const TempTree& tree, const std::string& name, const std::string& head,
                        off_t size) {
  const std::string path = tree.write(name, head);
  return ::truncate(path.c_str(), size) == 0 ? path : std::string();
}

// An archive with more members than libclamav examines (10000 by default), the EICAR one last.
std::string crowded_zip(const std::string& last) {
  std::vector<testing::ZipMember> members;
  for (int i = 0; i < 10'050; ++i) members.push_back({"m" + std::to_string(i), "x"});
  members.push_back({"last.com", last});
  return zip_archive(members);
}

TEST(UnexaminedFiles, AreNamedWithTheirReasonAndEndWithStatusThree) {
  struct Case {
    const char* name;
    std::function<std::string(const TempTree&)> make;  // writes the file, returns its path
    const char* switches;
    const char* says;          // on the file's line, after "not checked ("
    const char* summary_line;  // the summary's line for the reason
    int status;
  };
  const std::vector<Case> cases = {
      {"over the 100 MB file limit",
       [](const TempTree& t) { return sparse_file(t, "big.com", eicar(), 101 << 20); }, "/g/l",
       "too large for the limit of 100 MB; /s raises the limit)", "  over a size limit: 1", 3},
      {"sparse 5 GB under /s",
       [](const TempTree& t) { return sparse_file(t, "sparse.com", eicar(), 5ll << 30); }, "/g/l/s",
       "too large for the limit of 1024 MB)", "  over a size limit: 1", 3},
      {"encrypted zip holding EICAR",
       [](const TempTree& t) {
         return t.write("locked.zip", zip_archive({{"eicar.com", eicar()}}, "secret"));
       },
       "/g/l", "encrypted)", "  encrypted: 1", 3},
      {"encrypted PDF",
       [](const TempTree& t) { return t.write("locked.pdf", testing::encrypted_pdf()); }, "/g/l",
       "encrypted)", "  encrypted: 1", 3},
      {"too many members",
       [](const TempTree& t) { return t.write("crowd.zip", crowded_zip(eicar())); }, "/g/l",
       "too many files in the archive; /s raises the limit)", "  too many files in an archive: 1",
       3},
      {"nested too deep",
       [](const TempTree& t) {
         return t.write("deep.zip", testing::nested_zip("eicar.com", eicar(), 20));
       },
       "/g/l", "archives nested too deep; /s raises the limit)", "  archives nested too deep: 1",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string file = c.make(tree);
    ASSERT_FALSE(file.empty());
    const Ran ran =
        run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", file + ":" + c.switches});
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr(file + ": not checked (" + c.says));
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 0, data: 0 B\n"));
    EXPECT_THAT(ran.out,
                HasSubstr("Unreadable: 0, not checked: 1\n" + std::string(c.summary_line) + "\n"));
    EXPECT_THAT(ran.out, Not(HasSubstr("infected with")));
    EXPECT_THAT(ran.out, HasSubstr("not every file was examined"));
  }
}

// A finding counts, even in an archive that also ran over a limit; and a file that was examined
// beside one that was not leaves the check incomplete, not clean.
TEST(UnexaminedFiles, AFindingWinsAndExaminedFilesAreStillCounted) {
  TempTree tree;
  std::vector<testing::ZipMember> members = {{"first.com", eicar()}};
  for (int i = 0; i < 10'050; ++i) members.push_back({"m" + std::to_string(i), "x"});
  const std::string found = tree.write("t/found.zip", zip_archive(members));
  const Ran ran = run_scanner(
      {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", tree.path("t/found.zip") + ":/g/l"});
  EXPECT_EQ(ran.exit_code, 1) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr(found + ": infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(ran.out, HasSubstr("Files checked: 1,"));

  tree.write("u/plain.com", "MZ clean");
  tree.write("u/locked.zip", zip_archive({{"a.txt", infection_marker()}}, "pw"));
  const std::string copy = tree.write("copy.txt", "");
  const Ran mixed = run_scanner(
      {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", tree.path("u") + ":/g/l/p" + copy});
  EXPECT_EQ(mixed.exit_code, 3) << mixed.out;
  EXPECT_THAT(mixed.out, HasSubstr("Files checked: 1, data: 8 B\n"));
  const std::string line = tree.path("u/locked.zip") + ": not checked (encrypted)\n";
  const std::string report = TempTree::read(copy);
  EXPECT_THAT(report, HasSubstr(line));
  EXPECT_EQ(report.find(line), report.rfind(line));  // named once
}

}  // namespace
}  // namespace vexatron
