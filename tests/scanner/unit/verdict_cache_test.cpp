// The verdict cache's table: what is found for which key and check, what may be remembered, the
// file format's refusal of anything cut or damaged, the merge of two checks' verdicts, and the
// bounds.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "crafted_cache.hpp"
#include "scanner/verdict_cache.hpp"

namespace vexatron {
namespace {

// Dates in the cache are whole day numbers. A fixed one keeps the tests independent of the clock,
// and day + 1 stands for the next day.
constexpr std::uint32_t day = 20'000;

// Builds a key from the inode alone: key(1) has size 4097, key(2) has 4098. The file system and
// device stay the same, so tests that need them to differ change them afterwards.
FileKey key(std::uint64_t inode) {
  FileKey k;
  k.fsid = 0x1234'5678'9abc'def0;
  k.device = 2049;
  k.inode = inode;
  k.size = 4096 + inode;
  // Times a few seconds apart whatever the inode (some tests give random 64-bit ones).
  k.mtime_ns = 1'700'000'000'123'456'789 + static_cast<std::int64_t>(inode % 1'000'000'000);
  // The remainder is below 1,000,000,000 ns, so even a random 64-bit inode adds less than a second
  // and cannot overflow the signed time. For every inode ctime stays 1,864,197,532 ns after mtime.
  k.ctime_ns = 1'700'000'001'987'654'321 + static_cast<std::int64_t>(inode % 1'000'000'000);
  return k;
}

// The last two flags differ from each other and are reversed in found(), so a cache that lost or
// swapped one of them would fail the comparison.
CachedVerdict clean() {
  return CachedVerdict{false, "", true, false};
}

CachedVerdict found(std::string name) {
  return CachedVerdict{true, std::move(name), false, true};
}

// The file a check with `check` writes after remembering `entries`, merged into `on_disk`.
std::string written(const std::string& on_disk, const CheckId& check,
                    const std::vector<std::pair<FileKey, CachedVerdict>>& entries,
                    std::uint32_t today = day, CacheLimits limits = {}) {
  VerdictCache cache(check, today, limits);
  // The result is left unchecked on purpose: an empty text is refused by load, and the cache then
  // simply starts with no entries.
  cache.load(on_disk);
  for (const auto& [k, v] : entries) cache.remember(k, v);
  // The disk text is passed again because the merge works on what is there at the end of a check,
  // which may be newer than what was loaded.
  return cache.merged(on_disk);
}

TEST(VerdictCache, AVerdictIsFoundAgainOnlyForTheSameKeyAndCheck) {
  const std::string file = written("", "check-a", {{key(1), clean()}, {key(2), found("Eicar")}});
  VerdictCache cache("check-a", day);
  ASSERT_TRUE(cache.load(file));
  EXPECT_EQ(cache.find(key(1)), clean());
  EXPECT_EQ(cache.find(key(2)), found("Eicar"));

  struct Change {
    const char* what;
    void (*apply)(FileKey&);
  };
  // Each change touches one field of key(1) and leaves the rest. Adding 100 to the inode is
  // therefore not the same as key(101), whose size and times would differ too. The lambdas capture
  // nothing, which is what lets them convert to plain function pointers.
  const Change changes[] = {
      {"file system", [](FileKey& k) { k.fsid ^= 1; }},
      {"device", [](FileKey& k) { ++k.device; }},
      {"inode", [](FileKey& k) { k.inode += 100; }},
      {"size", [](FileKey& k) { ++k.size; }},
      {"mtime by a nanosecond", [](FileKey& k) { ++k.mtime_ns; }},
      {"ctime by a nanosecond", [](FileKey& k) { ++k.ctime_ns; }},
  };
  for (const Change& change : changes) {
    FileKey k = key(1);
    change.apply(k);
    EXPECT_FALSE(cache.find(k)) << change.what;
  }
  VerdictCache other("check-b", day);
  // The file itself is valid for any check, so the load succeeds. It is the lookup that keeps the
  // checks apart.
  ASSERT_TRUE(other.load(file));
  EXPECT_FALSE(other.find(key(1))) << "another check's verdict";
}

// One row per field of the key. Keys that differ only in the file system, the device or the
// inode are two files, each with its verdict; keys that differ only in size or a time are one
// file changed, whose new verdict replaces the old. So in this check's memory and in the file.
TEST(VerdictCache, EachFieldOfTheKeyTellsFilesOrTheirChangesApart) {
  struct Case {
    const char* field;
    void (*apply)(FileKey&);
    bool another_file;
  };
  const Case cases[] = {
      {"fsid", [](FileKey& k) { k.fsid ^= std::uint64_t{1} << 40; }, true},
      {"device", [](FileKey& k) { k.device += 1; }, true},
      {"inode", [](FileKey& k) { k.inode += 1; }, true},
      {"size", [](FileKey& k) { k.size += 1; }, false},
      {"mtime", [](FileKey& k) { k.mtime_ns += 1; }, false},
      {"ctime", [](FileKey& k) { k.ctime_ns += 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    FileKey other = key(1);
    c.apply(other);
    VerdictCache cache("check-a", day);
    cache.remember(key(1), clean());
    cache.remember(other, found("Other"));
    VerdictCache reader("check-a", day);
    ASSERT_TRUE(reader.load(cache.merged("")));
    for (const VerdictCache* in : {&cache, &reader}) {
      EXPECT_EQ(in->find(other), found("Other"));
      EXPECT_EQ(in->find(key(1)), c.another_file ? std::optional(clean()) : std::nullopt);
    }
    EXPECT_EQ(reader.loaded_entries(), c.another_file ? 2u : 1u);
  }
}

TEST(VerdictCache, OnlyAWholeExaminationOfASettledUnchangedFileIsRemembered) {
  const std::int64_t start = key(1).ctime_ns + settle_ns;  // ctime exactly 2 s before
  FileKey changed = key(1);
  ++changed.ctime_ns;
  // Changes the 2 s rule does not see, the ctime being as settled as before.
  FileKey grown = key(1);
  grown.size += 4;
  FileKey renamed_in = key(1);
  renamed_in.inode += 1;
  renamed_in.ctime_ns -= 10 * settle_ns;
  struct Case {
    const char* what;
    bool examined;
    FileKey after;
    std::int64_t start_ns;
    bool kept;
  };
  const Case cases[] = {
      {"examined, unchanged, settled", true, key(1), start, true},
      {"not examined to the end", false, key(1), start, false},
      {"changed during the scan", true, changed, start, false},
      {"grown during the scan, its ctime not moved", true, grown, start, false},
      {"an older file renamed into its place during the scan", true, renamed_in, start, false},
      {"ctime less than 2 s before the start", true, key(1), start - 1, false},
      {"ctime after the start", true, key(1), key(1).ctime_ns - 5, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_remember(c.examined, key(1), c.after, c.start_ns), c.kept) << c.what;
}

TEST(VerdictCache, ACutOrDamagedFileIsRefusedWhole) {
  const std::string file = written("", "check-a", {{key(1), clean()}, {key(2), found("Eicar")}});
  VerdictCache cache("check-a", day);
  ASSERT_TRUE(cache.load(file));
  // Tries every shorter length, the empty text included. The first refusal comes while the cache
  // still holds the good entries loaded above, so the failed find also shows that a refused load
  // drops what was there before.
  for (std::size_t length = 0; length < file.size(); ++length) {
    EXPECT_FALSE(cache.load(file.substr(0, length))) << "cut at " << length;
    EXPECT_FALSE(cache.find(key(1))) << "cut at " << length;
  }
  for (std::size_t at = 0; at < file.size(); ++at) {
    std::string damaged = file;
    // Flips one bit, so every byte really changes while the length stays right. In a letter it
    // only changes the case, damage that still looks like a plausible name.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_FALSE(cache.load(damaged)) << "byte " << at;
  }
  EXPECT_FALSE(cache.load(file + "x"));
  // The right length with nothing in it but zero bytes, so the length alone cannot make a file
  // acceptable.
  EXPECT_FALSE(cache.load(std::string(file.size(), '\0')));
}

// Files whose checksum holds but whose counts claim more than their bytes, or more than any
// cache holds: each is refused whole, before anything is made of what it claims. The bounds are
// the limits the cache writes within; small ones here keep each file small.
TEST(VerdictCache, ACraftedFileIsRefusedByTheBoundsOfTheFormat) {
  using testing::cache_check;
  using testing::cache_header;
  using testing::cache_name;
  const FileKey k = key(1);
  const auto record = [&](std::uint64_t inode, std::uint32_t signature = 0) {
    return testing::cache_record(k.fsid, k.device, inode, 0, signature, k.size, k.mtime_ns,
                                 k.ctime_ns, day);
  };
  const auto records = [&](std::uint64_t count) {
    std::string out;
    for (std::uint64_t i = 1; i <= count; ++i) out += record(i);
    return out;
  };
  const auto names = [](std::size_t count, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += cache_name(std::string(length, 'n'));
    return out;
  };
  const std::string check = cache_check("check-a", day);
  // Entries, checks, names and the names' bytes.
  const CacheLimits small{4, 2, 3, 20};
  const CacheLimits no_entry_bound{SIZE_MAX, 16, 1, 4096};
  struct Case {
    const char* what;
    std::string file;
    CacheLimits limits;
    bool loads;
  };
  const Case cases[] = {
      {"a whole cache",
       testing::sealed_cache(cache_header(1, 1, 1) + check + cache_name("Eicar"), record(1, 1)),
       {},
       true},
      {"as much as the small bounds allow",
       testing::sealed_cache(cache_header(2, 3, 4) + check + cache_check("check-b", day) +
                                 names(2, 7) + cache_name("123456"),
                             records(4)),
       small, true},
      {"a record count that wraps to the one record there",
       testing::sealed_cache(cache_header(1, 0, (std::uint64_t{1} << 58) + 1) + check, record(1)),
       {},
       false},
      {"a record count that wraps, with no bound on entries",
       testing::sealed_cache(cache_header(1, 0, (std::uint64_t{1} << 58) + 1) + check, record(1)),
       no_entry_bound, false},
      {"a record count beyond the records there",
       testing::sealed_cache(cache_header(1, 0, 2) + check, record(1)),
       {},
       false},
      {"the largest record count",
       testing::sealed_cache(cache_header(1, 0, UINT64_MAX) + check, record(1)),
       {},
       false},
      {"more entries than a cache keeps",
       testing::sealed_cache(cache_header(1, 0, 5) + check, records(5)), small, false},
      {"more checks than a cache keeps",
       testing::sealed_cache(cache_header(3, 0, 0) + check + cache_check("check-b", day) +
                                 cache_check("check-c", day),
                             ""),
       small, false},
      {"more names than a cache keeps",
       testing::sealed_cache(cache_header(1, 4, 0) + check + names(4, 1), ""), small, false},
      {"names longer together than a cache keeps",
       testing::sealed_cache(cache_header(1, 3, 0) + check + names(3, 7), ""), small, false},
      {"more names than any cache keeps",
       testing::sealed_cache(
           cache_header(1, static_cast<std::uint32_t>(CacheLimits{}.max_names + 1), 0) + check +
               names(CacheLimits{}.max_names + 1, 0),
           ""),
       {},
       false},
  };
  for (const Case& c : cases) {
    VerdictCache cache("check-a", day, c.limits);
    EXPECT_EQ(cache.load(c.file), c.loads) << c.what;
    EXPECT_EQ(cache.find(k).has_value(), c.loads) << c.what;
    // A file refused on load counts as empty when merged into: this check's verdicts alone.
    cache.remember(key(99), clean());
    VerdictCache reader("check-a", day, c.limits);
    ASSERT_TRUE(reader.load(cache.merged(c.file))) << c.what;
    EXPECT_EQ(reader.find(key(99)), clean()) << c.what;
    EXPECT_EQ(reader.loaded_entries() == 1, !c.loads) << c.what;
  }
}

// What the cache writes is within the bounds it reads by: a finding whose name would pass them
// is not kept (it is scanned again next time), and the rest are.
TEST(VerdictCache, AFindingWhoseNameWouldPassTheBoundsIsNotKept) {
  const CacheLimits limits{100, 16, 2, 100};
  VerdictCache cache("check-a", day, limits);
  cache.remember(key(1), found("One"));
  cache.remember(key(2), found("Two"));
  cache.remember(key(3), found("Three"));
  cache.remember(key(4), found("One"));  // a name already kept costs nothing more
  cache.remember(key(5), clean());
  VerdictCache reader("check-a", day, limits);
  ASSERT_TRUE(reader.load(cache.merged("")));
  EXPECT_EQ(reader.loaded_entries(), 4u);
  EXPECT_EQ(reader.find(key(1)), found("One"));
  EXPECT_EQ(reader.find(key(2)), found("Two"));
  EXPECT_FALSE(reader.find(key(3)));
  EXPECT_EQ(reader.find(key(4)), found("One"));
  EXPECT_EQ(reader.find(key(5)), clean());
}

TEST(VerdictCache, TwoChecksThatLoadedTheSameFileBothKeepTheirVerdicts) {
  const std::string base = written("", "check-a", {{key(1), clean()}});
  VerdictCache first("check-a", day), second("check-a", day);
  first.load(base);
  second.load(base);
  first.remember(key(2), found("One"));
  second.remember(key(3), found("Two"));
  const std::string after_first = first.merged(base);
  // The second cache has never seen key(2). It can only get into the result from the text given to
  // merged, not from what the cache loaded at its start.
  const std::string after_both = second.merged(after_first);  // second ends later
  VerdictCache reader("check-a", day);
  ASSERT_TRUE(reader.load(after_both));
  EXPECT_EQ(reader.find(key(1)), clean());
  EXPECT_EQ(reader.find(key(2)), found("One"));
  EXPECT_EQ(reader.find(key(3)), found("Two"));
  EXPECT_EQ(reader.loaded_entries(), 3u);
}

TEST(VerdictCache, AFileRememberedAgainReplacesItsEntry) {
  const std::string base = written("", "check-a", {{key(1), found("Old")}});
  FileKey rewritten = key(1);
  rewritten.ctime_ns += 1'000;
  const std::string after = written(base, "check-a", {{rewritten, clean()}});
  VerdictCache reader("check-a", day);
  ASSERT_TRUE(reader.load(after));
  // A count of 1 shows that the entry was replaced. Were both kept, a file that changes often
  // would fill the cache with keys that can never match again.
  EXPECT_EQ(reader.loaded_entries(), 1u);
  EXPECT_FALSE(reader.find(key(1)));
  EXPECT_EQ(reader.find(rewritten), clean());
}

TEST(VerdictCache, OtherChecksVerdictsAreKeptBeside) {
  std::string file = written("", "check-a", {{key(1), clean()}});
  // The same key under two checks with opposite verdicts, so that an entry stored by key alone
  // would be overwritten here.
  file = written(file, "check-b", {{key(1), found("OnlyInB")}});
  VerdictCache a("check-a", day), b("check-b", day);
  ASSERT_TRUE(a.load(file));
  ASSERT_TRUE(b.load(file));
  EXPECT_EQ(a.find(key(1)), clean());
  EXPECT_EQ(b.find(key(1)), found("OnlyInB"));
}

TEST(VerdictCache, WhenFullTheEntriesUsedLeastRecentlyGoFirst) {
  // At most 3 entries and at most 16 checks, so only the first bound can be reached in this test.
  const CacheLimits limits{3, 16};
  std::string file;
  for (std::uint64_t i = 1; i <= 3; ++i)
    file = written(file, "check-a", {{key(i), clean()}}, day + static_cast<std::uint32_t>(i));
  // Key 1 (written on day + 1) is used again on day + 10, so key 2 is now the oldest.
  VerdictCache user("check-a", day + 10, limits);
  ASSERT_TRUE(user.load(file));
  // Finding an entry counts as using it: its day moves on, and the cache has something to write
  // even before anything new is remembered.
  ASSERT_TRUE(user.find(key(1)));
  EXPECT_TRUE(user.changed());
  user.remember(key(4), clean());
  // Four entries compete for three places: keys 1 and 4 with day + 10, key 3 with day + 3 and key
  // 2 with day + 2, so key 2 goes.
  file = user.merged(file);
  VerdictCache reader("check-a", day + 10, limits);
  ASSERT_TRUE(reader.load(file));
  EXPECT_EQ(reader.loaded_entries(), 3u);
  EXPECT_TRUE(reader.find(key(1)));
  EXPECT_FALSE(reader.find(key(2)));
  EXPECT_TRUE(reader.find(key(3)));
  EXPECT_TRUE(reader.find(key(4)));
}

TEST(VerdictCache, WhenTooManyChecksTheLeastRecentlyUsedGoesWithItsEntries) {
  const CacheLimits limits{100, 2};
  std::string file = written("", "old", {{key(1), clean()}}, day);
  file = written(file, "newer", {{key(2), clean()}}, day + 1);
  // Only this last write has the limit of two checks. The first two use the default limits, so
  // "old" is still there until now and is dropped by this merge.
  file = written(file, "current", {{key(3), clean()}}, day + 2, limits);
  for (const auto& [check, inode, kept] :
       {std::tuple{"old", 1, false}, {"newer", 2, true}, {"current", 3, true}}) {
    VerdictCache reader(check, day + 2, limits);
    ASSERT_TRUE(reader.load(file));
    // The count covers all checks in the file, not just the reader's own: one entry each for
    // "newer" and "current", even when the reader is "old".
    EXPECT_EQ(reader.loaded_entries(), 2u);
    EXPECT_EQ(reader.find(key(static_cast<std::uint64_t>(inode))).has_value(), kept) << check;
  }
}

// Checks used on one day still go in the order of their use, whichever came into the file
// first: a check that only found its verdicts again counts as used too.
TEST(VerdictCache, TheCheckUsedLongestAgoGoesEvenWithinOneDay) {
  constexpr std::size_t most = CacheLimits{}.max_checks;
  struct Use {
    std::size_t check;
    bool adds;  // remembers a verdict of its own, or only finds what it kept before
  };
  struct Case {
    const char* what;
    std::vector<Use> uses;
    std::size_t gone;
  };
  std::vector<Use> in_turn, first_again, backwards;
  for (std::size_t i = 0; i <= most; ++i) in_turn.push_back({i, true});
  for (std::size_t i = 0; i < most; ++i) first_again.push_back({i, true});
  first_again.push_back({0, false});
  first_again.push_back({most, true});
  for (std::size_t i = most; i-- > 0;) backwards.push_back({i, true});
  backwards.push_back({most, true});
  const Case cases[] = {
      {"one more check than the cache holds, each used once in turn", in_turn, 0},
      {"the first used again before the last, its verdicts found only", first_again, 1},
      {"the checks used in the reverse of the order they were added", backwards, most - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file;
    for (const Use& use : c.uses) {
      VerdictCache cache("check-" + std::to_string(use.check), day);
      cache.load(file);
      if (use.adds) {
        cache.remember(key(use.check), clean());
      } else {
        ASSERT_TRUE(cache.find(key(use.check)));
      }
      if (cache.changed()) file = cache.merged(file);
    }
    for (std::size_t i = 0; i <= most; ++i) {
      VerdictCache reader("check-" + std::to_string(i), day);
      ASSERT_TRUE(reader.load(file));
      EXPECT_EQ(reader.find(key(i)).has_value(), i != c.gone) << "check-" << i;
    }
  }
}

// A file whose checks' use counts are at the top of their range (crafted, or billions of
// writes old) still has its checks go in the order of their use.
TEST(VerdictCache, UseCountsAtTheirTopStillOrderTheChecks) {
  const CacheLimits two{100, 2};
  const auto record = [](std::uint64_t inode, std::uint32_t check) {
    const FileKey k = key(inode);
    return testing::cache_record(k.fsid, k.device, k.inode, check, 0, k.size, k.mtime_ns,
                                 k.ctime_ns, day);
  };
  std::string file = testing::sealed_cache(testing::cache_header(2, 0, 2) +
                                               testing::cache_check("check-a", UINT32_MAX) +
                                               testing::cache_check("check-b", UINT32_MAX - 1),
                                           record(1, 0) + record(2, 1));
  file = written(file, "check-c", {{key(3), clean()}}, day, two);  // check-b goes
  file = written(file, "check-b", {{key(2), clean()}}, day, two);  // then check-a
  for (const auto& [check, inode, kept] :
       {std::tuple{"check-a", 1, false}, {"check-b", 2, true}, {"check-c", 3, true}}) {
    VerdictCache reader(check, day, two);
    ASSERT_TRUE(reader.load(file));
    EXPECT_EQ(reader.find(key(static_cast<std::uint64_t>(inode))).has_value(), kept) << check;
  }
}

TEST(VerdictCache, ARecheckOnTheSameDayHasNothingToWrite) {
  // Another check's verdicts beside, used before this one.
  const std::string file =
      written(written("", "check-b", {{key(2), clean()}}), "check-a", {{key(1), clean()}});
  VerdictCache same_day("check-a", day);
  same_day.load(file);
  ASSERT_TRUE(same_day.find(key(1)));
  EXPECT_FALSE(same_day.changed());
  VerdictCache next_day("check-a", day + 1);
  next_day.load(file);
  ASSERT_TRUE(next_day.find(key(1)));
  EXPECT_TRUE(next_day.changed());
}

TEST(VerdictCache, ManyEntriesRoundTripInAnyOrder) {
  // A fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<std::pair<FileKey, CachedVerdict>> entries;
  for (int i = 0; i < 5000; ++i) {
    FileKey k = key(random());
    k.device = random() % 3;
    // Every seventh entry is a finding, and these share five names, so the format has to keep
    // repeated names right as well.
    entries.emplace_back(k, i % 7 == 0 ? found("Sig." + std::to_string(i % 5)) : clean());
  }
  const std::string file = written("", "check-a", entries);
  VerdictCache reader("check-a", day);
  ASSERT_TRUE(reader.load(file));
  EXPECT_EQ(reader.loaded_entries(), entries.size());
  for (const auto& [k, v] : entries) ASSERT_EQ(reader.find(k), v);
}

TEST(VerdictCache, FindAndRememberFromManyThreads) {
  const std::string file = written("", "check-a", {{key(1), clean()}});
  // A day later than the file, so that find also has a date to renew: the threads then meet in
  // key(1) with a change and not just a read.
  VerdictCache cache("check-a", day + 1);
  ASSERT_TRUE(cache.load(file));
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 500; ++i) {
        // Each thread has its own range of keys, 1000 to 1499 for the first and 4000 to 4499 for
        // the last, so none replaces another's entry.
        cache.remember(key(1000 * (t + 1) + i), clean());
        EXPECT_TRUE(cache.find(key(1)));
        EXPECT_TRUE(cache.find(key(1000 * (t + 1) + i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  VerdictCache reader("check-a", day + 1);
  ASSERT_TRUE(reader.load(cache.merged(file)));
  // 4 threads with 500 keys each, and key(1) from the file.
  EXPECT_EQ(reader.loaded_entries(), 2001u);
}

}  // namespace
}  // namespace vexatron
