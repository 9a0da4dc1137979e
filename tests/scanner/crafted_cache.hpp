// Verdict cache files made byte by byte, as a damaged disk or a hostile hand could leave them,
// each closed by a valid checksum: nothing but the reader's own bounds stands between such a file
// and what its counts claim. The layout is the one verdict_cache.cpp describes; a table of crafted
// files keeps one whole cache among its rows, which must load, so that a slip here shows.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "scanner/verdict_cache.hpp"

namespace vexatron::testing {

template <typename T>
void put_raw(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The header with the counts it claims, whatever follows.
inline std::string cache_header(std::uint32_t checks, std::uint32_t names, std::uint64_t records) {
  std::string out = "VXVERDC1";
  put_raw(out, std::uint32_t{1});
  put_raw(out, checks);
  put_raw(out, names);
  put_raw(out, std::uint32_t{0});
  put_raw(out, records);
  return out;
}

inline std::string cache_check(std::string_view id, std::uint32_t day) {
  std::string out;
  put_raw(out, static_cast<std::uint32_t>(id.size()));
  put_raw(out, day);
  out += id;
  return out;
}

inline std::string cache_name(std::string_view name) {
  std::string out;
  put_raw(out, static_cast<std::uint32_t>(name.size()));
  out += name;
  return out;
}

// One entry, 64 bytes: `signature` 0 for clean, else 1 + the name's index.
inline std::string cache_record(std::uint64_t fsid, std::uint64_t device, std::uint64_t inode,
                                std::uint32_t check, std::uint32_t signature, std::uint64_t size,
                                std::int64_t mtime_ns, std::int64_t ctime_ns, std::uint32_t day) {
  std::string out;
  put_raw(out, fsid);
  put_raw(out, device);
  put_raw(out, inode);
  put_raw(out, check);
  put_raw(out, signature);
  put_raw(out, size);
  put_raw(out, mtime_ns);
  put_raw(out, ctime_ns);
  put_raw(out, day);
  put_raw(out, std::uint32_t{0});
  return out;
}

// Header, checks and names, padded to 8 bytes, then the records and the checksum of it all.
inline std::string sealed_cache(std::string texts, std::string_view records) {
  texts.append((8 - texts.size() % 8) % 8, '\0');
  texts += records;
  put_raw(texts, cache_checksum(texts));
  return texts;
}

}  // namespace vexatron::testing
