// The real vexatron's reports beside the lines on the screen: the --json stream parsed back
// (paths that are not UTF-8 among them), the /p copy of runs appended to one file, a copy that
// meets a full disk, and the engine line naming the database, by hand and through the menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "fixture_helpers.hpp"
#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::decode_base64;
using testing::eicar;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;
using Json = nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Files named as a user's disk may name them: UTF-8, an older single-byte code, broken bytes.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.path("t");
    for (const std::string& name : infected_names)
      infected.insert(tree.write("t/" + name, eicar()));
    tree.write("t/clean.txt", "nothing here");
    env["XDG_DATA_HOME"] = tree.path("data");
    env["XDG_CONFIG_HOME"] = tree.path("config");
    env["HOME"] = tree.path("home");
  }

  Ran scan(std::vector<std::string> options, const std::string& switches = "/g/l",
           RunOptions run = {}) {
    std::vector<std::string> args = {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(root + ":" + switches);
    run.environment = env;
    return run_scanner(args, run);
  }

  const std::vector<std::string> infected_names = {
      "plain.com",
      "файл.com",                      // UTF-8
      "\xf0\xd2\xc9\xd7\xc5\xd4.com",  // "привет" in KOI8-R
      "bad\xff\xfe.com",               // no character set at all
      "cut\xe2\x82.com",               // a UTF-8 sequence cut short
      "sub/ctl\x1b[31m.com",           // valid UTF-8 holding a control byte
  };
  TempTree tree;
  std::string root;
  std::set<std::string> infected;
  std::map<std::string, std::string> env;
};

TEST_F(Reports, JsonOnStandardOutputParsesBackToEveryPathExactly) {
  const Ran ran = scan({"--json", "-"});
  ASSERT_EQ(ran.exit_code, 1) << ran.err;
  // Standard output holds the JSON alone; the lines for people went to standard error.
  EXPECT_THAT(ran.err, HasSubstr("Files checked: 7, data:"));
  EXPECT_THAT(ran.err, HasSubstr("Engine: libclamav"));
  std::vector<Json> events;
  for (const auto& line : lines_of(ran.out)) {
    ASSERT_TRUE(Json::accept(line)) << "not a JSON object: " << line;
    events.push_back(Json::parse(line));
  }
  ASSERT_FALSE(events.empty());
  std::set<std::string> found;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const Json& e = events[i];
    ASSERT_EQ(e["event"], "found") << e;
    EXPECT_EQ(e["action"], "reported");
    EXPECT_EQ(e["signature"], "Vexatron.Test.Eicar.UNOFFICIAL");
    const std::string path = e["path"];
    if (e.contains("path_base64")) {
      const std::string raw = decode_base64(e["path_base64"]);
      EXPECT_NE(raw, path) << "path_base64 only where the path is not UTF-8";
      EXPECT_THAT(path, HasSubstr("\xef\xbf\xbd"));
      found.insert(raw);
    } else {
      found.insert(path);
    }
  }
  EXPECT_EQ(found, infected);
  const Json& summary = events.back();
  ASSERT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["files"], 7);
  EXPECT_EQ(summary["found"], 6);
  EXPECT_EQ(summary["not_checked"], 0);
  EXPECT_EQ(summary["interrupted"], false);
  EXPECT_THAT(summary["engine"].get<std::string>(), HasSubstr("libclamav "));
  EXPECT_EQ(summary["database"]["path"], VEXATRON_TEST_SIGNATURES);
  EXPECT_EQ(summary["database"]["files"][0]["name"], "vexatron-test.ndb");
  EXPECT_EQ(summary["database"]["files"][0]["signatures"], 2);
  EXPECT_TRUE(summary["started"].is_string());
}

TEST_F(Reports, TheJsonStaysUtf8InASingleByteLocale) {
  env["LC_ALL"] = "C";
  const Ran ran = scan({"--json", "-"}, "/g");
  ASSERT_EQ(ran.exit_code, 1) << ran.err;
  std::set<std::string> found;
  for (const auto& line : lines_of(ran.out)) {
    const Json e = Json::parse(line);
    if (e["event"] == "found" && !e.contains("path_base64")) found.insert(e["path"]);
  }
  EXPECT_EQ(found.count(tree.path("t/файл.com")), 1u) << ran.out;
}

