// What a file is, from its name, mode and first bytes: a program (the files checked without /g)
// or an archive (which is moved or deleted whole only after a yes to /q); and which file systems
// are the kernel's own, which the walk never enters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexatron {

// Bytes of the head of a file that is_program and is_archive look at.
inline constexpr std::size_t head_size_bytes = 264;

// A program: any execute bit, an ELF, MZ (DOS and PE) or "#!" header, or one of the DOS program
// name endings .com .exe .dll .sys .bat .cmd .scr .ovl .bin in any case.
bool is_program(std::string_view name, mode_t mode, std::string_view head);
// The same, with the head's part of the answer known already: whether the head is a program's.
bool is_program_given_head(std::string_view name, mode_t mode, bool program_head);
bool is_program_head(std::string_view head);

// An archive or compressed file: zip (and its jar, docx kin), gzip, bzip2, xz, zstd, 7z, rar,
// cab, arj and tar.
bool is_archive(std::string_view head);

// Whether a file system of this statfs f_type is one of the kernel's views of itself (proc,
// sysfs, devpts, debugfs, tracefs, securityfs, cgroup, cgroup2, bpf, configfs, pstore, efivarfs,
// fusectl, mqueue, hugetlbfs): its files hold no one's data, and some of them never end or
// block the reader.
bool is_pseudo_file_system(std::uint64_t f_type);

}  // namespace vexatron
