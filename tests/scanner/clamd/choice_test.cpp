// Which engine answers, from the command line, the environment and the local socket; and the
// daemon options as the command line gives them.
#include <gtest/gtest.h>

#include <algorithm>

#include "scanner/clamd/choice.hpp"

namespace vexatron {
namespace {

// One row: what the user gives and the engine that must come of it. An empty {} in either
// environment field means that the variable is not set.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> clamd_env;
  std::optional<std::string> database_env;
  bool local_socket;  // the default socket is there
  std::string
      expected;  // "in-process", "clamd A,B", "discovered A", or "error: ..." / "usage: ..."
};

// Parses the row's arguments, lets choose_engine decide, and writes the result as one string in
// the form of the expected field. Errors of either step get a prefix, so the table can tell a
// usage error from another one.
std::string outcome(const Case& c) {
  auto arguments = c.arguments;
  // The drive, unless the case gives its own with switches.
  if (std::none_of(arguments.begin(), arguments.end(),
                   [](const std::string& a) { return a.starts_with("c:"); })) {
    // A row with "c:/s" keeps that as its only drive; a row with nothing but options gets a plain
    // c: at the end.
    arguments.push_back("c:");
  }
  auto parsed = parse_command_line(arguments);
  if (auto* error = std::get_if<UsageError>(&parsed)) return "usage: " + error->message;
  const Options& options = std::get<Options>(parsed);
  int discovered = 0;
  // The inputs hold a pointer to the options inside parsed, so parsed has to live until the choice
  // is made. The lookup is passed as a function, not as its result, so that the test can count
  // whether it was called.
  EngineChoiceInputs inputs{&options, c.clamd_env, c.database_env, [&] {
                              ++discovered;
                              return c.local_socket ? parse_clamd_address("/run/clamav/clamd.ctl")
                                                    : std::nullopt;
                            }};
  const auto chosen = choose_engine(inputs);
  if (auto* error = std::get_if<ChoiceError>(&chosen)) {
    // A bad VEXATRON_CLAMD is not a mistake on the command line, so it must come out as "error: ";
    // the flag decides the prefix.
    return (error->usage ? "usage: " : "error: ") + error->message;
  }
  const auto& choice = std::get<EngineChoice>(chosen);
  // Returns before the lookup count is compared: a lookup that finds no socket also ends in the
  // in-process engine, as in the "no socket" row.
  if (choice.kind == EngineChoice::Kind::in_process) return "in-process";
  // The socket is looked for only when nothing else decided.
  if (choice.discovered != (discovered == 1)) return "looked for the socket wrongly";
  std::string text = choice.discovered ? "discovered " : "clamd ";
  for (std::size_t i = 0; i < choice.daemons.size(); ++i) {
    text += (i ? "," : "") + choice.daemons[i].text();
  }
  return text;
}

TEST(EngineChoice, FollowsTheOptionsTheEnvironmentAndTheLocalSocket) {
  // Together the rows give the order of precedence: --clamd goes before both variables,
  // VEXATRON_DATABASE before VEXATRON_CLAMD, and the local socket comes last. A malformed
  // VEXATRON_CLAMD is an error even where the database would have won, as with "h:0" and "/db".
  const Case cases[] = {
      {"socket there", {}, {}, {}, true, "discovered /run/clamav/clamd.ctl"},
      {"no socket", {}, {}, {}, false, "in-process"},
      {"--no-clamd", {"--no-clamd"}, {}, {}, true, "in-process"},
      {"--database", {"--database", "/db"}, {}, {}, true, "in-process"},
      {"VEXATRON_DATABASE", {}, {}, "/db", true, "in-process"},
      {"/s", {"c:/s"}, {}, {}, true, "in-process"},
      {"/s beats --clamd", {"--clamd", "/s.sock", "c:/s"}, {}, {}, true, "in-process"},
      // The engine's limits go with the in-process engine: a daemon found or from the
      // environment gives way, and one named beside them is a usage error.
      {"a limit, socket there", {"--max-files", "9"}, {}, {}, true, "in-process"},
      {"a limit beats VEXATRON_CLAMD", {"--max-filesize=1M"}, "/e.sock", {}, true, "in-process"},
      {"a limit with --clamd",
       {"--clamd", "/a", "--max-recursion", "3"},
       {},
       {},
       true,
       "usage: --max-recursion cannot go with --clamd: a daemon's commands carry no scan options, "
       "so it scans with the limits of its own configuration"},
      {"--clamd list",
       {"--clamd=/a.sock, 10.0.0.2:3310,[::1]:3310"},
       {},
       {},
       false,
       "clamd /a.sock,10.0.0.2:3310,[::1]:3310"},
      {"--clamd beats the environment", {"--clamd", "h:1"}, "/e.sock", "/db", true, "clamd h:1"},
      {"VEXATRON_CLAMD", {}, "/e.sock,h:2", {}, true, "clamd /e.sock,h:2"},
      {"VEXATRON_DATABASE beats VEXATRON_CLAMD", {}, "/e.sock", "/db", true, "in-process"},
      {"bad VEXATRON_CLAMD",
       {},
       "h",
       {},
       true,
       "error: VEXATRON_CLAMD: not a socket path or HOST:PORT: h"},
      {"bad VEXATRON_CLAMD with a database",
       {},
       "h:0",
       "/db",
       true,
       "error: VEXATRON_CLAMD: not a socket path or HOST:PORT: h:0"},
      {"bad --clamd",
       {"--clamd", "/a,,/b"},
       {},
       {},
       true,
       "usage: --clamd: empty entry in the clamd list"},
      {"--clamd with --database",
       {"--clamd", "/a", "--database", "/db"},
       {},
       {},
       true,
       "usage: --clamd and --database cannot go together: a daemon scans with its own "
       "signatures"},
      {"--clamd with --no-clamd",
       {"--no-clamd", "--clamd", "/a"},
       {},
       {},
       true,
       "usage: --clamd and --no-clamd contradict each other"},
      {"--clamd without a value",
       {"--clamd="},
       {},
       {},
       true,
       "usage: --clamd needs a socket or HOST:PORT, or a list"},
      {"--clamd-timeout",
       {"--clamd-timeout=0"},
       {},
       {},
       true,
       "usage: --clamd-timeout needs a number of seconds from 1 to 3600"},
      {"--clamd-timeout not a number",
       {"--clamd-timeout", "5s"},
       {},
       {},
       true,
       "usage: --clamd-timeout needs a number of seconds from 1 to 3600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c), c.expected) << c.name;
  }
}

TEST(EngineChoice, TimeoutIsKeptInSeconds) {
  // Covers both ways to give a value, as the next argument and after an equals sign. 7 lies within
  // the 1 to 3600 the option takes and is kept as 7, not turned into milliseconds.
  auto parsed = parse_command_line({"--clamd-timeout", "7", "--clamd=/x", "c:"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).clamd_timeout_s, 7u);
  EXPECT_EQ(std::get<Options>(parsed).clamd, "/x");
}

// The daemon lines in each language; the Russian ones name the program and nothing else in
// English.
TEST(ClamdTexts, LinesInBothLanguages) {
  const ClamdTexts ru(Language::russian), en(Language::english);
  // The \x01 passed in is one control byte (the space ends the escape), and the expected text has
  // four visible characters in its place, so the byte does not reach the terminal as it is.
  const std::pair<std::string, std::string> lines[] = {
      {en.loading("/run/c.ctl"), "clamd is loading its signatures (/run/c.ctl), waiting..."},
      {ru.loading("/run/c.ctl"), "clamd загружает сигнатуры (/run/c.ctl), ждём..."},
      {en.taking_over("no\x01 answer"),
       "no\\x01 answer; checking with libclamav in this process instead"},
      {ru.taking_over("no answer"), "no answer; проверяю движком libclamav в этой программе"},
      {en.no_daemon_left("gone"), "check stopped: gone"},
      {ru.no_daemon_left("gone"), "проверка остановлена: gone"},
  };
  for (const auto& [line, expected] : lines) EXPECT_EQ(line, expected);
}

}  // namespace
}  // namespace vexatron
