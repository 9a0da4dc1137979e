// FileChannel against real files in a fresh temporary directory that is the current directory
// for the length of each test: field rules, open checks, line output, deletes and the Linux
// mapping of names, read-only files and directories.
#include "system/file_channel.hpp"
#include "linux/posix_file_operations.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_number.hpp"
#include "fakes/faulty_file_operations.hpp"
#include "system/file_trust.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Checks what FileChannel reads, writes, refuses and leaves on disk. A test works in a new
// directory that SetUp makes current, so plain relative names reach real files there. Tests drive
// a channel through opens, reads, writes and commits, turn a raised Failure into its number with
// failure_of, then compare file bytes and the directory listing, where a forgotten temporary file
// would show. Those that need a system call to fail build a second FileChannel over
// FaultyFileOperations in the same directory. Rows of a table share one directory and often one
// channel, so a row has to close its channels and reset its files for the next.
class FileChannelTest : public ::testing::Test {
 protected:
  // The old current directory is stored before anything can fail, because googletest runs TearDown
  // even after a fatal failure here, and TearDown goes back to it.
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "file_channel_XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so it needs the writable buffer, and the
    // directory's real name is known only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    fs::current_path(directory_);
  }
  // The order matters. Channels close first, while relative names still lead to this directory and
  // uncommitted temporary files can be removed; then the process steps out of the directory before
  // it is deleted.
  void TearDown() override {
    files_.close_all();
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  // Binary mode keeps CR, LF and NUL bytes as given. The stream's destructor flushes and closes
  // the file, so the bytes are there for a channel as soon as this returns. Overwriting an
  // existing file keeps its permission bits.
  static void write_bytes(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A missing file reads as an empty string, the same as an empty file. Where the difference
  // matters, a test also uses listing or fs::exists.
  static std::string read_bytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // The names in a directory, hidden ones included.
  static std::set<std::string> listing(const fs::path& where = ".") {
    // A sorted set, because the order in which a directory yields its entries is unspecified. The
    // iterator leaves out "." and ".." but does return other dot names.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(where)) names.insert(entry.path().filename());
    return names;
  }
  // The count includes the descriptor that the iterator itself holds on /proc/self/fd. The
  // absolute number therefore means little; compare two counts taken in the same way.
  static int open_descriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  }

  // Declared before files_, which is constructed from it: members are built in this order and
  // destroyed in the reverse one.
  PosixFileOperations system_;
  // Uses the trust rule of the running process, which the tests on ownership and mode need. The
  // fault tests below construct their channels without this argument.
  FileChannel files_{system_, process_file_trust()};
  fs::path previous_;
  fs::path directory_;
};

// The number of the Failure that `action` raises, or none.
ErrorNumber failure_of(const std::function<void()>& action) {
  // Only Failure is caught. Another kind of exception passes through and fails the test under
  // googletest's own handling instead of being taken for an error number.
  try {
    action();
  } catch (const Failure& failure) {
    return failure.number();
  }
  // Reached when the action raised nothing, so a comparison with ErrorNumber::none asserts
  // success.
  return ErrorNumber::none;
}

std::string repeat(char byte, std::size_t count) {
  return std::string(count, byte);
}

// ---- fields ----

// nullopt in `fields` stands for a read that fails with 62.
struct FieldCase {
  // Printed through SCOPED_TRACE when a check in the row fails, which is how a failing row is
  // found.
  const char* label;
  std::string content;
  // Results of successive reads on one channel. A list may stop before the file does; what follows
  // is then not checked by that row, and a closing past_end asserts that nothing is left.
  std::vector<std::optional<std::string>> fields;
};

const std::optional<std::string> past_end = std::nullopt;

