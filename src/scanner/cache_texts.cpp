// The verdict cache's messages in Russian and English.
#include "scanner/cache_texts.hpp"

#include <cstdio>

#include "scanner/escape.hpp"
#include "scanner/message_locale.hpp"

namespace vexatron {

// Turns a refusal into the reason that ends the not_used and not_saved messages. Distrust::detail
// means something different in each case: a user id, a mode or a link count. The switch has no
// default, so a reason added to the enum without a case here falls through to the errno text.
std::string CacheTexts::why(const CacheRefusal& r) const {
  const std::string n = std::to_string(r.distrust.detail);
  switch (r.distrust.why) {
    case Distrust::Why::none:
      // Nothing is wrong with the owner, mode or links, so the errno after the switch gives the
      // reason.
      break;
    case Distrust::Why::symbolic_link:
      return english_ ? "a symbolic link" : "символическая ссылка";
    case Distrust::Why::wrong_kind:
      return english_ ? "not a folder or regular file of its own" : "не папка и не обычный файл";
    case Distrust::Why::other_owner:
      return english_ ? "belongs to user " + n : "принадлежит пользователю " + n;
    case Distrust::Why::writable_by_others: {
      char mode[16];
      // Modes are read in octal, so n, which is decimal, will not do: a detail of 509 prints as
      // 0775. The cast makes the argument match %llo whatever type uint64_t is.
      std::snprintf(mode, sizeof mode, "%04llo",
                    static_cast<unsigned long long>(r.distrust.detail));
      return english_ ? std::string("others may write to it (mode ") + mode + ")"
                      : std::string("в него могут писать другие (режим ") + mode + ")";
    }
    case Distrust::Why::links:
      return english_ ? "has " + n + " hard links" : "жёстких ссылок: " + n;
  }
  return error_text(r.error_number, english_ ? Language::english : Language::russian);
}

std::string CacheTexts::not_used(const CacheRefusal& r) const {
  // The parentheses matter: + binds tighter than ?:, so without them the path and reason would
  // join the Russian text only.
  return (english_ ? "verdict cache not used: " : "кэш вердиктов не используется: ") +
         escape_path(r.path) + ": " + why(r);
}

std::string CacheTexts::damaged(std::string_view path) const {
  return escape_path(path) + (english_
                                  ? ": the verdict cache was damaged; discarded, it is rebuilt"
                                  : ": кэш вердиктов был повреждён; он отброшен и строится заново");
}

std::string CacheTexts::not_saved(const CacheRefusal& r) const {
  return (english_ ? "verdict cache not saved: " : "кэш вердиктов не сохранён: ") +
         escape_path(r.path) + ": " + why(r);
}

std::string CacheTexts::cleared(std::string_view folder) const {
  return (english_ ? "verdict cache emptied: " : "кэш вердиктов очищен: ") + escape_path(folder);
}

std::string CacheTexts::signatures_changed(std::string_view folder) const {
  // The folder named here is the signature folder, not the cache's.
  return escape_path(folder) +
         (english_ ? ": the signatures changed during the check; its verdicts are not kept"
                   : ": сигнатуры изменились во время проверки; её вердикты не сохранены");
}

std::string CacheTexts::waiting(std::string_view engine) const {
  // A string_view has no + with a literal, hence the copy; the engine's text goes in unescaped.
  return std::string(engine) +
         (english_ ? " (loaded only for a file that is not in the verdict cache)"
                   : " (загружается только для файла, которого нет в кэше вердиктов)");
}

}  // namespace vexatron
