// The system's words for an error in the locale's language; see message_locale.hpp.
#include "scanner/message_locale.hpp"

#include <cstring>

namespace vexatron {

namespace {

const MessageLocale* message_locale = nullptr;

}  // namespace

std::unique_ptr<MessageLocale> MessageLocale::from_environment() {
  // The character type of C.UTF-8 underneath: gettext gives its texts in the set of the locale
  // it looks them up in, and with the C locale's ASCII it would spell Russian in Latin letters.
  locale_t base = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t locale = ::newlocale(LC_MESSAGES_MASK, "", base);
  if (locale == static_cast<locale_t>(nullptr)) {
    // A failed newlocale leaves its base to the caller.
    if (base != static_cast<locale_t>(nullptr)) ::freelocale(base);
    return nullptr;
  }
  return std::unique_ptr<MessageLocale>(new MessageLocale(locale));
}

MessageLocale::~MessageLocale() {
  ::freelocale(locale_);
}

std::string MessageLocale::error_text(int error_number) const {
  return ::strerror_l(error_number, locale_);
}

void set_message_locale(const MessageLocale* locale) {
  message_locale = locale;
}

std::string error_text(int error_number, Language language) {
  // The program's own LC_MESSAGES is never set, so strerror speaks English.
  if (language == Language::english || message_locale == nullptr)
    return std::strerror(error_number);
  return message_locale->error_text(error_number);
}

}  // namespace vexatron

#if defined(__SANITIZE_ADDRESS__)
// glibc's newlocale builds a list of folders from LOCPATH on each call and never frees it; the
// tests name the locales they generate through LOCPATH, and the leak checker would take those
// few bytes for ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\nleak:__argz_create_sep\n";
}
#endif