// Line ends are the subtle part. After a CR, the LFs that follow at once belong to the same line
// end, but another CR starts a new one: "a\r\rb\n" gives "a", "", "b". A line end that begins with
// LF also takes in a following CR, so "a\n\rb\n" gives just "a", "b". An unquoted field needs a
// comma or line end after it: "abc" at the end of the file fails, while "\"a\"" succeeds because
// its closing quote completes it. Ctrl-Z counts as the end of the file.
std::vector<FieldCase> field_cases() {
  // A field stops at 255 bytes and the next read goes on from there. So 300 bytes give 255 and 45,
  // and a line of exactly 255 leaves its CR LF unread, which the next read returns as an empty
  // field; 254 bytes leave room to take the line end too. Skipped leading blanks do not count
  // towards the limit. In the block rows the CR LF counts as well: 126 letters fill 128 bytes
  // exactly, while 127 put the CR last in the first block and the LF first in the second.
  return {
      {"empty file", "", {past_end}},
      {"blanks only", "   ", {past_end}},
      {"leading blanks dropped", "   /f/g\r\n", {"/f/g", past_end}},
      {"leading tab kept", "\t/f\r\n", {"\t/f", past_end}},
      {"trailing blank kept", "/f \r\n", {"/f ", past_end}},
      {"inner blanks and tabs kept", "a b\tc\r\n", {"a b\tc"}},
      {"comma separates", "/f,/g\r\n", {"/f", "/g", past_end}},
      {"leading comma gives empty field", ",a\r\n", {"", "a"}},
      {"quoted keeps comma", "\"a,b\"\r\n", {"a,b", past_end}},
      {"quoted keeps line ends", "\"a\r\nb\"\r\nc\r\n", {"a\r\nb", "c"}},
      {"quoted after leading blanks", "  \"x y\"\r\n", {"x y"}},
      {"blanks and tabs after quote then comma", "\"a\" \t,b\r\n", {"a", "b"}},
      {"byte after quote begins next field", "\"a\"x\r\n", {"a", "x"}},
      {"quote then end of file is no failure", "\"a\"", {"a", past_end}},
      {"quote then blanks then end of file", "\"a\"  ", {"a", past_end}},
      {"unterminated last field", "abc", {past_end, past_end}},
      {"unterminated quote", "\"abc", {past_end}},
      {"empty first line", "\r\nsecond\r\n", {"", "second", past_end}},
      {"several lines, field by field", "one\r\ntwo,three\r\n", {"one", "two", "three", past_end}},
      {"LF line end", "a\nb\n", {"a", "b"}},
      {"LF CR is one line end", "a\n\rb\n", {"a", "b"}},
      {"LF LF LF is one line end", "a\n\n\nb\n", {"a", "b"}},
      {"LF CR LF is one line end", "a\n\r\nb\n", {"a", "b"}},
      {"CR LF LF LF is one line end", "a\r\n\n\nb\n", {"a", "b"}},
      {"CR CR is two line ends", "a\r\rb\n", {"a", "", "b"}},
      {"CR LF CR is two line ends", "a\r\n\rb\n", {"a", "", "b"}},
      {"line end then end of file", "a\r", {"a", past_end}},
      {"Ctrl-Z inside a field",
       "ab\x1A"
       "cd\r\n",
       {past_end, past_end}},
      {"Ctrl-Z after the first line",
       "ab\r\n\x1A"
       "cd\r\n",
       {"ab", past_end, past_end}},
      {"Ctrl-Z inside quotes", "\"ab\x1A\"\r\n", {past_end}},
      {"Ctrl-Z first",
       "\x1A"
       "ab\r\n",
       {past_end}},
      {"Ctrl-Z after closing quote", "\"ab\"\x1A", {"ab", past_end}},
      {"300-byte line", repeat('x', 300) + "\r\n", {repeat('x', 255), repeat('x', 45), past_end}},
      {"255-byte line leaves its line end",
       repeat('x', 255) + "\r\nb\r\n",
       {repeat('x', 255), "", "b"}},
      {"254-byte line", repeat('x', 254) + "\r\nb\r\n", {repeat('x', 254), "b"}},
      {"300-byte quoted field stops without its quote",
       "\"" + repeat('y', 300) + "\"\r\n",
       {repeat('y', 255), repeat('y', 45) + "\""}},
      {"255 blanks are passed over", repeat(' ', 300) + "z\r\n", {"z"}},
      // Block boundaries: the first block holds 128 bytes.
      {"127-byte file", repeat('a', 125) + "\r\n", {repeat('a', 125), past_end}},
      {"128-byte file", repeat('a', 126) + "\r\n", {repeat('a', 126), past_end}},
      {"129-byte file", repeat('a', 127) + "\r\n", {repeat('a', 127), past_end}},
      {"line end split over two blocks", repeat('a', 127) + "\r\nb\r\n", {repeat('a', 127), "b"}},
      {"LF at the end of a block then LF", repeat('a', 127) + "\n\nb\r\n", {repeat('a', 127), "b"}},
      {"field begins the second block",
       repeat('a', 126) + "\r\nbc\r\n",
       {repeat('a', 126), "bc", past_end}},
      {"field crosses the block boundary",
       repeat('a', 100) + "," + repeat('b', 60) + "\r\n",
       {repeat('a', 100), repeat('b', 60)}},
      {"Ctrl-Z first in the second block",
       repeat('a', 126) + "\r\n\x1A"
                          "x\r\n",
       {repeat('a', 126), past_end}},
      {"quoted field across the block boundary",
       "\"" + repeat('q', 100) + ",\r\n" + repeat('r', 100) + "\",next\r\n",
       {repeat('q', 100) + ",\r\n" + repeat('r', 100), "next"}},
      {"quote closing on byte 128",
       "\"" + repeat('q', 126) + "\"\r\nz\r\n",
       {repeat('q', 126), "z"}},
      {"unquoted field running out after a full block", repeat('a', 128), {past_end}},
      {"unterminated quote over several blocks", "\"" + repeat('q', 200), {past_end}},
  };
}

// All rows share channel 1 and one file name, which write_bytes overwrites for each row.
TEST_F(FileChannelTest, FieldsFollowTheFieldAndLineRules) {
  for (const FieldCase& c : field_cases()) {
    SCOPED_TRACE(c.label);
    write_bytes("fields.txt", c.content);
    files_.open_for_input("fields.txt", 1);
    // Reads are made in order on one open channel, so each starts where the one before stopped. A
    // wrong length in one field therefore also shows up as wrong fields after it.
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      if (c.fields[i]) {
        std::string field;
        // The field is assigned inside the lambda, so an unexpected Failure is reported as a
        // number for this read and the remaining rows still run.
        EXPECT_EQ(failure_of([&] { field = files_.read_field(1); }), ErrorNumber::none);
        EXPECT_EQ(field, *c.fields[i]);
      } else {
        // A row may list several failing reads in a row: the end of the file has to be reported
        // again on a repeated read.
        EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::input_past_end);
      }
    }
    // Without this the next row's open would be refused with channel_already_open.
    files_.close_all();
  }
}

// "a" has its line end, but "bc" runs into the end of the file without one, so the second read
// fails although it found bytes. Those bytes are not handed out later either: the repeated read
// fails too.
TEST_F(FileChannelTest, FailedReadLeavesTheChannelOpenAtTheEnd) {
  write_bytes("f.txt", "a\r\nbc");
  files_.open_for_input("f.txt", 1);
  EXPECT_EQ(files_.read_field(1), "a");
  EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::input_past_end);
  // Still open for input: a second open is refused and the read fails the same way again.
  EXPECT_EQ(failure_of([&] { files_.open_for_input("f.txt", 1); }),
            ErrorNumber::channel_already_open);
  EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::input_past_end);
}

TEST_F(FileChannelTest, ChannelsAreReadIndependently) {
  write_bytes("one.txt", "a,b\r\n");
  write_bytes("two.txt", "x,y\r\n");
  files_.open_for_input("one.txt", 1);
  // A channel number is just a label, and a negative one is as good as another.
  files_.open_for_input("two.txt", -7);
  EXPECT_EQ(files_.read_field(1), "a");
  // The reads alternate between the channels, so a position or buffer shared by both would give a
  // field from the wrong file.
  EXPECT_EQ(files_.read_field(-7), "x");
  EXPECT_EQ(files_.read_field(1), "b");
  EXPECT_EQ(files_.read_field(-7), "y");
}

// ---- opens ----

