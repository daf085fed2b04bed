#include "app/environment.hpp"

#include "app/app_dirs.hpp"
#include "base/process.hpp"

namespace app {

Environment environment(std::filesystem::path data_dir, secrets::Keychain& keychain, std::string reader_program) {
  Environment env;
  env.data_dir = std::move(data_dir);
  env.keychain = &keychain;
  env.reader.program = std::move(reader_program);
  return env;
}

base::Result<Environment> system_environment() {
  // The running program is the brevanto program in every door, the door
  // modules included: they run inside it.
  return environment(TRY(app_data_dir()), secrets::system_keychain(), base::running_executable());
}

}  // namespace app
