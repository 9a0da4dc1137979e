// CommandRunner: finds the command interpreter through COMSPEC, hands the terminal and the sound
// device to it for one command, and takes both back whether or not the interpreter could be
// started. A refusal to start becomes a numbered error only after the machine has been taken back,
// so the shell always finds its terminal as it left it.
#include "system/command_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/error_number.hpp"

namespace vexa {

namespace {

constexpr std::string_view interpreter_variable = "COMSPEC";
// The Linux interpreter's switch for "run this one command and leave".
constexpr std::string_view command_switch = "-c";

// The value of the first entry whose name is exactly `name`. The name ends at the equals sign, so
// "COMSPECX=..." is another variable and an entry without '=' names nothing.
std::optional<std::string_view> environment_value(const char* const* environment,
                                                  std::string_view name) {
  if (environment == nullptr) return std::nullopt;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.substr(0, name.size()) == name &&
        text[name.size()] == '=') {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The error a refused start stands for. A directory missing on the interpreter's way is "path
// not found", as it is for the file channels.
ErrorNumber start_refusal_error(const LaunchResult& result) {
  if (result.refusal == ENOENT && result.directory_missing) return ErrorNumber::path_not_found;
  return error_from_errno(result.refusal);
}

}  // namespace

CommandRunner::CommandRunner(ToneGenerator& tones, TextScreen& screen, TerminalHandover& terminal,
                             ProcessLauncher& launcher, const char* const* environment,
                             const CommandCharset* charset)
    : tones_(tones),
      screen_(screen),
      terminal_(terminal),
      launcher_(launcher),
      environment_(environment),
      charset_(charset) {}

std::string CommandRunner::for_terminal(std::string_view command, const CommandCharset* charset) {
  // The limit counts the code page 866 bytes, before a character may grow to several bytes.
  command = command.substr(0, std::min(command.size(), command_capacity));
  if (charset == nullptr) return std::string(command);
  std::string converted;
  converted.reserve(command.size() * 2);
  for (const char c : command) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x80 pass as they are, control bytes too: the screen's glyphs for them are no
    // characters of the command. A character the terminal lacks keeps its byte: a '?' in its
    // place would be a pattern for the interpreter.
    std::string in_terminal = byte >= 0x80 ? charset->from_cp866(byte) : std::string();
    if (in_terminal.empty()) {
      converted.push_back(c);
    } else {
      converted += in_terminal;
    }
  }
  return converted;
}

std::vector<std::string> CommandRunner::interpreter_arguments(std::string_view path,
                                                              std::string_view command) const {
  std::vector<std::string> arguments{std::string(path)};
  // An empty command starts the interpreter interactively, for the user to leave it.
  if (!command.empty()) {
    arguments.emplace_back(command_switch);
    arguments.emplace_back(for_terminal(command, charset_));
  }
  return arguments;
}

CommandEnd CommandRunner::run_command(std::string_view command) {
  const std::optional<std::string_view> comspec =
      environment_value(environment_, interpreter_variable);
  if (!comspec) raise(ErrorNumber::invalid_request);

  std::string_view path = *comspec;
  const std::size_t first = path.find_first_not_of(' ');
  path.remove_prefix(first == std::string_view::npos ? path.size() : first);
  const std::vector<std::string> arguments = interpreter_arguments(path, command);

  tones_.finish_tones();
  LaunchResult result;
  try {
    tones_.suspend_sound();
    terminal_.hand_over(CursorState{
        .row = screen_.cursor_row(), .column = screen_.cursor_column(), .visible = true});
    result = launcher_.launch_and_wait(arguments.front(), arguments, environment_);
  } catch (...) {
    // Whatever went wrong on the way, the shell must get its terminal back.
    take_back();
    throw;
  }
  take_back();
  if (result.refusal != 0) raise(start_refusal_error(result));
  // Of the interpreter's outcome only an end by Ctrl+C matters: it is how the user stops a loop
  // of runs.
  return result.interrupted ? CommandEnd::interrupted : CommandEnd::ran;
}

void CommandRunner::take_back() {
  terminal_.take_back();
  tones_.clear_tones();
  tones_.resume_sound();
}

}  // namespace vexa