TEST_F(FileChannelTest, OpensCheckEmptyNameThenOpenChannelThenTheFileSystem) {
  // held.txt occupies channel 1 for the rows that need an open channel. other.txt is an existing
  // file that a refused open for output must not truncate.
  write_bytes("held.txt", "held\r\n");
  write_bytes("other.txt", "other\r\n");
  files_.open_for_input("held.txt", 1);
  struct Case {
    const char* label;
    std::function<void()> action;
    ErrorNumber expected;
  };
  // Rows with two faults at once fix the order of the checks. An empty name on open channel 1
  // reports the name; a missing file on channel 1 reports the channel, so the file system has not
  // been asked yet. The last row's name has a length of 3 but still counts as empty because it
  // holds only NUL bytes.
  const std::vector<Case> cases = {
      {"input, empty name on an open channel", [&] { files_.open_for_input("", 1); },
       ErrorNumber::empty_file_name},
      {"output, empty name on an open channel", [&] { files_.open_for_replace("", 1); },
       ErrorNumber::empty_file_name},
      {"input, missing file on an open channel", [&] { files_.open_for_input("missing", 1); },
       ErrorNumber::channel_already_open},
      {"output, open channel", [&] { files_.open_for_replace("other.txt", 1); },
       ErrorNumber::channel_already_open},
      {"new output, open channel", [&] { files_.open_for_create("new.txt", 1); },
       ErrorNumber::channel_already_open},
      {"input, missing file", [&] { files_.open_for_input("missing", 2); },
       ErrorNumber::file_not_found},
      {"input, missing directory", [&] { files_.open_for_input("nowhere/file", 2); },
       ErrorNumber::path_not_found},
      {"output, missing directory", [&] { files_.open_for_replace("nowhere/file", 2); },
       ErrorNumber::path_not_found},
      {"new output, missing directory", [&] { files_.open_for_create("nowhere/file", 2); },
       ErrorNumber::path_not_found},
      {"input, a file used as a directory", [&] { files_.open_for_input("other.txt/x", 2); },
       ErrorNumber::path_not_found},
      {"input, a name of NUL bytes only", [&] { files_.open_for_input(std::string(3, '\0'), 2); },
       ErrorNumber::empty_file_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure_of(c.action), c.expected);
  }
  // None of those touched the open channel, created a file or cut one.
  EXPECT_EQ(files_.read_field(1), "held");
  // The refused output open named this file, so its bytes show that the channel check comes before
  // anything is cut.
  EXPECT_EQ(read_bytes("other.txt"), "other\r\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"held.txt", "other.txt"}));
  // Several rows failed on channel 2. It must still count as closed, not as half open.
  EXPECT_EQ(failure_of([&] { files_.read_field(2); }), ErrorNumber::channel_not_open);
}

// All four opens use channel 1. If one of them left the channel marked open, the next would report
// channel_already_open instead of its own error.
TEST_F(FileChannelTest, FailedOpenLeavesNoDescriptorBehind) {
  fs::create_directory("adir");
  // Taken after the directory is made and before the first open, so only the failed opens can
  // change the count.
  const int before = open_descriptors();
  // A directory opens read-only on Linux; fstat refuses it, and it must be closed again.
  EXPECT_EQ(failure_of([&] { files_.open_for_input("adir", 1); }), ErrorNumber::access_denied);
  EXPECT_EQ(failure_of([&] { files_.open_for_input("missing", 1); }), ErrorNumber::file_not_found);
  EXPECT_EQ(failure_of([&] { files_.open_for_replace("adir", 1); }), ErrorNumber::access_denied);
  EXPECT_EQ(failure_of([&] { files_.open_for_create("adir", 1); }), ErrorNumber::access_denied);
  // Both counts include the iterator's own descriptor, so equality means that no failed open
  // leaked one.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::channel_not_open);
}

TEST_F(FileChannelTest, ChannelDescriptorsAreNotInheritedByChildren) {
  write_bytes("in.txt", "x\r\n");
  files_.open_for_input("in.txt", 1);
  files_.open_for_replace("out.txt", 2);
  int checked = 0;
  // Entries of /proc/self/fd are links from a descriptor number to the file it has open, which
  // allows a check on descriptors that FileChannel keeps to itself.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    // Selects by directory, not by file name, because the output channel has a temporary file open
    // and not out.txt. Standard streams and the iterator's own descriptor are passed over here.
    if (error || target.parent_path() != directory_) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // FD_CLOEXEC makes the kernel close the descriptor on exec, so a program started later does
    // not receive it.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    ++checked;
  }
  // One input and one output. The count also stops the test from passing when the loop found
  // nothing to check.
  EXPECT_EQ(checked, 2);
}

TEST_F(FileChannelTest, CloseAllClosesEveryChannelAndMayBeRepeated) {
  const int before = open_descriptors();
  // With no channel open this must simply do nothing.
  files_.close_all();
  write_bytes("a.txt", "a\r\n");
  files_.open_for_input("a.txt", 1);
  files_.open_for_replace("b.txt", 2);
  // The line goes to an output that is never committed, so b.txt must not appear under its own
  // name.
  files_.write_line(2, "never committed");
  files_.open_for_input("a.txt", 3);
  files_.close_all();
  files_.close_all();
  EXPECT_EQ(open_descriptors(), before);
  for (int channel : {1, 2, 3}) {
    EXPECT_EQ(failure_of([&] { files_.read_field(channel); }), ErrorNumber::channel_not_open);
  }
  // An output closed without its commit leaves nothing behind, not even its temporary file.
  EXPECT_EQ(listing(), std::set<std::string>{"a.txt"});
  // Closed channels can be opened again.
  files_.open_for_input("a.txt", 2);
  EXPECT_EQ(files_.read_field(2), "a");
}

// Three situations are told apart: an unused channel gives channel_not_open for every operation,
// while an open one used in the wrong direction gives wrong_mode. A refused call must not disturb
// the file behind the channel.
TEST_F(FileChannelTest, OperationsCheckTheChannelAndItsMode) {
  write_bytes("in.txt", "x\r\n");
  files_.open_for_input("in.txt", 1);
  files_.open_for_replace("out.txt", 2);
  EXPECT_EQ(failure_of([&] { files_.read_field(3); }), ErrorNumber::channel_not_open);
  EXPECT_EQ(failure_of([&] { files_.write_line(3, "x"); }), ErrorNumber::channel_not_open);
  EXPECT_EQ(failure_of([&] { files_.commit(3); }), ErrorNumber::channel_not_open);
  EXPECT_EQ(failure_of([&] { files_.write_line(1, "x"); }), ErrorNumber::wrong_mode);
  EXPECT_EQ(failure_of([&] { files_.commit(1); }), ErrorNumber::wrong_mode);
  EXPECT_EQ(failure_of([&] { files_.read_field(2); }), ErrorNumber::wrong_mode);
  EXPECT_EQ(read_bytes("in.txt"), "x\r\n");
  // Opening for replacement does not create the target name; that happens at the commit.
  EXPECT_FALSE(fs::exists("out.txt"));
}

