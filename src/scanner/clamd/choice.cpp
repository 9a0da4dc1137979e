// The engine choice and the daemon lines of the report.
#include "scanner/clamd/choice.hpp"

#include "scanner/escape.hpp"

namespace vexatron {

std::variant<EngineChoice, ChoiceError> choose_engine(const EngineChoiceInputs& inputs) {
  const Options& o = *inputs.options;
  if (o.clamd && (o.no_clamd || o.database)) {
    return ChoiceError{o.no_clamd ? "--clamd and --no-clamd contradict each other"
                                  : "--clamd and --database cannot go together: a daemon "
                                    "scans with its own signatures",
                       true};
  }
  EngineChoice in_process;
  // The engine's limits too: a daemon named by the command line with them is a usage error
  // (daemon_refuses_limits), one from the environment or found gives way.
  if (o.no_clamd || o.database || o.thorough || o.limits.any()) return in_process;
  // A named list is parsed even when the environment's database wins, so that a typing
  // mistake shows at once.
  std::optional<std::vector<ClamdAddress>> named;
  const bool from_option = o.clamd.has_value();
  if (from_option || inputs.clamd_env) {
    auto parsed = parse_clamd_list(from_option ? *o.clamd : *inputs.clamd_env);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      return ChoiceError{(from_option ? "--clamd: " : "VEXATRON_CLAMD: ") + *error, from_option};
    }
    named = std::move(std::get<std::vector<ClamdAddress>>(parsed));
  }
  if (from_option) return EngineChoice{EngineChoice::Kind::clamd, std::move(*named), false};
  if (inputs.database_env) return in_process;
  if (named) return EngineChoice{EngineChoice::Kind::clamd, std::move(*named), false};
  if (inputs.discover) {
    if (auto local = inputs.discover()) {
      return EngineChoice{EngineChoice::Kind::clamd, {std::move(*local)}, true};
    }
  }
  return in_process;
}

std::string ClamdTexts::loading(std::string_view daemon) const {
  return english
             ? "clamd is loading its signatures (" + std::string(daemon) + "), waiting..."
             : "clamd is loading: демон загружает сигнатуры (" + std::string(daemon) + "), ждём...";
}

std::string ClamdTexts::taking_over(std::string_view why) const {
  return english ? escape_path(why) + "; checking with libclamav in this process instead"
                 : escape_path(why) + "; проверяю движком libclamav в этой программе";
}

std::string ClamdTexts::no_daemon_left(std::string_view why) const {
  return english ? "check stopped: " + escape_path(why)
                 : "проверка остановлена: " + escape_path(why);
}

}  // namespace vexatron
