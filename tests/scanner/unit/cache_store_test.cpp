// The cache folder on disk: where it is, what is made and with which modes, what is refused as
// writable by someone else, and that a kill or a second check at the same time never leaves a
// cache that is partly trusted or loses the other check's verdicts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "scanner/cache_store.hpp"
#include "scanner/cache_texts.hpp"
#include "scanner/verdict_cache.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Gives the same key for the same number in any process, so a test can look up what a forked child
// stored. Each field derived from the number differs between numbers: key(2) has size 6 and times
// ending in 2, key(3) has size 9 and times ending in 3.
FileKey key(std::uint64_t inode) {
  FileKey k;
  k.fsid = 77;
  k.device = 2049;
  k.inode = inode;
  k.size = inode * 3;
  k.mtime_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(inode);
  k.ctime_ns = 1'700'000'000'500'000'000 + static_cast<std::int64_t>(inode);
  return k;
}

// ADD_FAILURE only records the refusal and carries on, so it is the std::get after it that ends
// the test, by throwing std::bad_variant_access.
CacheStore open_store(const std::string& folder) {
  auto opened = CacheStore::open(folder, ::geteuid());
  if (auto* refused = std::get_if<CacheRefusal>(&opened))
    ADD_FAILURE() << refused->path << " refused, errno " << refused->error_number;
  return std::get<CacheStore>(std::move(opened));
}

// Adds `inodes` to the cache the way a check does: read, load, remember, replace with a merge.
void add(const CacheStore& store, std::initializer_list<std::uint64_t> inodes) {
  auto bytes = store.read();
  ASSERT_TRUE(std::holds_alternative<std::string>(bytes));
  VerdictCache cache("check", 20'000);
  // The result is ignored because the first call for a new store has no entries to load.
  cache.load(std::get<std::string>(bytes));
  for (auto inode : inodes) cache.remember(key(inode), CachedVerdict{});
  // The callback gets the text in the file at the time of the replace, which may be newer than the
  // bytes read above, and merging with it keeps entries written in between. A true result from
  // replace means refusal or failure.
  ASSERT_FALSE(store.replace([&](std::string_view now) { return cache.merged(now); }));
}

// The loaded cache, or nothing when the file was refused as damaged.
std::unique_ptr<VerdictCache> load(const CacheStore& store) {
  auto bytes = store.read();
  if (!std::holds_alternative<std::string>(bytes)) return nullptr;
  auto cache = std::make_unique<VerdictCache>("check", 20'000);
  // Empty text skips the load, so a cache that was cleared or never written counts as an empty
  // cache and not as a damaged one.
  if (!std::get<std::string>(bytes).empty() && !cache->load(std::get<std::string>(bytes)))
    return nullptr;
  return cache;
}

// Uses lstat so that a symbolic link would show its own mode, not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a stray one makes the comparison with 0700 or 0600 fail.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(CacheStore, FolderAndFilesAreMadePrivate) {
  TempTree tree;
  ::umask(022);
  // With the umask just set, the usual 0777 and 0666 would come out as 0755 and 0644, so the
  // private modes checked below must be asked for by the store itself.
  const CacheStore store = open_store(tree.path("home/.cache/vexatron"));
  add(store, {1, 2});
  EXPECT_EQ(mode_of(tree.path("home/.cache")), 0700u);
  EXPECT_EQ(mode_of(tree.path("home/.cache/vexatron")), 0700u);
  EXPECT_EQ(mode_of(tree.path("home/.cache/vexatron/verdicts")), 0600u);
  EXPECT_EQ(mode_of(tree.path("home/.cache/vexatron/lock")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tree.path("home/.cache/vexatron/verdicts.new")));
  auto cache = load(store);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->find(key(1)));
  EXPECT_TRUE(cache->find(key(2)));
}

