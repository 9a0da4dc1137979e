// What a file is (a program, an archive) and which file systems are the kernel's own.
#include "scanner/file_kinds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vexatron {

namespace {

// The f_type values of the kernel's own file systems (its <linux/magic.h> names).
constexpr std::array<std::uint64_t, 15> pseudo_file_systems = {
    0x9fa0,      // PROC_SUPER_MAGIC
    0x62656572,  // SYSFS_MAGIC
    0x1cd1,      // DEVPTS_SUPER_MAGIC
    0x64626720,  // DEBUGFS_MAGIC
    0x74726163,  // TRACEFS_MAGIC
    0x73636673,  // SECURITYFS_MAGIC
    0x27e0eb,    // CGROUP_SUPER_MAGIC
    0x63677270,  // CGROUP2_SUPER_MAGIC
    0xcafe4a11,  // BPF_FS_MAGIC
    0x62656570,  // CONFIGFS_MAGIC
    0x6165676c,  // PSTOREFS_MAGIC
    0xde5e81e4,  // EFIVARFS_MAGIC
    0x65735543,  // FUSECTL_SUPER_MAGIC
    0x19800202,  // MQUEUE_MAGIC
    0x958458f6,  // HUGETLBFS_MAGIC
};

// Just the name is lowered, so `ending` must be given in lower case: "A.EXE" matches ".exe".
bool ends_with_ignoring_case(std::string_view name, std::string_view ending) {
  if (name.size() <= ending.size()) return false;  // ".exe" alone is a hidden file, not a program
  for (std::size_t i = 0; i < ending.size(); ++i) {
    const char c = name[name.size() - ending.size() + i];
    if (std::tolower(static_cast<unsigned char>(c)) != ending[i]) return false;
  }
  return true;
}

}  // namespace

bool is_program_head(std::string_view head) {
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("MZ") || head.starts_with("ZM") || head.starts_with("#!");
}

bool is_program_given_head(std::string_view name, mode_t mode, bool program_head) {
  if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  if (program_head) return true;
  static constexpr std::array<std::string_view, 9> endings = {
      ".com", ".exe", ".dll", ".sys", ".bat", ".cmd", ".scr", ".ovl", ".bin"};
  for (std::string_view e : endings)
    if (ends_with_ignoring_case(name, e)) return true;
  return false;
}

bool is_program(std::string_view name, mode_t mode, std::string_view head) {
  return is_program_given_head(name, mode, is_program_head(head));
}

bool is_archive(std::string_view head) {
  // Lengths are given explicitly because the xz magic ends in a zero byte, which a plain C string
  // would drop.
  static constexpr std::array<std::string_view, 11> magics = {
      std::string_view("PK\x03\x04", 4),
      std::string_view("PK\x05\x06", 4),
      std::string_view("\x1f\x8b", 2),
      std::string_view("BZh", 3),
      std::string_view("\xfd"
                       "7zXZ\0",
                       6),
      std::string_view("\x28\xb5\x2f\xfd", 4),
      std::string_view("7z\xbc\xaf\x27\x1c", 6),
      std::string_view("Rar!\x1a\x07", 6),
      std::string_view("MSCF", 4),
      std::string_view("\x60\xea", 2),
      std::string_view("\x1f\x9d", 2)};
  for (std::string_view m : magics)
    if (head.starts_with(m)) return true;
  // A tar header has its mark at bytes 257 to 261, so a head under 262 bytes cannot show it; the
  // size test also keeps substr from throwing on a short head.
  return head.size() >= 262 && head.substr(257, 5) == "ustar";
}

bool is_pseudo_file_system(std::uint64_t f_type) {
  // f_type is a signed word on some architectures; the magic numbers are 32 bits.
  const std::uint64_t magic = f_type & 0xFFFFFFFFu;
  return std::find(pseudo_file_systems.begin(), pseudo_file_systems.end(), magic) !=
         pseudo_file_systems.end();
}

}  // namespace vexatron
