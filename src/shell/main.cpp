#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include <cstdlib>

#include "app/app_dirs.hpp"
#include "base/process.hpp"
#include "base/version.hpp"
#include "engine/install.hpp"
#include "engine/platform.hpp"
#include "rag/reader.hpp"
#include "shell/assets.hpp"
#include "shell/invoke_door.hpp"

namespace {

using RunDoor = int (*)(int, char**, const shell::EmbeddedFile*, std::size_t);

// The doors that need large libraries live in modules of their own, so that
// the other doors start without loading them (GTK and WebKit for the window,
// the HTTP server for the browser door, poppler and libzip for the document reader). The
// modules sit beside libbrevanto_core.so, wherever the program's RUNPATH
// found it: /usr/lib/brevanto once installed, the build folder during
// development. No environment variable is consulted.
std::filesystem::path module_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&shell::run_invoke), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

// The entry point `entry` of the module `file_name`; null with `error` set
// when the module is missing or has no such entry.
void* find_entry(const char* file_name, const char* entry, std::string& error) {
  const std::filesystem::path folder = module_folder();
  if (folder.empty()) {
    error = "the folder of libbrevanto_core.so is unknown";
    return nullptr;
  }
  const std::filesystem::path module_path = folder / file_name;
  void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    error = dlerror();
    return nullptr;
  }
  if (void* found = dlsym(module, entry)) return found;
  error = dlerror();
  return nullptr;
}

// Runs a module's door with this program's page files; -1 when the module
// cannot be loaded.
int run_module_door(const char* file_name, const char* entry, int argc, char** argv, std::string& error) {
  auto run = reinterpret_cast<RunDoor>(find_entry(file_name, entry, error));
  if (run == nullptr) return -1;
  const auto files = shell::page_files();
  return run(argc, argv, files.data(), files.size());
}

// The hidden door that reads one document for the parent program (poppler
// and libzip live in brevanto_reader.so). Never returns.
[[noreturn]] void read_document(int argc, char** argv) {
  std::string error;
  auto run = reinterpret_cast<void (*)(int, char**)>(
      find_entry("brevanto_reader.so", "brevanto_read_document", error));
  if (run != nullptr) run(argc, argv);
  std::cout << rag::encode_record(rag::RecordKind::failure,
                                  "the reader could not be loaded" + (error.empty() ? "" : ": " + error))
            << std::flush;
  std::_Exit(rag::kReaderExitDescribed);
}

int open_window(int argc, char** argv) {
  std::string error;
  const int rc = run_module_door("brevanto_window.so", "brevanto_run_window", argc, argv, error);
  if (rc >= 0) return rc;
  std::cerr << "The window could not be loaded" << (error.empty() ? "." : ": " + error) << "\n"
            << "Run `brevanto serve` to use Brevanto in a browser.\n";
  return 2;
}

int serve(int argc, char** argv) {
  std::string error;
  const int rc = run_module_door("brevanto_serve.so", "brevanto_run_serve", argc, argv, error);
  if (rc >= 0) return rc;
  std::cerr << "The browser door could not be loaded" << (error.empty() ? "." : ": " + error) << "\n";
  return 2;
}

// Where the local engine is, or would be, installed for this user; scripts
// ask here rather than repeat the layout. Creates nothing.
int print_engine_path() {
  auto data_dir = app::app_data_dir();
  if (!data_dir) {
    std::cerr << data_dir.error() << "\n";
    return 1;
  }
  std::cout << (*data_dir / engine::kEngineFolderName / engine::platform_files().installed_binary).string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL's clean-up at exit only frees memory the process is about to
  // drop, which costs a short start like `invoke` about half a millisecond.
  // Secrets are wiped by their owners when they close, not there.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Other processes of the user may not attach to this one or read its
  // memory (the database key, the documents' text).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const std::string_view door = argc > 1 ? argv[1] : "";
  // Hidden door: this program as the child that reads one document's text.
  if (door == rag::kReaderDoor) read_document(argc, argv);
  if (door == "--version") {
    std::cout << "brevanto " << base::program_version() << "\n";
    return 0;
  }
  if (door == "--engine-path") return print_engine_path();
  // Set once for the process: the core library, and with it this setting,
  // is shared with the door modules.
  rag::set_reader_program(base::running_executable());
  if (door.empty() || door.starts_with("--")) return open_window(argc, argv);
  if (door == "invoke") return shell::run_invoke(argc, argv);
  if (door == "serve") return serve(argc, argv);
  std::cerr << "usage: brevanto                      open the window\n"
               "       brevanto serve [--port N]     serve the page to a browser on 127.0.0.1\n"
               "       brevanto invoke COMMAND [JSON-ARGUMENTS | -]\n"
               "       brevanto --version\n";
  return 2;
}
