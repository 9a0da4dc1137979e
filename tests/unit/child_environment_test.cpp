// The environment the menu hands to the command it runs: its own entries, in order, with the
// menu's mark added once.
#include "shell/child_environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

std::vector<std::string> entries_of(const char* const* environment) {
  std::vector<std::string> entries;
  for (const char* const* entry = environment; *entry != nullptr; ++entry)
    entries.push_back(*entry);
  return entries;
}

TEST(ChildEnvironment, KeepsEveryEntryAndCarriesTheMarkOnce) {
  struct Case {
    const char* name;
    std::vector<const char*> given;  // without the closing null
    std::vector<std::string> handed;
  };
  const std::vector<Case> cases = {
      {"an empty environment", {}, {"VEXAMENU=1"}},
      {"the mark goes last",
       {"COMSPEC=/bin/sh", "PATH=/usr/bin", "VEXAMENU_SOUND=off"},
       {"COMSPEC=/bin/sh", "PATH=/usr/bin", "VEXAMENU_SOUND=off", "VEXAMENU=1"}},
      // From a menu started by a command the menu ran, or a value set by hand: one mark.
      {"a mark there already", {"VEXAMENU=1", "HOME=/h"}, {"HOME=/h", "VEXAMENU=1"}},
      {"another value of the name", {"VEXAMENU=0", "VEXAMENU=", "A=b"}, {"A=b", "VEXAMENU=1"}},
      {"names that only begin like it",
       {"VEXAMENUX=1", "VEXAMEN=1", "vexamenu=1"},
       {"VEXAMENUX=1", "VEXAMEN=1", "vexamenu=1", "VEXAMENU=1"}},
      {"an entry without a value", {"VEXAMENU", "PS1"}, {"VEXAMENU", "PS1", "VEXAMENU=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> given = c.given;
    given.push_back(nullptr);
    const ChildEnvironment child(given.data());
    EXPECT_EQ(entries_of(child.entries()), c.handed);
  }
}

TEST(ChildEnvironment, WithoutAnEnvironmentHoldsTheMarkAlone) {
  const ChildEnvironment child(nullptr);
  EXPECT_EQ(entries_of(child.entries()), std::vector<std::string>{"VEXAMENU=1"});
}

}  // namespace
}  // namespace vexa