TEST(CacheStore, DistrustIsDecidedByKindOwnerModeAndLinks) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    // A folder normally has two links or more, so the count matters for files alone, where a
    // second link is another name for the same data.
    nlink_t links;
    bool folder;
    Distrust::Why why;
  };
  const uid_t me = 1000;
  // The status is filled in by hand, so other owners can be tried without root. The symbolic link
  // row also fixes an order: its mode is 0777, yet the reason must be the link and not the write
  // bits.
  const Case cases[] = {
      {"private folder", S_IFDIR | 0700, me, 2, true, Distrust::Why::none},
      {"folder others may read", S_IFDIR | 0755, me, 2, true, Distrust::Why::none},
      {"group-writable folder", S_IFDIR | 0770, me, 2, true, Distrust::Why::writable_by_others},
      {"world-writable folder", S_IFDIR | 0707, me, 2, true, Distrust::Why::writable_by_others},
      {"another user's folder", S_IFDIR | 0700, me + 1, 2, true, Distrust::Why::other_owner},
      {"root's folder for a user", S_IFDIR | 0700, 0, 2, true, Distrust::Why::other_owner},
      {"a file for the folder", S_IFREG | 0700, me, 1, true, Distrust::Why::wrong_kind},
      {"symbolic link", S_IFLNK | 0777, me, 1, false, Distrust::Why::symbolic_link},
      {"private file", S_IFREG | 0600, me, 1, false, Distrust::Why::none},
      {"group-writable file", S_IFREG | 0620, me, 1, false, Distrust::Why::writable_by_others},
      {"file with a second link", S_IFREG | 0600, me, 2, false, Distrust::Why::links},
      {"a FIFO for the file", S_IFIFO | 0600, me, 1, false, Distrust::Why::wrong_kind},
  };
  for (const Case& c : cases) {
    struct stat status {};
    status.st_mode = c.mode;
    status.st_uid = c.owner;
    status.st_nlink = c.links;
    EXPECT_EQ(distrust(status, me, c.folder).why, c.why) << c.what;
  }
}

TEST(CacheStore, AFolderOrFileSomeoneElseCouldWriteIsRefused) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& folder);  // given the cache folder, once a cache is in it
    // When false, opening must succeed and the refusal must come from both read and replace.
    bool at_open;                              // refused when the folder is opened
  };
  const Case cases[] = {
      {"group-writable folder", [](const std::string& f) { ::chmod(f.c_str(), 0770); }, true},
      {"folder a symbolic link",
       [](const std::string& f) {
         // The target stays the same private folder of the same owner, so only the link itself can
         // cause the refusal.
         std::filesystem::rename(f, f + ".real");
         std::filesystem::create_directory_symlink(f + ".real", f);
       },
       true},
      {"group-writable cache file",
       [](const std::string& f) { ::chmod((f + "/verdicts").c_str(), 0660); }, false},
      {"cache file a symbolic link",
       [](const std::string& f) {
         std::filesystem::rename(f + "/verdicts", f + "/elsewhere");
         std::filesystem::create_symlink(f + "/elsewhere", f + "/verdicts");
       },
       false},
      {"cache file with a second link",
       [](const std::string& f) {
         // The second name lies outside the cache folder, so nothing in the folder but the file's
         // link count gives it away.
         std::filesystem::create_hard_link(f + "/verdicts", f + "/../second");
       },
       false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string folder = tree.path("cache/vexatron");
    add(open_store(folder), {1});
    c.spoil(folder);
    auto opened = CacheStore::open(folder, ::geteuid());
    if (c.at_open) {
      EXPECT_TRUE(std::holds_alternative<CacheRefusal>(opened)) << c.what;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CacheStore>(opened)) << c.what;
    const CacheStore& store = std::get<CacheStore>(opened);
    EXPECT_TRUE(std::holds_alternative<CacheRefusal>(store.read())) << c.what;
    // The callback offers text to write, so a true result shows that replace refused although it
    // had something to store.
    EXPECT_TRUE(store.replace([](std::string_view) { return std::string("x"); })) << c.what;
  }
}

