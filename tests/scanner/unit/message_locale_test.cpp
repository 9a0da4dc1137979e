// The system's words for an error, as people read them: in the language the environment's
// locale gives messages (LC_ALL, LC_MESSAGES, LANG), in UTF-8 whatever that locale's character
// set; English in an English report, without such a locale, and in the JSON report always.
// The Russian locales are generated for the test with localedef, into a folder named by LOCPATH.
#include "scanner/message_locale.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "scanner/cache_texts.hpp"
#include "scanner/report.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// The locale variables set as given for one test (the others unset), and put back.
class LocaleEnvironment {
 public:
  explicit LocaleEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "LOCPATH"}) {
      if (const char* now = std::getenv(name)) saved_[name] = now;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~LocaleEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "LOCPATH"}) {
      const auto saved = saved_.find(name);
      if (saved != saved_.end()) {
        ::setenv(name, saved->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  LocaleEnvironment(const LocaleEnvironment&) = delete;
  LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

class RussianLocales : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* charmap : {"UTF-8", "KOI8-R"}) {
      const std::string generate = "localedef -i ru_RU -f " + std::string(charmap) + " '" +
                                   locales.path(std::string("ru_RU.") + charmap) +
                                   "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
    }
  }
  void TearDown() override { set_message_locale(nullptr); }

  TempTree locales;
};

constexpr const char* no_such_file_ru = "Нет такого файла или каталога";
constexpr const char* no_such_file_en = "No such file or directory";

TEST_F(RussianLocales, ErrorsAreInTheLanguageOfTheLocalesMessages) {
  const struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    bool has_locale;      // the environment names a locale this system has
    const char* russian;  // ENOENT's words in a Russian report
  } cases[] = {
      {"LC_ALL in UTF-8", {{"LC_ALL", "ru_RU.UTF-8"}}, true, no_such_file_ru},
      {"LC_ALL in KOI8-R: the words still come in UTF-8",
       {{"LC_ALL", "ru_RU.KOI8-R"}},
       true,
       no_such_file_ru},
      {"LANG alone", {{"LANG", "ru_RU.UTF-8"}}, true, no_such_file_ru},
      {"LC_MESSAGES over LANG",
       {{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "C.UTF-8"}},
       true,
       no_such_file_en},
      {"a locale in English", {{"LC_ALL", "C.UTF-8"}}, true, no_such_file_en},
      {"a locale this system lacks", {{"LC_ALL", "xx_XX.UTF-8"}}, false, no_such_file_en},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto environment = c.environment;
    environment["LOCPATH"] = locales.root();
    std::unique_ptr<MessageLocale> locale;
    {
      const LocaleEnvironment set(environment);
      locale = MessageLocale::from_environment();
    }
    EXPECT_EQ(locale != nullptr, c.has_locale);
    set_message_locale(locale.get());
    EXPECT_EQ(error_text(ENOENT, Language::russian), c.russian);
    EXPECT_EQ(error_text(ENOENT, Language::english), no_such_file_en) << "/l asks for English";
    set_message_locale(nullptr);
    EXPECT_EQ(error_text(ENOENT, Language::russian), no_such_file_en);
  }
}

class StringSink final : public Output {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

class Events final : public EventSink {
 public:
  void found(std::string_view, std::string_view, const Treated&, std::string_view) override {}
  void not_checked(std::string_view path, std::string_view kind, std::string_view reason) override {
    said += std::string(path) + " " + std::string(kind) + ": " + std::string(reason) + "\n";
  }
  void summary(const Totals&, int) override {}
  std::string said;
};

// Every line for people that carries the system's words has them in the locale's language; the
// JSON report's reason keeps them in English.
TEST_F(RussianLocales, PeoplesLinesUseTheLocalesWordsAndTheJsonKeepsEnglish) {
  std::unique_ptr<MessageLocale> locale;
  {
    const LocaleEnvironment set({{"LC_ALL", "ru_RU.UTF-8"}, {"LOCPATH", locales.root()}});
    locale = MessageLocale::from_environment();
  }
  ASSERT_NE(locale, nullptr);
  set_message_locale(locale.get());

  const Texts ru(Language::russian), en(Language::english);
  CacheRefusal refusal;
  refusal.path = "/c";
  refusal.error_number = EACCES;
  const std::pair<std::string, std::string> lines[] = {
      {ru.unreadable("/a", EACCES), "/a: не читается (Отказано в доступе)"},
      {en.unreadable("/a", EACCES), "/a: cannot be read (Permission denied)"},
      {ru.cannot_check("/a", ENOENT), "/a: проверить нельзя: Нет такого файла или каталога"},
      {en.cannot_check("/a", ENOENT), "/a: cannot be checked: No such file or directory"},
      {ru.copy_failed("/r", ENOSPC),
       "/r: отчёт не удалось записать до конца (На устройстве не осталось свободного места)"},
      {CacheTexts(Language::russian).not_used(refusal),
       "кэш вердиктов не используется: /c: Отказано в доступе"},
      {CacheTexts(Language::english).not_used(refusal),
       "verdict cache not used: /c: Permission denied"},
  };
  for (const auto& [line, expected] : lines) EXPECT_EQ(line, expected);

  StringSink screen;
  Events events;
  ConsoleReport report(screen, nullptr, Language::russian, false, 80);
  report.set_events(&events);
  report.unreadable("/a", EACCES);
  EXPECT_EQ(screen.text, "/a: не читается (Отказано в доступе)\n");
  EXPECT_EQ(events.said, "/a unreadable: cannot be read: Permission denied\n");
}

}  // namespace
}  // namespace vexatron
