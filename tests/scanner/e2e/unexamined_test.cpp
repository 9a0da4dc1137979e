// Files that the engine cannot examine, through the real vexatron and libclamav: each is named
// as not checked with its reason, never counted as checked or as a finding, and a check that
// found nothing else ends with status 3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "archive_fixture.hpp"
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

// EICAR compressed by LZMA as a zip archiver stores it under method 14 (made once with Python's
// zipfile): a version, the size of the properties, the properties, the stream.
std::string lzma_eicar() {
  const char* hex =
      "090405005d00008000002c0d45e2234b3809fe242c5b4b369031dc4b2435b632dfaf314c3cdfcf3a4b7573e5"
      "8bc87e89b3805ef7941f8da9c31efa496c05fc84055a71fc39ba92658b9743a7dd785097bfffc418a000";
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

// EICAR compressed by bzip2 -9.
std::string bzip2_eicar() {
  const char* hex =
      "425a68393141592653598652cbd300001f1e80267a06806f65df5d00022000488a69a030834f48c6a7a27a84"
      "53d4686464d184c234f4d4de28bf1c9088095087eb07410cfb939aa29bcce4c612e676c9b501a22eaa0cefb3"
      "2803cf5a199010f7f8bb9229c2848432965e98";
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

testing::ZipMember lzma_member(const std::string& name, const std::string& data) {
  testing::ZipMember m{name, data};
  m.method = 14;
  m.packed = name == "e.com" && data == eicar() ? lzma_eicar() : data;
  return m;
}

// Debian's libclamav unpacks RAR only with the unrar module from non-free; where it is there, a
// RAR archive is examined like any other.
bool libclamav_unpacks_rar() {
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib",
                             "/usr/lib64", "/usr/local/lib", "/usr/local/lib64"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().filename().string().starts_with("libclamunrar_iface")) return true;
    }
  }
  return false;
}

// 120 MiB of zeros and then EICAR, deflated: an archive far under the file limit whose member is
// far over it.
constexpr std::uint64_t zip_zeros = 1 + 258ull * 487'710;  // a little over 120 MiB
constexpr std::uint32_t cab_zero_blocks = 3840;            // 120 MiB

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
  std::vector<Case> cases = {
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
      // libclamav cuts a zip or cab member at the file limit, scans what it kept and says
      // nothing of the rest.
      {"zip member over the 100 MB file limit",
       [](const TempTree& t) {
         return t.write("over.zip", testing::deflated_zeros_zip("big.bin", zip_zeros, eicar()));
       },
       "/g/l", "too large for the limit of 100 MB; /s raises the limit)", "  over a size limit: 1",
       3},
      {"cab member over the 100 MB file limit",
       [](const TempTree& t) {
         return t.write("over.cab", testing::mszip_zeros_cab("big.bin", cab_zero_blocks, eicar()));
       },
       "/g/l", "too large for the limit of 100 MB; /s raises the limit)", "  over a size limit: 1",
       3},
      // What libclamav cannot decode it passes over without a word.
      {"zip member under LZMA (method 14)",
       [](const TempTree& t) {
         return t.write("lzma.zip", zip_archive({lzma_member("e.com", eicar())}));
       },
       "/g/l", "the engine cannot unpack it: zip member e.com)", "  the engine cannot unpack: 1",
       3},
      {"7z member under BZip2",
       [](const TempTree& t) {
         return t.write("bzip2.7z",
                        testing::seven_zip("e.com", eicar(), bzip2_eicar(), "\x04\x02\x02"));
       },
       "/g/l", "the engine cannot unpack it: 7z member e.com)", "  the engine cannot unpack: 1", 3},
      {"zip member with a ZIP64 local header",
       [](const TempTree& t) {
         testing::ZipMember m{"e.com", eicar()};
         m.zip64_local = true;
         return t.write("zip64.zip", zip_archive({m}));
       },
       "/g/l", "the engine cannot unpack it: zip member e.com (ZIP64 sizes))",
       "  the engine cannot unpack: 1", 3},
      {"the LZMA member inside another archive",
       [](const TempTree& t) {
         return t.write("outer.zip",
                        zip_archive({{"readme.txt", "plain text, examined"},
                                     {"inner.zip", zip_archive({lzma_member("e.com", eicar())})}}));
       },
       "/g/l", "the engine cannot unpack it: zip member inner.zip/e.com)",
       "  the engine cannot unpack: 1", 3},
      {"xz asking for a 1536 MiB dictionary",
       [](const TempTree& t) { return t.write("c.xz", testing::xz_stream("clean\n", 37)); }, "/g/l",
       "over a limit: the xz dictionary is larger than the engine unpacks)",
       "  over a size limit: 1", 3},
  };
  if (!libclamav_unpacks_rar())
    cases.push_back(
        {"stored RAR 4 archive, without the unrar module",
         [](const TempTree& t) { return t.write("e.rar", testing::stored_rar4("e.com", eicar())); },
         "/g/l", "the engine cannot unpack it: RAR archive)", "  the engine cannot unpack: 1", 3});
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