// ---- output ----

TEST_F(FileChannelTest, WriteLineAddsTheTextAndCrLfUnchanged) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::string expected;
  };
  // The last row passes explicit lengths because a NUL would otherwise end the literal. Its 4
  // bytes end in a CR, and the added CR LF makes 6 bytes with two CRs in a row: the text's own CR
  // is not merged with the line end.
  const std::vector<Case> cases = {
      {"default options", {"/f/g"}, "/f/g\r\n"},
      {"empty text", {""}, "\r\n"},
      {"lines are appended", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
      {"comma and quotes are not escaped", {"\"/f,/g\""}, "\"/f,/g\"\r\n"},
      {"every byte value passes",
       {std::string("\x00\x1A\xFF\r", 4)},
       std::string("\x00\x1A\xFF\r\r\n", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Put back for each row, so that there is old content to find unchanged before the commit.
    write_bytes("out.txt", "old\r\n");
    files_.open_for_replace("out.txt", 1);
    for (const std::string& line : c.lines) files_.write_line(1, line);
    // The old content stays whole until the commit puts the new file in its place.
    EXPECT_EQ(read_bytes("out.txt"), "old\r\n");
    files_.commit(1);
    EXPECT_EQ(read_bytes("out.txt"), c.expected);
    EXPECT_EQ(listing(), std::set<std::string>{"out.txt"});
    // A commit also closes the channel, so a later write finds none open.
    EXPECT_EQ(failure_of([&] { files_.write_line(1, "x"); }), ErrorNumber::channel_not_open);
  }
}

TEST_F(FileChannelTest, ReplacedFileKeepsItsPermissions) {
  write_bytes("out.txt", "old\r\n");
  // 0604 is a mode that common umask values would not produce for a new file, so finding it
  // afterwards shows that it was carried over from the old one. That has to be done on purpose,
  // since a replacement is a new file.
  ASSERT_EQ(::chmod("out.txt", 0604), 0);
  files_.open_for_replace("out.txt", 1);
  files_.write_line(1, "new");
  files_.commit(1);
  struct stat info {};
  ASSERT_EQ(::stat("out.txt", &info), 0);
  // st_mode also holds the file type; the mask leaves only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0604u);
  EXPECT_EQ(read_bytes("out.txt"), "new\r\n");
}

TEST_F(FileChannelTest, NewFileHasTheGivenLettersAndOrdinaryPermissions) {
  // The umask belongs to the whole process. It is fixed here so the result does not depend on the
  // caller's setting, and put back before the checks, which may fail.
  const mode_t previous = ::umask(022);
  files_.open_for_replace("NewFile.TXT", 1);
  // Committing without a single write is allowed and still creates the file.
  files_.commit(1);
  ::umask(previous);
  EXPECT_EQ(listing(), std::set<std::string>{"NewFile.TXT"});
  struct stat info {};
  ASSERT_EQ(::stat("NewFile.TXT", &info), 0);
  // 0666 with the bits of 022 removed is 0644. Temporary files are often created as 0600, and such
  // a mode must not be left on the finished file.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A device is never written or replaced by an output channel.
TEST_F(FileChannelTest, DeviceIsNotAFileToReplace) {
  // Some containers have no such device, so the test is skipped there.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The refusal comes from the open itself, before a byte is written.
  EXPECT_EQ(failure_of([&] { files_.open_for_replace("/dev/full", 1); }),
            ErrorNumber::access_denied);
}

// A file size limit makes write() store only part of what it is handed, or refuse a write that
// would begin at the limit; either is a full disk. The file keeps its old content either way.
TEST_F(FileChannelTest, WritePastAFileSizeLimitGivesDiskFullAndKeepsWhatWasStored) {
  struct Case {
    const char* label;
    rlim_t limit_bytes;
    std::string stored;
  };
  // The line written is "/f/g/s", 6 bytes. A limit of 4 lets part of it through, 6 takes the text
  // but leaves no room for its CR LF, and 0 refuses the first byte. All three must end in
  // disk_full.
  const std::vector<Case> cases = {
      {"text cut short", 4, "/f/g"},
      {"line end refused", 6, "/f/g/s"},
      {"text refused", 0, ""},
  };
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Crossing the limit raises SIGXFSZ, whose default action ends the process. When it is ignored,
  // write() returns an error that FileChannel can report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_bytes("out.txt", "old\r\n");
    files_.open_for_replace("out.txt", 1);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    struct rlimit limited = previous;
    limited.rlim_cur = c.limit_bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked later, because the limit applies to the whole process: a
    // failure message written to a redirected log would run into it as well.
    const ErrorNumber failure = failure_of([&] { files_.write_line(1, "/f/g/s"); });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Drops the uncommitted output and its temporary file, so the listing below holds only the old
    // file and channel 1 is free for the next row.
    files_.close_all();
    EXPECT_EQ(failure, ErrorNumber::disk_full);
    EXPECT_EQ(read_bytes("out.txt"), "old\r\n");
    EXPECT_EQ(listing(), std::set<std::string>{"out.txt"});
  }
  // Signal handling is shared by the whole process, so later tests get back what was set before.
  std::signal(SIGXFSZ, previous_handler);
}

// ---- the Linux mapping of names and attributes ----

TEST_F(FileChannelTest, NamesAreFoundWithoutRegardToLetterCase) {
  write_bytes("Vexamenu.Ini", "mixed\r\n");
  files_.open_for_input("vexamenu.ini", 1);
  EXPECT_EQ(files_.read_field(1), "mixed");
  files_.close_all();

  // A third spelling, neither the file's nor the one used for reading.
  files_.open_for_replace("VEXAMENU.INI", 1);
  files_.write_line(1, "upper");
  files_.commit(1);
  // The replacement takes over the spelling found on disk. Using the requested one would leave two
  // files that differ only in case.
  EXPECT_EQ(listing(), std::set<std::string>{"Vexamenu.Ini"});
  EXPECT_EQ(read_bytes("Vexamenu.Ini"), "upper\r\n");
}

// Both names exist side by side, so each open would have two candidates if case alone were
// disregarded. Settling on the first match in directory order could return the wrong file.
TEST_F(FileChannelTest, ExactSpellingWinsOverAnotherCase) {
  write_bytes("VEXAMENU.INI", "upper\r\n");
  write_bytes("vexamenu.ini", "lower\r\n");
  files_.open_for_input("vexamenu.ini", 1);
  files_.open_for_input("VEXAMENU.INI", 2);
  EXPECT_EQ(files_.read_field(1), "lower");
  EXPECT_EQ(files_.read_field(2), "upper");
}

TEST_F(FileChannelTest, CaseIsDisregardedInsideADirectoryToo) {
  fs::create_directory("sub");
  write_bytes("sub/Data.TXT", "inner\r\n");
  // The directory is spelled exactly and only the last part differs in case, so the search has to
  // look inside "sub" and not in the current directory.
  files_.open_for_input("sub/data.txt", 1);
  EXPECT_EQ(files_.read_field(1), "inner");
}

// 255 is also the usual Linux limit for one file name. The 262 bytes passed here would be refused
// by the system if they were not cut first.
TEST_F(FileChannelTest, OnlyTheFirst255BytesOfANameAreUsed) {
  const std::string long_name = repeat('n', 255);
  files_.open_for_replace(long_name + "ignored", 1);
  files_.write_line(1, "long");
  files_.commit(1);
  EXPECT_EQ(listing(), std::set<std::string>{long_name});
  // A different tail after byte 255 leads to the same file.
  files_.open_for_input(long_name + "other", 1);
  EXPECT_EQ(files_.read_field(1), "long");
}

// Checked before acting, so that root (which the permission bits do not stop) is refused too.
TEST_F(FileChannelTest, FileWithoutWritePermissionIsReadOnly) {
  write_bytes("vexamenu.ini", "/f/g\r\n");
  ASSERT_EQ(::chmod("vexamenu.ini", 0444), 0);
  // Missing write permission does not hinder reading.
  files_.open_for_input("VEXAMENU.INI", 1);
  EXPECT_EQ(files_.read_field(1), "/f/g");
  files_.close_all();
  // A rename would succeed over it, so the rule is checked before any temporary file is made.
  EXPECT_EQ(failure_of([&] { files_.open_for_replace("vexamenu.ini", 1); }),
            ErrorNumber::access_denied);
  // Removing a file needs write permission on its directory, not on the file, so the system alone
  // would allow this delete.
  EXPECT_EQ(failure_of([&] { files_.delete_file("vexamenu.ini"); }), ErrorNumber::access_denied);
  EXPECT_EQ(read_bytes("vexamenu.ini"), "/f/g\r\n");
  EXPECT_EQ(listing(), std::set<std::string>{"vexamenu.ini"});
  // The refused replacement must leave channel 1 closed.
  EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::channel_not_open);
}

TEST_F(FileChannelTest, OneWriteBitIsEnoughToWrite) {
  write_bytes("f.txt", "old\r\n");
  // Only the owner's write bit is set. Group and others have none, and the file still counts as
  // writable.
  ASSERT_EQ(::chmod("f.txt", 0644), 0);
  files_.open_for_replace("f.txt", 1);
  files_.write_line(1, "new");
  files_.commit(1);
  EXPECT_EQ(read_bytes("f.txt"), "new\r\n");
}

TEST_F(FileChannelTest, DirectoryOfTheNameIsRefused) {
  fs::create_directory("vexamenu.ini");
  EXPECT_EQ(failure_of([&] { files_.open_for_input("vexamenu.ini", 1); }),
            ErrorNumber::access_denied);
  EXPECT_EQ(failure_of([&] { files_.open_for_replace("vexamenu.ini", 1); }),
            ErrorNumber::access_denied);
  EXPECT_EQ(failure_of([&] { files_.open_for_create("vexamenu.ini", 1); }),
            ErrorNumber::access_denied);
  // Deleting treats a directory as no match, hence file_not_found, while the opens above report
  // access_denied for the same name.
  EXPECT_EQ(failure_of([&] { files_.delete_file("vexamenu.ini"); }), ErrorNumber::file_not_found);
  EXPECT_TRUE(fs::is_directory("vexamenu.ini"));
}

// A FIFO (with or without a writer) or a link to a terminal would block the read, and keys typed
// meanwhile would vanish into the "settings": only a regular file is read, without waiting.
TEST_F(FileChannelTest, OnlyARegularFileIsReadAndNothingWaits) {
  // Nothing has this FIFO open for writing, so an ordinary blocking open for reading would wait
  // here for a writer.
  ASSERT_EQ(::mkfifo("pipe", 0666), 0);
  ASSERT_EQ(::mkfifo("fed", 0666), 0);
  // On Linux, O_RDWR opens a FIFO without waiting for the other end. The writer stays connected,
  // so a read would wait for data instead of seeing the end of the file.
  const int writer = ::open("fed", O_RDWR | O_CLOEXEC);  // a writer that never writes
  ASSERT_GE(writer, 0);
  fs::create_symlink("/dev/null", "device");
  write_bytes("real.txt", "real\r\n");
  fs::create_symlink("real.txt", "link");
  // Counted with the writer already open, and compared before it is closed, so it is in both
  // numbers.
  const int before = open_descriptors();
  for (const char* name : {"pipe", "fed", "device"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of([&] { files_.open_for_input(name, 1); }), ErrorNumber::access_denied);
    EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::channel_not_open);
  }
  EXPECT_EQ(open_descriptors(), before);
  ::close(writer);
  // A link to a regular file is read as that file.
  files_.open_for_input("link", 1);
  EXPECT_EQ(files_.read_field(1), "real");
}

