// SettingsFile: the read, recovery and store procedures of the settings file, each statement a
// step of the error trap; the location numbers are in the header.
#include "shell/settings_file.hpp"

namespace vexa {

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
  // Only a missing name is created: a file that is there but could not be read keeps its bytes,
  // and a link is never written through.
  trap.step(recover_open_location, [&] { files.open_for_create(file_name, channel); });
  trap.step(recover_write_location, [&] { files.write_line(channel, default_options); });
  trap.step(recover_commit_location, [&] { files.commit(channel); });
  trap.step(recover_close_location, [&] { files.close_all(); });
  recovered_location_ = trap.failing_location();
  trap.step(recover_resume_location, [&] { trap.resume_failed_step(); });
}

void SettingsFile::store_settings(std::string_view value) {
  FileChannel& files = services_.files;
  // The new value goes to a temporary file that replaces the one the read found only once it is
  // safely on disk: until then every failure leaves the old value whole. A failed write, fsync or
  // close leaves channel 1 open, so the recovery's own open fails (55); after a refused rename the
  // recovery finds the name taken (75). Either way the file is not touched.
  run_step(store_open_location, [&] { files.open_for_replace(file_name, channel); });
  run_step(store_write_location, [&] { files.write_line(channel, value); });
  run_step(store_commit_location, [&] { files.commit(channel); });
  run_step(store_close_location, [&] { files.close_all(); });
}

}  // namespace vexa
