// Reads a signature folder: the headers through libclamav's own parser, the identities through
// fstat. What the core does with them needs no libclamav and is in database_info.cpp.
#include <clamav.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/descriptors.hpp"
#include "scanner/clamav/database_read.hpp"
#include "scanner/escape.hpp"

namespace vexatron {

namespace {

constexpr std::array header_extensions = {".cvd", ".cld", ".cud"};

bool has_header_extension(std::string_view name) {
  return std::any_of(header_extensions.begin(), header_extensions.end(),
                     [&](const char* e) { return ends_with_ignoring_case(name, e); });
}

constexpr std::size_t header_size = 512;

// Signature files of one signature a line. libclamav counts them line by line (a line that
// begins with '#' is a comment), but cl_countsigs reads them a byte at a time: seconds for a
// million signatures, spent before the first file whether the engine is loaded or not. They are
// counted the same way here, in large blocks.
constexpr std::array line_extensions = {
    ".hdb", ".hsb", ".hdu", ".hsu", ".mdb", ".msb", ".mdu", ".msu",  ".ndb", ".ndu", ".ldb", ".ldu",
    ".cdb", ".fp",  ".sfp", ".pdb", ".gdb", ".wdb", ".ign", ".ign2", ".ftm", ".idb", ".crb"};

bool is_line_file(std::string_view name) {
  return std::any_of(line_extensions.begin(), line_extensions.end(),
                     [&](const char* e) { return ends_with_ignoring_case(name, e); });
}

std::optional<unsigned> count_signature_lines(int fd) {
  std::vector<char> block(1 << 16);
  unsigned count = 0;
  bool at_line_start = true;
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return count;
    at += n;
    const char* p = block.data();
    const char* const end = p + n;
    while (p < end) {
      if (at_line_start && *p != '#') ++count;
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      at_line_start = newline != nullptr;
      p = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
    }
  }
}

// libclamav's parser reports a header it cannot read through its message callback, which the
// scanner may not have set yet; so a header is handed to cl_cvdhead only when it has the shape
// that parser accepts: the magic, then at least seven non-empty fields of which the version,
// the signature count and the functionality level are numbers.
bool header_looks_whole(std::string_view head) {
  constexpr std::string_view magic = "ClamAV-VDB:";
  if (!head.starts_with(magic)) return false;
  const auto end = head.find_first_of(std::string_view("\n\r\0", 3));
  if (end != std::string_view::npos) head = head.substr(0, end);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  while (true) {
    const auto colon = head.find(':', from);
    fields.push_back(head.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (fields.size() < 8) return false;
  for (std::size_t i = 1; i <= 7; ++i)
    if (fields[i].empty()) return false;
  for (std::size_t i : {2, 3, 4})
    if (!std::all_of(fields[i].begin(), fields[i].end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  return true;
}

// Old headers lack the build time in seconds and give only "16 Sep 2021 08-32 -0400".
std::time_t parse_build_text(const char* text) {
  tm when{};
  const char* end = ::strptime(text, "%d %b %Y %H-%M %z", &when);
  if (end == nullptr) return 0;
  const long offset = when.tm_gmtoff;
  const std::time_t utc = ::timegm(&when);
  return utc == static_cast<std::time_t>(-1) ? 0 : utc - offset;
}

struct CvdFree {
  void operator()(cl_cvd* cvd) const { cl_cvdfree(cvd); }
};

// Fills `file` from the open descriptor: identity always, header or count when readable.
void read_file(int fd, const std::string& path, DatabaseFile& file) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.size = status.st_size;
    file.modified = status.st_mtim;
    file.changed = status.st_ctim;
  }
  if (has_header_extension(file.name)) {
    std::array<char, header_size> head{};
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!header_looks_whole(std::string_view(head.data(), got))) return;
    const std::unique_ptr<cl_cvd, CvdFree> cvd(cl_cvdhead(path.c_str()));
    if (!cvd) return;
    file.has_header = true;
    file.version = cvd->version;
    file.signatures = cvd->sigs;
    file.build_time = cvd->stime != 0        ? static_cast<std::time_t>(cvd->stime)
                      : cvd->time != nullptr ? parse_build_text(cvd->time)
                                             : 0;
    return;
  }
  if (is_line_file(file.name)) {
    if (const auto count = count_signature_lines(fd)) file.signatures = *count;
    return;
  }
  unsigned count = 0;
  if (cl_countsigs(path.c_str(), CL_COUNTSIGS_ALL, &count) == CL_SUCCESS) file.signatures = count;
}

std::string stem(std::string_view name) {
  const auto dot = name.rfind('.');
  return std::string(name.substr(0, dot));
}

// Of two headers for the same database (daily.cvd and daily.cld), libclamav loads the newer
// version, and the .cvd when both are the same.
void mark_superseded(std::vector<DatabaseFile>& files) {
  for (auto& a : files) {
    if (!a.has_header) continue;
    for (const auto& b : files) {
      if (&a == &b || !b.has_header || stem(a.name) != stem(b.name)) continue;
      const bool a_is_cvd = ends_with_ignoring_case(a.name, ".cvd");
      if (b.version > a.version || (b.version == a.version && !a_is_cvd)) a.superseded = true;
    }
  }
}

}  // namespace

std::variant<DatabaseInfo, DatabaseError> read_database_info(const std::string& path) {
  DatabaseInfo info;
  info.path = path;
  vexa::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!folder) return DatabaseError{escape_path(path) + ": " + std::strerror(errno)};
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0)
    return DatabaseError{escape_path(path) + ": " + std::strerror(errno)};
  if (!S_ISDIR(status.st_mode)) {
    info.single_file = true;
    DatabaseFile file;
    const auto slash = path.rfind('/');
    file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    read_file(folder.get(), path, file);
    info.files.push_back(std::move(file));
    return info;
  }
  vexa::FolderListing listing(std::move(folder));
  if (!listing) return DatabaseError{escape_path(path) + ": " + std::strerror(errno)};
  while (const char* entry = listing.next()) {
    const std::string name = entry;
    if (name == "." || name == ".." || !is_signature_file(name)) continue;
    vexa::UniqueFd fd(
        ::openat(listing.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) continue;
    struct stat file_status {};
    if (::fstat(fd.get(), &file_status) == 0 && S_ISREG(file_status.st_mode)) {
      DatabaseFile file;
      file.name = name;
      read_file(fd.get(), path + "/" + name, file);
      info.files.push_back(std::move(file));
    }
  }
  std::sort(info.files.begin(), info.files.end(),
            [](const DatabaseFile& a, const DatabaseFile& b) { return a.name < b.name; });
  mark_superseded(info.files);
  return info;
}

}  // namespace vexatron