// An output never writes through a link: replacing puts a file in place of the link itself, and
// creating refuses a name that exists as a link, a dangling one included.
TEST_F(FileChannelTest, OutputNeverFollowsALink) {
  fs::create_directory("inside");
  write_bytes("profile", "precious\r\n");
  // The target is relative to the link's own directory and leads to the file outside "inside".
  fs::create_symlink("../profile", "inside/vexamenu.ini");
  fs::create_symlink("../made-elsewhere", "inside/dangling.ini");

  files_.open_for_replace("inside/vexamenu.ini", 1);
  files_.write_line(1, "/f/g");
  files_.commit(1);
  EXPECT_FALSE(fs::is_symlink("inside/vexamenu.ini"));
  EXPECT_EQ(read_bytes("inside/vexamenu.ini"), "/f/g\r\n");
  // Writing through the link would have changed this file.
  EXPECT_EQ(read_bytes("profile"), "precious\r\n");

  // A check that follows links would find nothing behind this one and take the name for free, so
  // the link itself has to be looked at.
  EXPECT_EQ(failure_of([&] { files_.open_for_create("inside/dangling.ini", 1); }),
            ErrorNumber::access_denied);
  files_.open_for_replace("inside/dangling.ini", 1);
  files_.write_line(1, "/x");
  files_.commit(1);
  EXPECT_FALSE(fs::is_symlink("inside/dangling.ini"));
  // The link's missing target must not be created as a side effect of replacing the link.
  EXPECT_FALSE(fs::exists("made-elsewhere"));
  EXPECT_EQ(listing("inside"), (std::set<std::string>{"dangling.ini", "vexamenu.ini"}));
}

