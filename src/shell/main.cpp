#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include <cstdlib>

#include "base/process.hpp"
#include "rag/reader.hpp"
#include "shell/assets.hpp"
#include "shell/invoke_door.hpp"

namespace {

using RunDoor = int (*)(int, char**, const shell::EmbeddedFile*, std::size_t);

// Runs a door that lives in a module of its own, so that the other doors
// start without loading its libraries (GTK and WebKit for the window, the
// HTTP server for the browser door). Modules sit beside the program once
// installed, in the build folder during development.
void* find_entry(const char* file_name, const char* build_path, const char* entry, std::string& error) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const std::filesystem::path& candidate :
       {ec ? std::filesystem::path() : self.parent_path() / file_name, std::filesystem::path(build_path)}) {
    if (candidate.empty() || !std::filesystem::exists(candidate, ec)) continue;
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      error = dlerror();
      continue;
    }
    if (void* found = dlsym(module, entry)) return found;
    error = dlerror();
  }
  return nullptr;
}

int run_module_door(const char* file_name, const char* build_path, const char* entry, int argc, char** argv,
                    std::string& error) {
  auto run = reinterpret_cast<RunDoor>(find_entry(file_name, build_path, entry, error));
  if (run == nullptr) return -1;
  const auto files = shell::page_files();
  return run(argc, argv, files.data(), files.size());
}

// The hidden door that reads one document for the parent program (poppler
// and libzip live in brevanto_reader.so). Never returns.
[[noreturn]] void read_document(int argc, char** argv) {
  std::string error;
  auto run = reinterpret_cast<void (*)(int, char**)>(
      find_entry("brevanto_reader.so", BREVANTO_READER_MODULE, "brevanto_read_document", error));
  if (run != nullptr) run(argc, argv);
  std::cout << rag::encode_record(rag::RecordKind::failure,
                                  "the reader could not be loaded" + (error.empty() ? "" : ": " + error))
            << std::flush;
  std::_Exit(rag::kReaderExitDescribed);
}

int open_window(int argc, char** argv) {
  std::string error;
  const int rc = run_module_door("brevanto_window.so", BREVANTO_WINDOW_MODULE, "brevanto_run_window", argc, argv, error);
  if (rc >= 0) return rc;
  std::cerr << "The window could not be loaded" << (error.empty() ? "." : ": " + error) << "\n"
            << "Run `brevanto serve` to use Brevanto in a browser.\n";
  return 2;
}

int serve(int argc, char** argv) {
  std::string error;
  const int rc = run_module_door("brevanto_serve.so", BREVANTO_SERVE_MODULE, "brevanto_run_serve", argc, argv, error);
  if (rc >= 0) return rc;
  std::cerr << "The browser door could not be loaded" << (error.empty() ? "." : ": " + error) << "\n";
  return 2;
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
  rag::set_reader_program(base::running_executable());
  if (door.empty() || door.starts_with("--")) return open_window(argc, argv);
  if (door == "invoke") return shell::run_invoke(argc, argv);
  if (door == "serve") return serve(argc, argv);
  std::cerr << "usage: brevanto                      open the window\n"
               "       brevanto serve [--port N]     serve the page to a browser on 127.0.0.1\n"
               "       brevanto invoke COMMAND [JSON-ARGUMENTS]\n";
  return 2;
}
