// The history of checks on disk: where its folder is, that a record shows only once it is whole
// and leaves nothing when it is not kept, the pruning to the newest checks within both limits,
// what killed checks leave and what a running check holds, the folders that are refused, and the
// listing and showing of what was kept.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "scanner/history.hpp"
#include "scanner/json_report.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using testing::TempTree;

class StringOutput final : public Output {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
    names.insert(e.path().filename().string());
  return names;
}

std::unique_ptr<HistoryRecord> begin(const std::string& folder, std::time_t started,
                                     HistoryLimits limits = {}) {
  auto begun = HistoryRecord::begin(folder, ::geteuid(), started, limits);
  if (auto* problem = std::get_if<std::string>(&begun)) {
    ADD_FAILURE() << *problem;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<HistoryRecord>>(begun));
}

// A check that started at `started`, with a report of `text_bytes` for people, kept.
std::string keep_one(const std::string& folder, std::time_t started, std::size_t text_bytes = 10,
                     HistoryLimits limits = {}) {
  auto record = begin(folder, started, limits);
  if (!record) return {};
  record->text().write(std::string(text_bytes, 'r'));
  record->json().write("{}\n");
  if (auto problem = record->keep(CheckEnd{{"/t"}, 0, 1, 0, 0})) ADD_FAILURE() << *problem;
  return record->id();
}

std::vector<std::string> listed_ids(const std::string& folder) {
  auto listed = list_history(folder, ::geteuid());
  if (auto* problem = std::get_if<std::string>(&listed)) {
    ADD_FAILURE() << *problem;
    return {};
  }
  std::vector<std::string> ids;
  for (const std::string& line : std::get<HistoryListing>(listed).lines)
    ids.push_back(line.substr(0, line.find('\t')));
  return ids;
}