// The name is checked twice: when the channel is opened, and again at the commit, since another
// program may have taken it in between.
TEST_F(FileChannelTest, CreateMakesOnlyAMissingName) {
  files_.open_for_create("new.ini", 1);
  files_.write_line(1, "/f/g");
  // Someone else makes the name meanwhile: the commit leaves their file alone.
  write_bytes("new.ini", "theirs\r\n");
  // Relies on a rename that refuses an existing target (rename_no_replace in the call order
  // checked below). Testing for the name first and then using a plain rename would leave a gap in
  // which the other file could be lost.
  EXPECT_EQ(failure_of([&] { files_.commit(1); }), ErrorNumber::access_denied);
  files_.close_all();
  EXPECT_EQ(read_bytes("new.ini"), "theirs\r\n");
  EXPECT_EQ(listing(), std::set<std::string>{"new.ini"});
  // An existing name in another letter case also counts as taken.
  EXPECT_EQ(failure_of([&] { files_.open_for_create("NEW.INI", 1); }), ErrorNumber::access_denied);

  files_.open_for_create("other.ini", 1);
  files_.write_line(1, "/f/g");
  files_.commit(1);
  EXPECT_EQ(read_bytes("other.ini"), "/f/g\r\n");
}

// ---- faults while a file is replaced ----

