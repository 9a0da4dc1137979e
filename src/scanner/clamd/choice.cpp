// The engine choice and the daemon lines of the report.
#include "scanner/clamd/choice.hpp"

#include "scanner/escape.hpp"

namespace vexatron {

// Goes through the sources from the strongest to the weakest and returns at the first that
// decides: the options, then VEXATRON_DATABASE, then VEXATRON_CLAMD, then discovery.
std::variant<EngineChoice, ChoiceError> choose_engine(const EngineChoiceInputs& inputs) {
  const Options& o = *inputs.options;
  // Checked before the early return below, which would otherwise drop --clamd without a word. With
  // all three options given, the --no-clamd message is the one shown.
  if (o.clamd && (o.no_clamd || o.database)) {
    return ChoiceError{o.no_clamd ? "--clamd and --no-clamd contradict each other"
                                  : "--clamd and --database cannot go together: a daemon "
                                    "scans with its own signatures",
                       true};
  }
  // Left at its defaults, which mean the in-process engine with no daemons; the paths that settle
  // on no daemon return it.
  EngineChoice in_process;
  // The engine's limits too: a daemon named by the command line with them is a usage error
  // (daemon_refuses_limits), one from the environment or found gives way.
  if (o.no_clamd || o.database || o.thorough || o.limits.any()) return in_process;
  // A named list is parsed even when the environment's database wins, so that a typing
  // mistake shows at once.
  std::optional<std::vector<ClamdAddress>> named;
  // Decides both which text is parsed and whose fault a bad entry is: a mistake in --clamd is a
  // usage error, one in VEXATRON_CLAMD is not. When --clamd is given, the environment's list is
  // not read at all, so a mistake there stays unreported.
  const bool from_option = o.clamd.has_value();
  if (from_option || inputs.clamd_env) {
    auto parsed = parse_clamd_list(from_option ? *o.clamd : *inputs.clamd_env);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      return ChoiceError{(from_option ? "--clamd: " : "VEXATRON_CLAMD: ") + *error, from_option};
    }
    named = std::move(std::get<std::vector<ClamdAddress>>(parsed));
  }
  if (from_option) return EngineChoice{EngineChoice::Kind::clamd, std::move(*named), false};
  // Must stay between the two named choices: with both variables set and VEXATRON_CLAMD well
  // formed, the in-process engine is chosen.
  if (inputs.database_env) return in_process;
  if (named) return EngineChoice{EngineChoice::Kind::clamd, std::move(*named), false};
  // Calling an empty std::function throws, so without a discover function the search is skipped.
  if (inputs.discover) {
    if (auto local = inputs.discover()) {
      return EngineChoice{EngineChoice::Kind::clamd, {std::move(*local)}, true};
    }
  }
  return in_process;
}

std::string ClamdTexts::loading(std::string_view daemon) const {
  return english ? "clamd is loading its signatures (" + std::string(daemon) + "), waiting..."
                 : "clamd загружает сигнатуры (" + std::string(daemon) + "), ждём...";
}

std::string ClamdTexts::taking_over(std::string_view why) const {
  return english ? escape_path(why) + "; checking with libclamav in this process instead"
                 : escape_path(why) + "; проверяю движком libclamav в этой программе";
}

std::string ClamdTexts::no_daemon_left(std::string_view why) const {
  return english ? "check stopped: " + escape_path(why)
                 : "проверка остановлена: " + escape_path(why);
}

std::string ClamdTexts::not_vouched(std::string_view why) const {
  return english ? "The daemon is not known to report the files it cut short or could not open, so "
                   "\"clean\" is not vouched for: " +
                       escape_path(why)
                 : "Неизвестно, сообщает ли демон о файлах, которые проверил не до конца или не "
                   "смог открыть, поэтому «чисто» не гарантировано: " +
                       escape_path(why);
}

// A reason built by clamd_cache_identity can hold file names from the database folder and is not
// escaped there, so it goes through escape_path here, as the daemon's name does.
std::string ClamdTexts::no_cache(std::string_view daemon, std::string_view why) const {
  return english ? "verdict cache not used through clamd at " + escape_path(daemon) + ": " +
                       escape_path(why)
                 : "кэш вердиктов не используется с демоном " + escape_path(daemon) + ": " +
                       escape_path(why);
}

std::string ClamdTexts::cache_first() const {
  return english ? "files not in the verdict cache only"
                 : "только файлы, которых нет в кэше вердиктов";
}

// Only the daemon's name comes from outside, so it alone is escaped; the text around it is fixed.
std::string ClamdTexts::changed_during_check(std::string_view daemon) const {
  return english ? "clamd at " + escape_path(daemon) +
                       ": its signatures or settings changed during the check; its verdicts are "
                       "not kept"
                 : "демон " + escape_path(daemon) +
                       ": его сигнатуры или настройки изменились во время проверки; её вердикты "
                       "не сохранены";
}

}  // namespace vexatron