TEST(CacheStore, NoFolderIsMadeInAnotherUsersFolder) {
  TempTree tree;
  std::filesystem::create_directories(tree.path("home"));
  // Passing the next user id makes the test's own folder count as another user's, with no need for
  // root.
  auto opened = CacheStore::open(tree.path("home/vexatron"), ::geteuid() + 1);
  ASSERT_TRUE(std::holds_alternative<CacheRefusal>(opened));
  EXPECT_EQ(std::get<CacheRefusal>(opened).distrust.why, Distrust::Why::other_owner);
  EXPECT_FALSE(std::filesystem::exists(tree.path("home/vexatron")));
}

TEST(CacheStore, ClearEmptiesTheCache) {
  TempTree tree;
  const CacheStore store = open_store(tree.path("vexatron"));
  add(store, {1});
  ASSERT_FALSE(store.clear());
  EXPECT_FALSE(std::filesystem::exists(tree.path("vexatron/verdicts")));
  // The missing file must read as empty text, or load would return nullptr here.
  auto cache = load(store);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->find(key(1)));
}

TEST(CacheStore, AStaleNewFileOrALinkPlantedThereIsNeverWrittenThrough) {
  TempTree tree;
  const CacheStore store = open_store(tree.path("vexatron"));
  const std::string victim = tree.write("victim", "the user's data");
  // Opening this name for writing without care would follow the link and overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), tree.path("vexatron/verdicts.new").c_str()), 0);
  add(store, {1});
  EXPECT_EQ(TempTree::read(victim), "the user's data");
  // This succeeds only if the first add left no verdicts.new behind, as link fails on an existing
  // name. A hard link is the victim itself, so refusing to follow symbolic links would not protect
  // it.
  ASSERT_EQ(::link(victim.c_str(), tree.path("vexatron/verdicts.new").c_str()), 0);
  add(store, {2});
  EXPECT_EQ(TempTree::read(victim), "the user's data");
  auto cache = load(store);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->find(key(2)));
}

// A file larger than any cache can be is not read into memory; the check takes it for damaged
// (its start alone is no cache) and the next replace rebuilds it.
TEST(CacheStore, AFileLargerThanAnyCacheIsNotReadAndIsRebuilt) {
  TempTree tree;
  const CacheStore store = open_store(tree.path("vexatron"));
  add(store, {1});
  const std::string file = tree.path("vexatron/verdicts");
  const auto whole = std::filesystem::file_size(file);
  std::filesystem::resize_file(file, max_file_bytes() + 1);  // a hole: no disk used
  auto bytes = store.read();
  ASSERT_TRUE(std::holds_alternative<std::string>(bytes));
  EXPECT_LT(std::get<std::string>(bytes).size(), whole) << "read beyond what a cache can be";
  VerdictCache cache("check", 20'000);
  EXPECT_FALSE(cache.load(std::get<std::string>(bytes)));
  add(store, {2});
  EXPECT_LT(std::filesystem::file_size(file), 2 * whole);
  auto rebuilt = load(store);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->find(key(2)));
  EXPECT_FALSE(rebuilt->find(key(1)));
}

// A child that replaces the cache over and over, with more entries each time, until killed.
pid_t start_writer(const CacheStore& store, std::uint64_t first_inode) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (std::uint64_t round = 0;; ++round) {
      auto bytes = store.read();
      VerdictCache cache("check", 20'000);
      if (auto* text = std::get_if<std::string>(&bytes)) cache.load(*text);
      for (std::uint64_t i = 0; i < 2000; ++i)
        cache.remember(key(first_inode + round * 2000 + i), {});
      // A refused round is only one state fewer for a kill to land in: the test judges what the
      // file holds after the kill, not this child's results.
      static_cast<void>(store.replace([&](std::string_view now) { return cache.merged(now); }));
    }
  }
  return child;
}