// Whatever fails before the rename, the old file keeps its bytes. After a failed write, fsync or
// close the channel stays open, as after a failed write, and closing it removes the temporary
// file; a refused rename means the file cannot be replaced, so the channel is closed at once and
// the temporary file removed.
TEST_F(FileChannelTest, FailureBeforeTheRenameKeepsTheOldFileWhole) {
  struct Case {
    const char* label;
    // Pointer to the error field of the call that shall fail, so one loop can drive every kind of
    // fault.
    int testing::FaultyFileOperations::*call;
    int error;
    ErrorNumber expected;
    // True when write_line still succeeds and the fault appears only in commit.
    bool fails_at_commit;
    bool stays_open;
  };
  using Faulty = testing::FaultyFileOperations;
  // ENOSPC and EDQUOT both mean that no more can be stored and map to disk_full; EIO maps to
  // media_error. Only the two rename rows expect a closed channel afterwards.
  const std::vector<Case> cases = {
      {"write, disk full", &Faulty::write_error, ENOSPC, ErrorNumber::disk_full, false, true},
      {"write, quota", &Faulty::write_error, EDQUOT, ErrorNumber::disk_full, false, true},
      {"write, device error", &Faulty::write_error, EIO, ErrorNumber::media_error, false, true},
      {"fsync, disk full", &Faulty::fsync_error, ENOSPC, ErrorNumber::disk_full, true, true},
      {"fsync, device error", &Faulty::fsync_error, EIO, ErrorNumber::media_error, true, true},
      {"close, device error", &Faulty::close_error, EIO, ErrorNumber::media_error, true, true},
      {"rename, device error", &Faulty::rename_error, EIO, ErrorNumber::media_error, true, false},
      {"rename, not permitted", &Faulty::rename_error, EPERM, ErrorNumber::access_denied, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new set of system calls and a new channel for each row, so no fault carries over.
    Faulty system;
    FileChannel files(system);
    write_bytes("vexamenu.ini", "/old\r\n");
    files.open_for_replace("vexamenu.ini", 1);
    // Set after the open, so the temporary file is created normally and the fault hits the step
    // under test.
    system.*c.call = c.error;
    ErrorNumber failure = failure_of([&] { files.write_line(1, "/new"); });
    if (c.fails_at_commit) {
      EXPECT_EQ(failure, ErrorNumber::none);
      failure = failure_of([&] { files.commit(1); });
    }
    EXPECT_EQ(failure, c.expected);
    EXPECT_EQ(read_bytes("vexamenu.ini"), "/old\r\n");
    if (c.stays_open) {
      // A probe for an open channel: the open-channel check comes before the file system is
      // touched, so "x" is never created and the listing below stays valid.
      EXPECT_EQ(failure_of([&] { files.open_for_create("x", 1); }),
                ErrorNumber::channel_already_open);
    } else {
      EXPECT_EQ(failure_of([&] { files.commit(1); }), ErrorNumber::channel_not_open);
      // Checked before close_all, which shows that the failed commit removed the temporary file
      // itself.
      EXPECT_EQ(listing(), std::set<std::string>{"vexamenu.ini"});
    }
    // The fault is switched off first, so that closing and cleaning up run with working calls.
    system.*c.call = 0;
    files.close_all();
    EXPECT_EQ(listing(), std::set<std::string>{"vexamenu.ini"});
    EXPECT_EQ(read_bytes("vexamenu.ini"), "/old\r\n");
  }
}

// A store is durable only in this order: the data reaches the disk and the file is closed before
// the rename makes it the file, and the rename itself is made durable by a sync of its folder. A
// failed folder sync comes after the store has happened, so it is not reported as a failure.
TEST_F(FileChannelTest, CommitSyncsClosesRenamesAndThenSyncsTheFolder) {
  struct Case {
    const char* label;
    const char* name;
    bool replace;
    // The two modes need different calls: replacing may overwrite the name, creating must not.
    const char* rename_call;
    int sync_directory_error;
  };
  const std::vector<Case> cases = {
      {"replace", "vexamenu.ini", true, "rename", 0},
      {"create", "new.ini", false, "rename_no_replace", 0},
      {"replace, folder sync fails", "vexamenu.ini", true, "rename", EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FaultyFileOperations system;
    FileChannel files(system);
    // Written for the create row too, where it is merely a neighbour that stays untouched.
    write_bytes("vexamenu.ini", "/old\r\n");
    if (c.replace) {
      files.open_for_replace(c.name, 1);
    } else {
      files.open_for_create(c.name, 1);
    }
    // Forgets the calls made by the open, so the expected list starts with the first write.
    system.calls.clear();
    system.sync_directory_error = c.sync_directory_error;
    EXPECT_EQ(failure_of([&] {
                files.write_line(1, "/new");
                files.commit(1);
              }),
              ErrorNumber::none);
    // The two writes are the text and its CR LF, which go out separately. A sync placed after the
    // rename could leave the name pointing at incomplete data after a crash.
    EXPECT_EQ(system.calls, (std::vector<std::string>{"write", "write", "fsync", "close",
                                                      c.rename_call, "sync_directory"}));
    // A name without a directory part means the current directory, which is synced as ".".
    EXPECT_EQ(system.synced_directories, std::vector<std::string>{"."});
    EXPECT_EQ(read_bytes(c.name), "/new\r\n");
    // Lets a later create row find the name missing. For rows that never made the file this does
    // nothing.
    fs::remove("new.ini");
  }
}

TEST_F(FileChannelTest, TemporaryFileThatCannotBeMadeLeavesTheChannelClosed) {
  testing::FaultyFileOperations system;
  FileChannel files(system);
  write_bytes("vexamenu.ini", "/old\r\n");
  system.create_error = EACCES;  // a directory the user may not write
  EXPECT_EQ(failure_of([&] { files.open_for_replace("vexamenu.ini", 1); }),
            ErrorNumber::access_denied);
  // The second open uses the same channel. Getting this error and not channel_already_open shows
  // that the first failure left the channel closed.
  system.create_error = EROFS;
  EXPECT_EQ(failure_of([&] { files.open_for_replace("vexamenu.ini", 1); }),
            ErrorNumber::write_protected);
  EXPECT_EQ(failure_of([&] { files.commit(1); }), ErrorNumber::channel_not_open);
  EXPECT_EQ(read_bytes("vexamenu.ini"), "/old\r\n");
}

// ---- trust ----

TEST(FileTrustRule, AcceptsOnlyFilesThatNoOtherUserCouldHaveWritten) {
  constexpr UserId me = 1000;
  constexpr UserId sudo_user = 1001;
  constexpr UserId stranger = 1002;
  constexpr GroupId my_group = 1000;
  constexpr GroupId shared_group = 100;
  // A private group is tied to its user: group write permission is accepted only when the file's
  // owner and group form one of these pairs. sudo_user is an accepted owner but has no pair, so
  // its files may not be group-writable.
  const FileTrust trust{.owners = {me, 0, sudo_user}, .private_groups = {{me, my_group}, {0, 0}}};
  struct Case {
    const char* label;
    UserId owner;
    GroupId group;
    std::uint32_t permissions;
    FailureDetail expected;
  };
  // The owner is judged before the mode: a stranger's 0664 file reports untrusted_owner. Among
  // accepted owners, write permission for others (the 2 in 0646 has no place in the group digit
  // here) is refused whatever the group is. The last row has a group that is private, but to root
  // and not to the file's owner, so 0664 is refused.
  const std::vector<Case> cases = {
      {"mine, 0644", me, shared_group, 0644, FailureDetail::none},
      {"mine, 0600", me, shared_group, 0600, FailureDetail::none},
      {"mine, 0664 in my private group", me, my_group, 0664, FailureDetail::none},
      {"mine, 0664 in a shared group", me, shared_group, 0664, FailureDetail::untrusted_mode},
      {"mine, writable by others", me, my_group, 0646, FailureDetail::untrusted_mode},
      {"mine, 0666", me, my_group, 0666, FailureDetail::untrusted_mode},
      {"root's, 0644", 0, 0, 0644, FailureDetail::none},
      {"root's, 0664 in group root", 0, 0, 0664, FailureDetail::none},
      {"the sudo user's, 0644", sudo_user, 1001, 0644, FailureDetail::none},
      {"the sudo user's, group-writable, no private group known", sudo_user, 1001, 0664,
       FailureDetail::untrusted_mode},
      {"a stranger's, 0644", stranger, shared_group, 0644, FailureDetail::untrusted_owner},
      {"a stranger's, 0444", stranger, shared_group, 0444, FailureDetail::untrusted_owner},
      // My private group belongs to me: a stranger's file in it is still a stranger's.
      {"a stranger's, in my private group", stranger, my_group, 0664,
       FailureDetail::untrusted_owner},
      {"mine, in another user's private group", me, 0, 0664, FailureDetail::untrusted_mode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Works on plain numbers, so no files, real accounts or root rights are needed for these rows.
    EXPECT_EQ(distrust(trust, c.owner, c.group, c.permissions), c.expected);
  }
}

TEST(FileTrustRule, SudoUidIsAPlainDecimalNumber) {
  EXPECT_EQ(parse_sudo_uid("1000"), UserId{1000});
  // Zero is a valid result, namely root. A caller must therefore test for nullopt and not for
  // zero.
  EXPECT_EQ(parse_sudo_uid("0"), UserId{0});
  // Signs, blanks and trailing letters are refused, not skipped. 99999999999 does not fit in 32
  // bits; 4294967295 does, but it equals (uid_t)-1, which system calls use to mean "no user".
  for (const char* bad : {"", "-1", "10x", " 1000", "1000 ", "+5", "99999999999", "4294967295"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_sudo_uid(bad), std::nullopt);
  }
}

// The check is made on what was opened, so a file that someone else owns or may write is refused
// however it is reached; nothing is read from it.
TEST_F(FileChannelTest, InputOpenRefusesAFileTheTrustRuleRejects) {
  write_bytes("open.ini", "/f; touch pwned\r\n");
  // Only the mode differs between this refused open and the accepted one below; name, owner and
  // bytes stay the same.
  ASSERT_EQ(::chmod("open.ini", 0666), 0);
  EXPECT_EQ(failure_of([&] { files_.open_for_input("open.ini", 1); }), ErrorNumber::access_denied);
  ASSERT_EQ(::chmod("open.ini", 0644), 0);
  files_.open_for_input("open.ini", 1);
  files_.close_all();
  // The mode checks above have already run for every user; only the part about ownership is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write_bytes("theirs.ini", "/f; touch pwned\r\n");
  ASSERT_EQ(::chown("theirs.ini", 65534, 65534), 0);
  // The link belongs to the running user, but the file behind it does not. Judging the link
  // instead of the opened file would accept it.
  fs::create_symlink("theirs.ini", "vexamenu.ini");
  EXPECT_EQ(failure_of([&] { files_.open_for_input("theirs.ini", 1); }),
            ErrorNumber::access_denied);
  EXPECT_EQ(failure_of([&] { files_.open_for_input("vexamenu.ini", 1); }),
            ErrorNumber::access_denied);
  EXPECT_EQ(failure_of([&] { files_.read_field(1); }), ErrorNumber::channel_not_open);
}

// ---- delete ----

struct DeleteCase {
  const char* label;
  std::string name;
  ErrorNumber expected;
  std::set<std::string> remaining;  // in the temporary directory, "sub/..." for the subdirectory
};

TEST_F(FileChannelTest, DeletePatternsMatchOrdinaryVisibleFiles) {
  // The full contents before each delete. This list must agree with the directories and files that
  // the loop below creates.
  const std::set<std::string> all = {".hidden.ini", "B.INI", "a.ini",     "c.txt",
                                     "dd.txt",      "x.txt", "sub",       "sub/.keep",
                                     "sub/f.ini",   "sub/g", "sub/inner", "dir.ini"};
  // Lets a row name only what disappears. The expected remainder is worked out from the full set,
  // so an extra deletion fails the row as well.
  auto without = [&](std::set<std::string> gone) {
    std::set<std::string> left;
    for (const std::string& name : all) {
      if (!gone.count(name)) left.insert(name);
    }
    return left;
  };
  // Hidden files and directories are passed over, and when nothing else matches the answer is
  // file_not_found, even for an exact name. So "sub/" removes f.ini and g but leaves .keep and
  // inner. An empty name gives invalid_request here, not the empty_file_name that the opens
  // report.
  const std::vector<DeleteCase> cases = {
      {"one file by name", "c.txt", ErrorNumber::none, without({"c.txt"})},
      {"name in another case", "A.INI", ErrorNumber::none, without({"a.ini"})},
      {"star, either case, not hidden, not a directory", "*.ini", ErrorNumber::none,
       without({"a.ini", "B.INI"})},
      {"question mark stands for one byte", "?.txt", ErrorNumber::none,
       without({"c.txt", "x.txt"})},
      {"star alone", "*", ErrorNumber::none,
       without({"a.ini", "B.INI", "c.txt", "dd.txt", "x.txt"})},
      {"star inside the name", "d*t", ErrorNumber::none, without({"dd.txt"})},
      {"pattern in a directory", "sub/*.INI", ErrorNumber::none, without({"sub/f.ini"})},
      {"trailing slash means every file", "sub/", ErrorNumber::none,
       without({"sub/f.ini", "sub/g"})},
      {"no match", "*.doc", ErrorNumber::file_not_found, all},
      {"missing file", "missing", ErrorNumber::file_not_found, all},
      {"hidden file by name", ".hidden.ini", ErrorNumber::file_not_found, all},
      {"directory by name", "sub", ErrorNumber::file_not_found, all},
      {"directory matching a pattern only", "dir.*", ErrorNumber::file_not_found, all},
      {"missing directory", "nowhere/*.ini", ErrorNumber::path_not_found, all},
      {"a file used as a directory", "c.txt/x", ErrorNumber::path_not_found, all},
      {"empty name", "", ErrorNumber::invalid_request, all},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.label);
    // This deletes the process's current directory. Making one of the same name is not enough,
    // because the process still refers to the removed one; it has to enter the new directory
    // before relative names work again.
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "sub" / "inner");
    fs::create_directory(directory_ / "dir.ini");
    fs::current_path(directory_);
    for (const char* name : {".hidden.ini", "B.INI", "a.ini", "c.txt", "dd.txt", "x.txt",
                             "sub/.keep", "sub/f.ini", "sub/g"}) {
      write_bytes(name, "x\r\n");
    }
    EXPECT_EQ(failure_of([&] { files_.delete_file(c.name); }), c.expected);
    std::set<std::string> left = listing();
    // The prefix gives these names the form used in the expected sets.
    for (const std::string& name : listing("sub")) left.insert("sub/" + name);
    EXPECT_EQ(left, c.remaining);
  }
}

TEST_F(FileChannelTest, DeleteStopsAtAReadOnlyMatch) {
  write_bytes("a.ini", "a");
  write_bytes("b.ini", "b");
  ASSERT_EQ(::chmod("b.ini", 0444), 0);
  // The order in which matches are visited is not fixed, so a.ini may or may not be gone by now.
  // The test therefore asserts only the error and the survival of b.ini.
  EXPECT_EQ(failure_of([&] { files_.delete_file("*.ini"); }), ErrorNumber::access_denied);
  EXPECT_TRUE(fs::exists("b.ini"));
  EXPECT_EQ(read_bytes("b.ini"), "b");
}

}  // namespace
}  // namespace vexa