// What libclamav unpacked and scanned counts as examined: the members too small for it to look
// at, empty ones, folders, repeated contents and an office document's second reading of its own
// members leave an archive checked; a finding inside is found.
TEST(UnexaminedFiles, ArchivesTheEngineUnpacksAreCheckedWhole) {
  struct Case {
    const char* name;
    std::string file;
    std::string archive;
    int status;
    const char* says;  // the file's line after its path; empty: no line
  };
  const std::string office = zip_archive(
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "content-types\"></Types>"},
       {"word/document.xml", "<?xml version=\"1.0\"?><w:document><w:body>hi</w:body></w:document>"},
       {"word/media/readme.txt", "plain words in a folder of the document"}});
  const std::vector<Case> cases = {
      {"stored zip of every kind of member", "mixed.zip",
       zip_archive({{"a.txt", "hello there"},
                    {"tiny", "abcde"},
                    {"six", "abcdef"},
                    {"empty", ""},
                    {"dir/", ""},
                    {"dir/sub/same.txt", std::string(110, 'w')},
                    {"again.txt", std::string(110, 'w')},
                    {"nested.zip", zip_archive({{"inner.txt", "inner words here"}})}}),
       0, ""},
      {"office document", "letter.docx", office, 0, ""},
      {"deflated zip", "deflated.zip", testing::deflated_zeros_zip("zeros.bin", 5000, "end"), 0,
       ""},
      {"tar", "plain.tar",
       testing::tar_archive({{"doc/a.txt", "words in a tar"}, {"doc/b.txt", "more words here"}}), 0,
       ""},
      {"gzipped tar", "plain.tar.gz",
       testing::stored_gzip(testing::tar_archive({{"doc/a.txt", "words in a gzipped tar"}})), 0,
       ""},
      {"stored cab", "plain.cab", testing::stored_cab("a.txt", "hello from a cabinet"), 0, ""},
      {"7z of a copied member", "copy.7z",
       testing::seven_zip("a.txt", "hello from a 7z", "hello from a 7z", std::string(1, '\0')), 0,
       ""},
      {"xz with a small dictionary", "small.xz", testing::xz_stream("clean words\n", 16), 0, ""},
      {"EICAR in a stored cab", "e.cab", testing::stored_cab("e.com", eicar()), 1,
       ": infected with Vexatron.Test.Eicar"},
      {"EICAR in a 7z of a copied member", "e.7z",
       testing::seven_zip("e.com", eicar(), eicar(), std::string(1, '\0')), 1,
       ": infected with Vexatron.Test.Eicar"},
      {"the marker deflated after zeros", "m.zip",
       testing::deflated_zeros_zip("m.txt", 100'000, infection_marker()), 1,
       ": infected with Vexatron.Test.Marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string file = tree.write(c.file, c.archive);
    const Ran ran =
        run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", file + ":/g/l"});
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 1,"));
    EXPECT_THAT(ran.out, HasSubstr("Unreadable: 0, not checked: 0\n"));
    if (*c.says != '\0') {
      EXPECT_THAT(ran.out, HasSubstr(file + c.says));
    }
  }
}

// A member that cannot be unpacked beside one that is found: the finding counts. And the same
// archive twice in one check is not examined either time: libclamav would otherwise remember the
// first as clean and pass the second without a look.
TEST(UnexaminedFiles, AnUnpackableMemberNeitherHidesAFindingNorIsRememberedAsClean) {
  TempTree tree;
  const std::string found = tree.write(
      "found.zip", zip_archive({lzma_member("e.com", eicar()), {"m.txt", infection_marker()}}));
  const Ran ran =
      run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", found + ":/g/l"});
  EXPECT_EQ(ran.exit_code, 1) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr(found + ": infected with Vexatron.Test.Marker"));

  const std::string twice = zip_archive({lzma_member("e.com", eicar())});
  tree.write("two/first.zip", twice);
  tree.write("two/second.zip", twice);
  tree.write("two/inside.zip", zip_archive({{"copy.zip", twice}}));
  const Ran both = run_scanner(
      {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "-j", "1", tree.path("two") + ":/g/l"});
  EXPECT_EQ(both.exit_code, 3) << both.out;
  for (const char* name : {"first.zip", "second.zip"})
    EXPECT_THAT(both.out,
                HasSubstr(tree.path("two/") + name +
                          ": not checked (the engine cannot unpack it: zip member e.com)"));
  EXPECT_THAT(both.out, HasSubstr(tree.path("two/inside.zip") +
                                  ": not checked (the engine cannot unpack it: zip member "
                                  "copy.zip/e.com)"));
  EXPECT_THAT(both.out, HasSubstr("Files checked: 0,"));
}

}  // namespace
}  // namespace vexatron
