// The system's own words for an error (strerror's texts) in the language the user's locale
// gives messages in, as `ls` shows them there: "Нет такого файла или каталога" under ru_RU.
// The locale is read from the environment (LC_ALL, LC_MESSAGES, LANG) into a locale object of
// its own, never set for the program: locale_charset_name sets LC_CTYPE alone, so that numbers
// keep their '.'. The words come in UTF-8 whatever the locale's character set, as everything
// the scanner writes for people does before it is converted on the way out. An English report
// (/l) and the JSON report keep the English words.
#pragma once

#include <locale.h>

#include <memory>
#include <string>

#include "scanner/options.hpp"

namespace vexatron {

class MessageLocale {
 public:
  // The environment's locale for messages; null when it names none this system has (the words
  // are English then, as they are for `ls`).
  static std::unique_ptr<MessageLocale> from_environment();
  MessageLocale(const MessageLocale&) = delete;
  MessageLocale& operator=(const MessageLocale&) = delete;
  ~MessageLocale();

  // strerror's text for `error_number` in this locale's language; safe from any thread.
  std::string error_text(int error_number) const;

 private:
  explicit MessageLocale(locale_t locale) : locale_(locale) {}
  locale_t locale_ = static_cast<locale_t>(nullptr);
};

// Set once at start, before any thread; null: English.
void set_message_locale(const MessageLocale* locale);

// The system's words for `error_number` in a report in `language`: in the message locale's
// language for a Russian report, in English for an English one.
std::string error_text(int error_number, Language language);

}  // namespace vexatron