TEST(CacheStore, AKillAtAnyMomentLeavesTheOldCacheOrTheNewOneWhole) {
  TempTree tree;
  const CacheStore store = open_store(tree.path("vexatron"));
  add(store, {1});
  // A fixed seed repeats the same delays, from 0 to 29'999 microseconds, though scheduling still
  // shifts where each kill lands.
  std::mt19937 random(11);
  for (int kill_round = 0; kill_round < 20; ++kill_round) {
    const pid_t writer = start_writer(store, 1'000'000 * (kill_round + 1));
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    ::kill(writer, SIGKILL);
    // The wait must come before the load, or the child could still be writing while the cache is
    // read.
    int status = 0;
    ::waitpid(writer, &status, 0);
    auto cache = load(store);
    ASSERT_TRUE(cache) << "round " << kill_round << ": the cache is damaged";
    // Entry 1 was stored before the first writer started, so it must survive every merge and every
    // kill.
    EXPECT_TRUE(cache->find(key(1))) << "round " << kill_round;
  }
  add(store, {2});  // and the next check writes on
  auto cache = load(store);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->find(key(2)));
}

// What a refusal says, as the check would say it.
std::string said(const CacheRefusal& refusal) {
  return CacheTexts(Language::english).not_used(refusal);
}

// A forked child that meets a refusal ends with its reason on standard error, rather than let an
// exception run on into the test program's main in the child.
[[noreturn]] void end_refused(const CacheRefusal& refusal) {
  const std::string line = said(refusal) + "\n";
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(3);
}

TEST(CacheStore, TwoChecksWritingAtOnceKeepEachOthersVerdicts) {
  TempTree tree;
  const CacheStore store = open_store(tree.path("vexatron"));
  constexpr std::uint64_t rounds = 25;
  std::vector<pid_t> children;
  for (std::uint64_t writer = 1; writer <= 2; ++writer) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (std::uint64_t round = 0; round < rounds; ++round) {
        auto bytes = store.read();
        if (auto* refused = std::get_if<CacheRefusal>(&bytes)) end_refused(*refused);
        VerdictCache cache("check", 20'000);
        cache.load(std::get<std::string>(bytes));
        cache.remember(key(writer * 1000 + round), {});
        if (auto refused = store.replace([&](std::string_view now) { return cache.merged(now); }))
          end_refused(*refused);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a writer was refused (its reason is on standard error) or died: status " << status;
  }
  auto cache = load(store);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->loaded_entries(), 2 * rounds);
  for (std::uint64_t writer = 1; writer <= 2; ++writer)
    for (std::uint64_t round = 0; round < rounds; ++round)
      EXPECT_TRUE(cache->find(key(writer * 1000 + round))) << writer << " " << round;
}

// A check that reads the cache while another replaces it reads the old file or the new one,
// never a refusal: a file renamed over after it was opened has no links left, which is no
// second link planted by someone else. The reader reads for as long as the writer, which
// replaces the cache a fixed number of times, is still running.
TEST(CacheStore, ReadingWhileAnotherCheckReplacesTheCacheIsNeverRefused) {
  TempTree tree;
  const CacheStore store = open_store(tree.path("vexatron"));
  add(store, {1});
  VerdictCache cache("check", 20'000);
  cache.remember(key(1), {});
  const std::string file = cache.merged("");
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (int round = 0; round < 2000; ++round)
      if (auto refused = store.replace([&](std::string_view) { return file; }))
        end_refused(*refused);
    ::_exit(0);
  }
  ASSERT_GT(writer, 0);
  std::size_t reads = 0;
  std::optional<CacheRefusal> first_refusal;
  int status = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    auto bytes = store.read();
    ++reads;
    if (auto* refused = std::get_if<CacheRefusal>(&bytes)) {
      if (!first_refusal) first_refusal = *refused;
    } else {
      ASSERT_EQ(std::get<std::string>(bytes), file) << "read " << reads;
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer: status " << status;
  EXPECT_GT(reads, 0u);
  EXPECT_FALSE(first_refusal) << said(*first_refusal);
}

}  // namespace
}  // namespace vexatron