// Until it is kept a record is only partial files, which no listing shows; kept, its three files
// are in place, private, listed and shown as they were written.
TEST(HistoryRecord, ShowsOnlyOnceWholeAndThenAsWritten) {
  TempTree tree;
  const std::string folder = tree.path("state/vexatron/history");
  auto record = begin(folder, 1'766'664'331);
  ASSERT_TRUE(record);
  record->text().write("=== header\nline one\n");
  record->json().write("{\"event\":\"summary\"}\n");
  EXPECT_TRUE(listed_ids(folder).empty());
  for (const std::string& name : names_in(folder)) EXPECT_TRUE(name.ends_with(".partial")) << name;
  EXPECT_FALSE(std::filesystem::exists(record->text_path()));

  ASSERT_FALSE(record->keep(CheckEnd{{"/home/me", "/tmp/a b"}, 1, 7, 2, 3}));
  const std::string id = record->id();
  EXPECT_EQ(names_in(folder), (std::set<std::string>{id + ".txt", id + ".json", id + ".check"}));
  EXPECT_EQ(record->text_path(), folder + "/" + id + ".txt");
  EXPECT_EQ(TempTree::read(folder + "/" + id + ".json"), "{\"event\":\"summary\"}\n");
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (const std::string& name : names_in(folder)) {
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
  }

  auto listed = list_history(folder, ::geteuid());
  ASSERT_TRUE(std::holds_alternative<HistoryListing>(listed));
  ASSERT_EQ(std::get<HistoryListing>(listed).lines.size(), 1u);
  EXPECT_EQ(std::get<HistoryListing>(listed).lines[0],
            id + "\t" + format_timestamp(1'766'664'331) + "\t/home/me /tmp/a b\t1\t7\t2\t3");

  for (const std::string& given : {id, id + ".txt"}) {
    StringOutput shown;
    EXPECT_FALSE(show_history(folder, ::geteuid(), given, shown));
    EXPECT_EQ(shown.text, "=== header\nline one\n");
  }
}

TEST(HistoryRecord, ARecordNotKeptLeavesNothing) {
  TempTree tree;
  const std::string folder = tree.path("history");
  {
    auto record = begin(folder, 1'000);
    ASSERT_TRUE(record);
    record->text().write("cut short");
  }
  EXPECT_EQ(names_in(folder), std::set<std::string>{});
}

// Two checks that start in the same second in the same process still get IDs of their own.
TEST(HistoryRecord, ChecksOfTheSameSecondGetIdsOfTheirOwn) {
  TempTree tree;
  const std::string folder = tree.path("history");
  auto first = begin(folder, 5'000);
  auto second = begin(folder, 5'000);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id(), second->id());
  EXPECT_FALSE(first->keep({}));
  EXPECT_FALSE(second->keep({}));
  EXPECT_EQ(listed_ids(tree.path("history")).size(), 2u);
}

// Keeping a check prunes the oldest ones until both limits hold; the newest always stays.
TEST(HistoryRecord, KeepingACheckPrunesTheOldestWithinBothLimits) {
  // Each record: its report of `text_bytes`, 3 bytes of JSON and an ID.check under 200 bytes.
  const struct {
    const char* what;
    HistoryLimits limits;
    std::vector<std::size_t> text_bytes;  // oldest first
    std::size_t kept;                     // the newest so many
  } table[] = {
      {"within both", {10, 1 << 20}, {10, 10, 10}, 3},
      {"more checks than kept", {3, 1 << 20}, {10, 10, 10, 10, 10}, 3},
      {"more bytes than kept", {10, 2'500}, {1'000, 1'000, 1'000, 1'000}, 2},
      {"bytes reached before checks", {3, 2'500}, {1'000, 1'000, 1'000}, 2},
      {"checks reached before bytes", {2, 100'000}, {1'000, 1'000, 1'000}, 2},
      {"a newest check larger than the limit", {10, 2'500}, {10, 10, 5'000}, 1},
      {"a large old one goes, smaller newer ones stay", {10, 2'500}, {5'000, 10, 10}, 2},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    TempTree tree;
    const std::string folder = tree.path("history");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < row.text_bytes.size(); ++i)
      ids.push_back(
          keep_one(folder, static_cast<std::time_t>(1'000 + i), row.text_bytes[i], row.limits));
    const std::vector<std::string> newest(ids.end() - static_cast<long>(row.kept), ids.end());
    EXPECT_EQ(listed_ids(folder), newest);
    EXPECT_EQ(names_in(folder).size(), 3 * row.kept) << "the pruned checks' files are gone";
  }
}

// A check killed while it ran leaves its partial files, which the next check kept removes, and
// so a report renamed into place without its ID.check; a running check's partial files, and
// names that are none of the history's, stay.
TEST(HistoryRecord, WhatAKilledCheckLeftIsTidiedAndARunningChecksStays) {
  TempTree tree;
  const std::string folder = tree.path("history");
  const pid_t child = ::fork();
  if (child == 0) {
    auto begun = HistoryRecord::begin(folder, ::geteuid(), 2'000);
    if (auto* record = std::get_if<std::unique_ptr<HistoryRecord>>(&begun))
      (*record)->text().write("killed before its end");
    ::_exit(std::holds_alternative<std::string>(begun) ? 1 : 0);  // as a kill: nothing undone
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(names_in(folder).size(), 2u) << "the killed check's partial files";
  const std::set<std::string> killed = names_in(folder);

  tree.write("history/19990101-000000-1.txt", "renamed, but its record never was");
  tree.write("history/notes", "the user's own");
  auto running = begin(folder, 3'000);
  ASSERT_TRUE(running);
  running->text().write("still running");
  const std::string kept = keep_one(folder, 4'000);

  std::set<std::string> expected = {kept + ".txt", kept + ".json", kept + ".check", "notes"};
  for (const std::string& name : names_in(folder))
    if (name.starts_with(running->id())) expected.insert(name);
  EXPECT_EQ(names_in(folder), expected);
  for (const std::string& name : killed) EXPECT_EQ(expected.count(name), 0u) << name;
  EXPECT_FALSE(running->keep({}));
  EXPECT_EQ(listed_ids(folder), (std::vector<std::string>{running->id(), kept}));
}

// A folder someone else could have written is refused before anything is written in it, and so
// is a missing folder that would have to be made inside a folder of another user's.
TEST(HistoryRecord, AFolderOthersCouldWriteIsRefused) {
  const struct {
    const char* what;
    std::function<void(const TempTree&, const std::string&)> prepare;
    std::string says;
    bool needs_root;
  } table[] = {
      {"open to others",
       [](const TempTree&, const std::string& folder) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0770);
       },
       "is open to other users (mode 0770); make it 0700", false},
      {"a link",
       [](const TempTree& tree, const std::string& folder) {
         std::filesystem::create_directories(tree.path("real"));
         std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
         std::filesystem::create_symlink(tree.path("real"), folder);
       },
       "is a symbolic link", false},
      {"another user's",
       [](const TempTree&, const std::string& folder) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "does not belong to this user", true},
      {"to be made in another user's folder",
       [](const TempTree& tree, const std::string&) {
         std::filesystem::create_directories(tree.path("home"));
         ASSERT_EQ(::chown(tree.path("home").c_str(), 65534, 65534), 0);
       },
       "/home/.local is not made: ", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && ::geteuid() != 0) continue;
    TempTree tree;
    const std::string folder = tree.path("home/.local/state/vexatron/history");
    row.prepare(tree, folder);
    auto begun = HistoryRecord::begin(folder, ::geteuid(), 1'000);
    ASSERT_TRUE(std::holds_alternative<std::string>(begun));
    EXPECT_THAT(std::get<std::string>(begun), HasSubstr(row.says));
    EXPECT_EQ(names_in(folder), std::set<std::string>{});
    EXPECT_EQ(names_in(tree.path("real")), std::set<std::string>{});
    if (row.says.ends_with("is not made: ")) {
      EXPECT_EQ(names_in(tree.path("home")), std::set<std::string>{});
    }
    // The listing trusts it no further.
    if (std::filesystem::exists(folder)) {
      EXPECT_TRUE(std::holds_alternative<std::string>(list_history(folder, ::geteuid())));
    }
  }
}

// What the listing and the showing make of a folder that is not there, a record that cannot be
// read, and IDs that name nothing in the history.
TEST(HistoryListing, NamesWhatItCannotReadAndShowsNothingOutsideTheFolder) {
  TempTree tree;
  const std::string folder = tree.path("history");
  auto nothing = list_history(folder, ::geteuid());
  ASSERT_TRUE(std::holds_alternative<HistoryListing>(nothing));
  EXPECT_TRUE(std::get<HistoryListing>(nothing).lines.empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a listing makes no folder";

  const std::string id = keep_one(folder, 1'000);
  tree.write("history/damaged.check", "vexatron-history 1\nstarted: soon\n", 0600);
  tree.write("history/outside.txt", "not in the history", 0600);
  auto listed = list_history(folder, ::geteuid());
  ASSERT_TRUE(std::holds_alternative<HistoryListing>(listed));
  EXPECT_EQ(std::get<HistoryListing>(listed).lines.size(), 1u);
  ASSERT_EQ(std::get<HistoryListing>(listed).problems.size(), 1u);
  EXPECT_THAT(std::get<HistoryListing>(listed).problems[0], HasSubstr("damaged: "));

  for (const std::string& given :
       {std::string("../history/" + id), std::string(""), std::string(".check"),
        std::string("outside"), std::string("19990101-000000-1")}) {
    SCOPED_TRACE(given);
    StringOutput shown;
    const auto problem = show_history(folder, ::geteuid(), given, shown);
    ASSERT_TRUE(problem);
    EXPECT_THAT(*problem, HasSubstr("in the history"));
    EXPECT_EQ(shown.text, "");
  }
}

}  // namespace
}  // namespace vexatron
