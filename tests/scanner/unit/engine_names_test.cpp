// The alert names that mean "not examined" are never findings, whichever engine reports them;
// every other name, the real heuristic findings of /s among them, is one.
#include "scanner/engine_names.hpp"

#include <gtest/gtest.h>

namespace vexatron {
namespace {

TEST(EngineNames, LimitsAndPasswordsAreNotCheckedWithTheirReason) {
  const EngineLimits limits{100u << 20, 400u << 20, true};
  struct Case {
    const char* name;
    Unchecked why;
    std::uint64_t limit_bytes;
    bool thorough_raises;
  };
  const Case cases[] = {
      {"Heuristics.Limits.Exceeded.MaxFileSize", Unchecked::too_large, 100u << 20, true},
      {"Heuristics.Limits.Exceeded.MaxScanSize", Unchecked::too_large, 400u << 20, true},
      {"Heuristics.Limits.Exceeded.MaxFiles", Unchecked::too_many_files, 0, true},
      {"Heuristics.Limits.Exceeded.MaxRecursion", Unchecked::too_deep, 0, true},
      {"Heuristics.Limits.Exceeded.MaxScanTime", Unchecked::time_exceeded, 0, false},
      {"Heuristics.Limits.Exceeded.EmailHeaderBytes", Unchecked::other, 0, false},
      {"Heuristics.Encrypted.Zip", Unchecked::encrypted, 0, false},
      {"Heuristics.Encrypted.7Zip", Unchecked::encrypted, 0, false},
      {"Heuristics.Encrypted.RAR", Unchecked::encrypted, 0, false},
      {"Heuristics.Encrypted.PDF", Unchecked::encrypted, 0, false},
      {"Heuristics.Encrypted.EGG", Unchecked::encrypted, 0, false},
      {"Heuristics.XZ.DicSizeLimit", Unchecked::too_large, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = unexamined_by_name(c.name, limits);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind, Verdict::Kind::not_checked);
    EXPECT_EQ(v->why, c.why);
    EXPECT_EQ(v->limit_bytes, c.limit_bytes);
    EXPECT_EQ(v->thorough_raises, c.thorough_raises);
  }
  // A mail limit keeps its own name as the reason, since no summary line names it.
  EXPECT_EQ(unexamined_by_name("Heuristics.Limits.Exceeded.EmailHeaderBytes", limits)->reason,
            "Heuristics.Limits.Exceeded.EmailHeaderBytes");
  // Where /s is already in force it raises nothing.
  EXPECT_FALSE(unexamined_by_name("Heuristics.Limits.Exceeded.MaxFiles", {})->thorough_raises);
}

TEST(EngineNames, FindingsStayFindings) {
  for (const char* name :
       {"Eicar-Signature", "Vexatron.Test.Eicar.UNOFFICIAL", "Heuristics.Broken.Executable",
        "Heuristics.Phishing.Email.SpoofedDomain", "Heuristics.OLE2.ContainsMacros",
        "Heuristics.XZ", "Heuristics.Limits"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(unexamined_by_name(name, {}).has_value());
    EXPECT_FALSE(is_unexamined_name(name));
  }
}

}  // namespace
}  // namespace vexatron