TEST_F(Reports, RunsAppendedToOneFileEachBeginWithAHeaderAndEndWithTheSummary) {
  const std::string copy = tree.path("report.txt");
  const std::string json = tree.path("report.json");
  ASSERT_EQ(scan({"--json", json}, "/g/l/p" + copy).exit_code, 1);
  ASSERT_EQ(scan({"--json=" + json}, "/g/p" + copy).exit_code, 1);

  const auto lines = lines_of(TempTree::read(copy));
  std::vector<std::size_t> headers;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("===")) headers.push_back(i);
  ASSERT_EQ(headers.size(), 2u) << TempTree::read(copy);
  EXPECT_EQ(headers[0], 0u) << "nothing before the first run's header";
  // Date and time, the command line, the engine and the database.
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("=== vexatron report of [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}: vexatron .*"));
  EXPECT_THAT(lines[0], HasSubstr("vexatron --database " + std::string(VEXATRON_TEST_SIGNATURES) +
                                  " --no-wait --json " + json + " " + root + ":/g/l/p" + copy +
                                  "; engine: libclamav "));
  EXPECT_THAT(lines[0], HasSubstr("database: folder of signature files"));
  EXPECT_THAT(lines[headers[1]], HasSubstr("=== отчёт vexatron от "));
  // Each run ends with its summary, just before the next run's header and at the end.
  EXPECT_THAT(lines[headers[1] - 1], HasSubstr("Time: "));
  EXPECT_THAT(lines.back(), HasSubstr("Время: "));

  std::vector<Json> summaries;
  for (const auto& line : lines_of(TempTree::read(json))) {
    const Json e = Json::parse(line);
    if (e["event"] == "summary") summaries.push_back(e);
  }
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0]["found"], 6);
  EXPECT_EQ(summaries[1]["found"], 6);
}

// The report copy and the JSON file meeting the file-size limit (as a full disk): the check
// says so once and does not end as a complete one.
TEST_F(Reports, ACopyThatCannotBeWrittenIsSaidOnceAndIsAnError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime writes a file of its own before main, and "
                  "the file-size limit ends it there";
#endif
  tree.write("clean/readme.txt", "nothing");
  const struct {
    const char* what;
    bool json;
    bool infected;
    int status;
  } table[] = {
      {"/p, nothing found", false, false, 2},
      {"/p, something found", false, true, 1},
      {"--json, nothing found", true, false, 2},
      {"--json, something found", true, true, 1},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const std::string file = tree.path(c.json ? "out.json" : "out.txt");
    std::filesystem::remove(file);
    RunOptions limited;
    limited.file_size_limit = 0;
    if (!c.infected) root = tree.path("clean");
    const Ran ran =
        c.json ? scan({"--json", file}, "/g/l", limited) : scan({}, "/g/l/p" + file, limited);
    root = tree.path("t");
    EXPECT_EQ(ran.signal, 0) << "SIGXFSZ ended the scanner";
    EXPECT_EQ(ran.exit_code, c.status) << ran.err;
    const std::string message =
        file + ": the report could not be written to the end (File too large)";
    ASSERT_THAT(ran.err, HasSubstr(message));
    EXPECT_EQ(ran.err.find(message), ran.err.rfind(message)) << "said once";
    EXPECT_THAT(ran.out, HasSubstr("Files checked: "));
  }
}

TEST_F(Reports, TheEngineLineNamesTheDatabase) {
  const Ran ran = scan({});
  EXPECT_THAT(ran.out, HasSubstr("Engine: libclamav "));
  EXPECT_THAT(ran.out, HasSubstr(" signatures; database: folder of signature files " +
                                 std::string(VEXATRON_TEST_SIGNATURES) +
                                 " (vexatron-test.ndb: 2 signatures)\n"));
  EXPECT_THAT(ran.out, Not(HasSubstr("freshclam"))) << "plain signature files have no age";
}

TEST_F(Reports, TheEngineLineShowsThroughTheMenu) {
  tree.write("config/vexatron/drives", "C: " + root + "\n");
  vexa::e2e::PtySession session;
  std::map<std::string, std::string> environment = env;
  environment["VEXATRON_DATABASE"] = VEXATRON_TEST_SIGNATURES;
  ASSERT_TRUE(testing::scan_c_from_menu(session, environment));
  EXPECT_TRUE(testing::screen_has(session, "database: folder of signature files"))
      << session.dump();
}

}  // namespace
}  // namespace vexatron
