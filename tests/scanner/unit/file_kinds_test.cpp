// The /g filter, archive detection and path escaping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scanner/escape.hpp"
#include "scanner/file_kinds.hpp"

namespace vexatron {
namespace {

// Feeds tables of names, modes and leading bytes to is_program, is_archive and escape_path, and a
// few widths to fit_to_columns, and compares each result with a fixed answer. No state passes
// between the tests. One sign is enough to make a program: an execute bit, a known head or a known
// extension. The archive test also uses escape_path to label its cases.
TEST(ProgramFilter, ProgramsAreKnownByModeHeaderOrName) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string head;
    bool program;
  };
  // Each head is built from a plain literal and so ends at its first zero byte: "MZ\x90\x00"
  // arrives as three bytes.
  const std::vector<Case> cases = {
      {"notes.txt", 0644, "hello", false},
      {"tool", 0755, "hello", true},
      {"tool", 0644 | S_IXGRP, "", true},
      {"lib.so", 0644,
       "\x7f"
       "ELF\x02\x01",
       true},
      {"setup.dat", 0644, "MZ\x90\x00", true},
      {"run", 0644, "#!/bin/sh\n", true},
      {"GAME.EXE", 0644, "", true},
      {"a.Com", 0644, "", true},
      {"x.dll", 0644, "", true},
      {"x.sys", 0644, "", true},
      {"x.bat", 0644, "", true},
      {"x.cmd", 0644, "", true},
      {"x.scr", 0644, "", true},
      {"x.ovl", 0644, "", true},
      {"x.bin", 0644, "", true},
      {".exe", 0644, "", false},  // a hidden file, not a program by name
      {"exe", 0644, "", false},
      {"archive.zip", 0644, "PK\x03\x04", false},
      {"short", 0644, "M", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_program(c.name, S_IFREG | c.mode, c.head), c.program);
  }
}

TEST(ArchiveKinds, ArchivesAreKnownByTheirHead) {
  // The tar mark sits at offset 257, far behind the other marks. The row of 300 'a' bytes shows
  // that length alone does not make an archive.
  std::string tar(300, '\0');
  tar.replace(257, 5, "ustar");
  // The xz head needs its explicit length of 6, or its closing zero byte would be lost.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("PK\x03\x04", 4), true},
      {std::string("\x1f\x8b\x08", 3), true},
      {"BZh91AY", true},
      {std::string("\xfd"
                   "7zXZ\0",
                   6),
       true},
      {"Rar!\x1a\x07\x01", true},
      {"7z\xbc\xaf\x27\x1c", true},
      {"MSCF", true},
      {tar, true},
      {"MZ\x90", false},
      {"plain text", false},
      {std::string(300, 'a'), false},
      {"", false},
  };
  for (const auto& [head, archive] : cases) {
    SCOPED_TRACE(escape_path(head.substr(0, 8)));
    EXPECT_EQ(is_archive(head), archive);
  }
}

TEST(PathEscaping, ControlBytesAndBrokenUtf8AreShownAsHex) {
  // A backslash is doubled so that a name spelling out \x1b is not shown like one holding that
  // byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/me/a.txt", "/home/me/a.txt"},
      {"/tmp/\x1b[2Jgone", "/tmp/\\x1b[2Jgone"},
      {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {"back\\slash", "back\\\\slash"},
      {"Загрузки/файл", "Загрузки/файл"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},                    // C1 CSI
      {"\xe2\x82", "\\xe2\\x82"},           // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"del\x7f", "del\\x7f"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(escape_path(bytes), shown);
}

TEST(PathEscaping, FittingKeepsTheEndOfTheName) {
  // The dots count towards the width: 12 columns are three dots plus the last nine characters,
  // "/file.exe". Width is counted in characters, not bytes, so four Cyrillic letters take four
  // columns. Below three columns only dots fit.
  EXPECT_EQ(fit_to_columns("/short", 10), "/short");
  EXPECT_EQ(fit_to_columns("/a/very/long/path/file.exe", 12), ".../file.exe");
  EXPECT_EQ(fit_to_columns("/папка/файл", 7), "...файл");
  EXPECT_EQ(count_columns(fit_to_columns("/папка/файл", 7)), 7u);
  EXPECT_EQ(fit_to_columns("abcdef", 2), "..");
}

}  // namespace
}  // namespace vexatron
