// The layer watch, fed the callbacks' facts in the orders libclamav 1.4 gives them (seen with a
// program that logged every callback over each kind of archive): a member listed and never
// unpacked, or listed or unpacked at the file limit, leaves the file not checked; everything
// libclamav does look at, however it orders its calls, leaves it alone.
#include "scanner/clamav/layer_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexatron {
namespace {

// 100 << 20 is 104857600 bytes and fits the 32-bit operand before it is widened. The cases pin the
// border on both sides: a layer of exactly this size counts as cut at the limit, one of 104857599
// bytes does not.
constexpr std::uint64_t limit = 100u << 20;

// One callback: i(level, type, size, name) inspected, s() scanning, l(...) listed, d() scanned.
using Event = std::function<void(LayerWatch&)>;
// The call is stored, not made: a table of cases is built first and replayed later on a watch of
// its own. The capture copies the pointer and not the characters, so the name has to outlive the
// event, as the string literals here do. Level 0 is the file itself, and a null name stands for a
// layer that has none.
Event i(std::uint32_t level, const char* type, std::uint64_t size, const char* name) {
  return [=](LayerWatch& w) { w.inspected(level, type, size, name); };
}
// It carries no level or name, so its place in the sequence tells which layer it belongs to: the
// one inspected just before. An i() with no s() after it is a layer that was inspected and then
// not scanned.
Event s() {
  return [](LayerWatch& w) { w.scanning(); };
}
// The position tells one member from the next. A member listed twice repeats its position, and the
// count starts at 1 in the zip cases but at 0 in the 7z and cabinet ones.
Event l(const char* type, std::uint64_t packed, std::uint64_t size, const char* name,
        unsigned position, bool encrypted = false) {
  // The last two arguments swap places here, because encrypted is last in l() to have a default. A
  // bool and an unsigned convert into each other silently, so a mix-up would still compile.
  return [=](LayerWatch& w) { w.listed(type, packed, size, name, encrypted, position); };
}
// Like closing brackets, these end the innermost open layer first: in "s(), d(), d()" after a
// member's i(), the first d() closes the member and the second the archive around it.
Event d() {
  return [](LayerWatch& w) { w.scanned(); };
}

// A file of one layer that unpacks to a scanned child named `name`.
std::vector<Event> child(std::uint32_t level, const char* name, std::uint64_t size = 100) {
  // The layer is opened and closed here, so whatever follows in the sequence belongs to the parent
  // again.
  return {i(level, "CL_TYPE_TEXT_ASCII", size, name), s(), d()};
}

// A braced list cannot splice the three events of child() in among single ones, so such cases are
// written as parts and flattened here, with the order kept.
std::vector<Event> join(std::vector<std::vector<Event>> parts) {
  std::vector<Event> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The expected reason is compared whole, so the wording is fixed too: the type in lower case
// without its CL_TYPE_ prefix, then the member's path through the archives inside the file, as in
// "7z member bz.7z/e.com".
TEST(LayerWatch, WhatLibclamavListedButDidNotExamineLeavesTheFileNotChecked) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    Unchecked why;
    const char* reason;
    // Zero unless the file limit is the cause; a too_large verdict carries the limit and an empty
    // reason.
    std::uint64_t limit_bytes;
  };
  // In "the second of two members", dir/a.txt is answered by a layer named a.txt, so a match has
  // to work on the last part of the path; b.com gets no layer and is the one told. Sizes of
  // 0xffffffff are the zip format's mark for ZIP64, so that member is expected as cannot_unpack
  // although the number is far above the limit. In over.cab the listing says 1000 bytes, and the
  // layer's own size decides.
  const std::vector<Case> cases = {
      {"zip member under a method it does not decode",
       {i(0, "CL_TYPE_ZIP", 313, "lzma.zip"), s(), l("CL_TYPE_ZIP", 86, 68, "e.com", 1),
        l("CL_TYPE_ZIP", 86, 68, "e.com", 1), d()},
       Unchecked::cannot_unpack,
       "zip member e.com",
       0},
      {"zip member whose local header has ZIP64 sizes",
       {i(0, "CL_TYPE_ZIP", 196, "z.zip"), s(), l("CL_TYPE_ZIP", 68, 68, "e.com", 1),
        l("CL_TYPE_ZIP", 0xffffffffu, 0xffffffffu, "e.com", 1), d()},
       Unchecked::cannot_unpack,
       "zip member e.com (ZIP64 sizes)",
       0},
      {"7z member under a coder it does not have",
       {i(0, "CL_TYPE_7Z", 216, "b.7z"), s(), l("CL_TYPE_7Z", 0, 68, "e.com", 0), d()},
       Unchecked::cannot_unpack,
       "7z member e.com",
       0},
      {"a member saying it unpacks to nothing but packing into many bytes",
       {i(0, "CL_TYPE_ZIP", 900, "z.zip"), s(), l("CL_TYPE_ZIP", 700, 0, "hidden", 1), d()},
       Unchecked::cannot_unpack,
       "zip member hidden",
       0},
      {"the second of two members, the first unpacked",
       join({{i(0, "CL_TYPE_ZIP", 900, "z.zip"), s(), l("CL_TYPE_ZIP", 20, 20, "dir/a.txt", 1),
              l("CL_TYPE_ZIP", 86, 68, "b.com", 2)},
             child(1, "a.txt", 20),
             {d()}}),
       Unchecked::cannot_unpack, "zip member b.com", 0},
      {"inside a member of a 7z",
       join({{i(0, "CL_TYPE_7Z", 733, "n.7z"), s(), l("CL_TYPE_7Z", 0, 33, "a.txt", 0)},
             child(1, "a.txt", 33),
             {l("CL_TYPE_7Z", 0, 216, "bz.7z", 1), i(1, "CL_TYPE_7Z", 216, "bz.7z"), s(),
              l("CL_TYPE_7Z", 0, 68, "e.com", 0), d(), d()}}),
       Unchecked::cannot_unpack, "7z member bz.7z/e.com", 0},
      {"a RAR archive listing nothing: no unrar module",
       {i(0, "CL_TYPE_RAR", 132, "e.rar"), s(), d()},
       Unchecked::cannot_unpack,
       "RAR archive",
       0},
      {"a RAR archive inside a zip",
       {i(0, "CL_TYPE_ZIP", 300, "z.zip"), s(), l("CL_TYPE_ZIP", 132, 132, "in/e.rar", 1),
        i(1, "CL_TYPE_RAR", 132, "e.rar"), s(), d(), d()},
       Unchecked::cannot_unpack,
       "RAR archive e.rar",
       0},
      {"a member listed over the file limit and cut at it",
       {i(0, "CL_TYPE_ZIP", 122488, "over.zip"), s(),
        l("CL_TYPE_ZIP", 122376, 125829188, "big.bin", 1),
        l("CL_TYPE_ZIP", 122376, 125829188, "big.bin", 1),
        i(1, "CL_TYPE_BINARY_DATA", limit, "big.bin"), s(), d(), d()},
       Unchecked::too_large,
       "",
       limit},
      {"a member cut at the limit whose headers say less",
       {i(0, "CL_TYPE_MSCAB", 215188, "over.cab"), s(), l("CL_TYPE_MSCAB", 0, 1000, "big.bin", 0),
        i(1, "CL_TYPE_BINARY_DATA", limit, "big.bin"), s(), d(), d()},
       Unchecked::too_large,
       "",
       limit},
      {"inside a gzipped tar, whose layer has no name",
       {i(0, "CL_TYPE_GZ", 4000, "t.tar.gz"), s(), i(1, "CL_TYPE_POSIX_TAR", 10240, nullptr), s(),
        l("CL_TYPE_POSIX_TAR", 33, 33, "doc/a.txt", 1), d(), d()},
       Unchecked::cannot_unpack,
       "posix_tar member doc/a.txt",
       0},
      {"a layer of no member listed does not stand for one",
       join({{i(0, "CL_TYPE_ZIP", 900, "z.zip"), s(), l("CL_TYPE_ZIP", 20, 20, "a.txt", 1),
              l("CL_TYPE_ZIP", 86, 68, "b.com", 2)},
             child(1, "a.txt", 20),
             child(1, "embedded.bin", 40),
             {d()}}),
       Unchecked::cannot_unpack, "zip member b.com", 0},
      {"the first problem is the one told",
       {i(0, "CL_TYPE_ZIP", 900, "z.zip"), s(), l("CL_TYPE_ZIP", 86, 68, "first.com", 1),
        l("CL_TYPE_ZIP", 86, 68, "second.com", 2), d()},
       Unchecked::cannot_unpack,
       "zip member first.com",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for every case, so layers and members of one sequence cannot leak into the next.
    LayerWatch watch(limit, true);
    for (const Event& e : c.events) e(watch);
    const std::optional<Verdict> v = watch.finish();
    // This must stop the test, since the lines below read through the optional.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind, Verdict::Kind::not_checked);
    EXPECT_EQ(v->why, c.why);
    EXPECT_EQ(v->reason, c.reason);
    EXPECT_EQ(v->limit_bytes, c.limit_bytes);
    // Thorough checking is expected to help against the limit alone, not against a member that
    // cannot be unpacked.
    EXPECT_EQ(v->thorough_raises, c.why == Unchecked::too_large);
  }
}

// The counterpart of the test above: a watch that reported too eagerly would pass there and fail
// here. No expected fields are needed, as the right answer is no verdict.
TEST(LayerWatch, WhatLibclamavExaminedLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  // Several cases differ from a reported one by a single fact. A member of 0 packed and 0 unpacked
  // bytes is let go, while 700 packed into 0 is not; members of 5 and 3 bytes need no layer, while
  // one of 33 does. In o.zip the members a, b and c are equally long and arrive as c, a, b, so
  // neither size nor order can pair them, just the name. In d.docx the members are listed again as
  // zip members at position 0, and their second layers come at level 2.
  const std::vector<Case> cases = {
      {"a plain file", child(0, nullptr)},
      {"a zip whose members are all unpacked, each listed twice",
       join({{i(0, "CL_TYPE_ZIP", 854, "p.zip"), s(), l("CL_TYPE_ZIP", 11, 11, "a.txt", 1),
              l("CL_TYPE_ZIP", 11, 11, "a.txt", 1), l("CL_TYPE_ZIP", 110, 110, "dir/b.txt", 2),
              l("CL_TYPE_ZIP", 110, 110, "dir/b.txt", 2)},
             child(1, "a.txt", 11),
             child(1, "b.txt", 110),
             {d()}})},
      {"members too small to be looked at, empty ones and folders",
       {i(0, "CL_TYPE_ZIP", 500, "t.zip"), s(), l("CL_TYPE_ZIP", 5, 5, "tiny", 1),
        l("CL_TYPE_ZIP", 0, 0, "empty", 2), l("CL_TYPE_ZIP", 0, 0, "dir/", 3),
        l("CL_TYPE_ZIP", 7, 3, "deflated-tiny", 4), d()}},
      {"an encrypted member, which libclamav reports itself",
       {i(0, "CL_TYPE_ZIP", 500, "x.zip"), s(), l("CL_TYPE_ZIP", 80, 68, "e.com", 1, true), d()}},
      {"a member settled by libclamav's cache: inspected, never scanned",
       join({{i(0, "CL_TYPE_7Z", 733, "n.7z"), s(), l("CL_TYPE_7Z", 0, 33, "a.txt", 0),
              i(1, "CL_TYPE_TEXT_ASCII", 33, "a.txt"), l("CL_TYPE_7Z", 0, 854, "in.zip", 1),
              i(1, "CL_TYPE_ZIP", 854, "in.zip"), l("CL_TYPE_7Z", 0, 40, "c.txt", 2)},
             child(1, "c.txt", 40),
             {d()}})},
      {"a 7z inside a 7z, its members listed between the outer's",
       join({{i(0, "CL_TYPE_7Z", 700, "n.7z"), s(), l("CL_TYPE_7Z", 0, 186, "lz.7z", 0),
              i(1, "CL_TYPE_7Z", 186, "lz.7z"), s(), l("CL_TYPE_7Z", 0, 68, "e.com", 0)},
             child(2, "e.com", 68),
             {d(), l("CL_TYPE_7Z", 0, 33, "a.txt", 1)},
             child(1, "a.txt", 33),
             {d()}})},
      {"an office document read as a zip, then its members again as zips found inside it",
       join({{i(0, "CL_TYPE_OOXML_WORD", 656, "d.docx"), s(),
              l("CL_TYPE_OOXML_WORD", 95, 105, "[Content_Types].xml", 1),
              l("CL_TYPE_OOXML_WORD", 95, 105, "[Content_Types].xml", 1),
              l("CL_TYPE_OOXML_WORD", 62, 77, "word/document.xml", 2),
              l("CL_TYPE_OOXML_WORD", 62, 77, "word/document.xml", 2)},
             child(1, "[Content_Types].xml", 105),
             child(1, "document.xml", 77),
             {l("CL_TYPE_ZIP", 95, 105, "[Content_Types].xml", 0)},
             child(2, "[Content_Types].xml", 105),
             {l("CL_TYPE_ZIP", 62, 77, "word/document.xml", 0)},
             child(2, "document.xml", 77),
             {d()}})},
      {"members unpacked in another order than listed",
       join({{i(0, "CL_TYPE_ZIP", 900, "o.zip"), s(), l("CL_TYPE_ZIP", 20, 20, "a", 1),
              l("CL_TYPE_ZIP", 20, 20, "b", 2), l("CL_TYPE_ZIP", 20, 20, "c", 3)},
             child(1, "c", 20),
             child(1, "a", 20),
             child(1, "b", 20),
             {d()}})},
      {"a gzipped tar, listed and unpacked member by member under their whole names",
       join({{i(0, "CL_TYPE_GZ", 4000, "t.tar.gz"), s(), i(1, "CL_TYPE_POSIX_TAR", 10240, nullptr),
              s(), l("CL_TYPE_POSIX_TAR", 33, 33, "doc/a.txt", 1)},
             child(2, "doc/a.txt", 33),
             {l("CL_TYPE_POSIX_TAR", 0, 0, "doc/", 2), d(), d()}})},
      {"a RAR archive the unrar module lists and unpacks",
       join({{i(0, "CL_TYPE_RAR", 132, "e.rar"), s(), l("CL_TYPE_RAR", 68, 68, "e.com", 1)},
             child(1, "e.com", 68),
             {d()}})},
      {"a member a byte under the file limit",
       join({{i(0, "CL_TYPE_ZIP", 900, "z.zip"), s(), l("CL_TYPE_ZIP", 800, limit - 1, "big", 1)},
             child(1, "big", limit - 1),
             {d()}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerWatch watch(limit, true);
    for (const Event& e : c.events) e(watch);
    const std::optional<Verdict> v = watch.finish();
    // The reason is read only when the check fails, which is when a verdict exists; on success the
    // streamed part is not evaluated.
    EXPECT_FALSE(v.has_value()) << v->reason;
  }
}

}  // namespace
}  // namespace vexatron
