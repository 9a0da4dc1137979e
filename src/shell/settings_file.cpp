// SettingsFile: the read, recovery and store procedures of the settings file, each statement a
// step of the error trap. Location numbers: 301-304 read_settings, 311-313 the editor's read,
// 320-324 the recovery routine, 331-334 store_settings.
#include "shell/settings_file.hpp"

namespace vexa {

namespace {

constexpr int read_arm_location = 301;
constexpr int read_open_location = 302;
constexpr int read_field_location = 303;
constexpr int read_close_location = 304;

constexpr int editor_arm_location = 311;
constexpr int editor_open_location = 312;
constexpr int editor_field_location = 313;

constexpr int recover_repeat_location = 320;
constexpr int recover_open_location = 321;
constexpr int recover_write_location = 322;
constexpr int recover_close_location = 323;
constexpr int recover_resume_location = 324;

constexpr int store_delete_location = 331;
constexpr int store_open_location = 332;
constexpr int store_write_location = 333;
constexpr int store_close_location = 334;

}  // namespace

SettingsFile::SettingsFile(ShellServices& services) : services_(services) {}

void SettingsFile::run_step(int location, const std::function<void()>& body) {
  services_.trap.step(location, body);
  recovered_location_.reset();
}

std::string SettingsFile::arm_open_and_read(int arm_location, int open_location,
                                            int read_location) {
  FileChannel& files = services_.files;
  run_step(arm_location, [&] { services_.trap.arm_handler([this] { recover_settings(); }); });
  run_step(open_location, [&] { files.open_for_input(file_name, channel); });
  std::string value;
  run_step(read_location, [&] { value = files.read_field(channel); });
  return value;
}

std::string SettingsFile::read_settings() {
  std::string value = arm_open_and_read(read_arm_location, read_open_location, read_field_location);
  run_step(read_close_location, [&] { services_.files.close_all(); });
  return value;
}

std::string SettingsFile::open_and_read_settings() {
  return arm_open_and_read(editor_arm_location, editor_open_location, editor_field_location);
}

void SettingsFile::recover_settings() {
  ErrorTrap& trap = services_.trap;
  FileChannel& files = services_.files;
  // The recovery writes the same bytes every time, so a step that fails again right after its
  // own recovery would only be recovered again, without end.
  if (trap.test(recover_repeat_location,
                [&] { return recovered_location_ == trap.failing_location(); })) {
    trap.report(trap.error_number(), trap.failing_location());
  }
  trap.step(recover_open_location, [&] { files.open_for_output(file_name, channel); });
  trap.step(recover_write_location, [&] { files.write_line(channel, default_options); });
  trap.step(recover_close_location, [&] { files.close_all(); });
  recovered_location_ = trap.failing_location();
  trap.step(recover_resume_location, [&] { trap.resume_failed_step(); });
}

void SettingsFile::store_settings(std::string_view value) {
  FileChannel& files = services_.files;
  run_step(store_delete_location, [&] { files.delete_file(file_name); });
  run_step(store_open_location, [&] { files.open_for_output(file_name, channel); });
  run_step(store_write_location, [&] { files.write_line(channel, value); });
  run_step(store_close_location, [&] { files.close_all(); });
}

}  // namespace vexa
