#pragma once
// Fixtures for the engine tests: a stand-in engine "executable" (a shell
// script that records how it was started and then becomes the stand-in
// engine), release archives packed with the system's tar, a loopback release
// server, and checks that no child process is left behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/install.hpp"
#include "engine/platform.hpp"
#include "support/loopback_server.hpp"
#include "support/support.hpp"

namespace engine_testing {
namespace fs = std::filesystem;

// The release path every request of an install goes to.
inline std::string release_path(const std::string& file) {
  return std::string("/ollama/ollama/releases/download/") + engine::kReleaseTag + "/" + file;
}

inline std::string archive_name() { return std::string(engine::platform_files().archive_name); }

// The program of that name on PATH (the test's run_process takes a path).
inline std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = colon + 1;
  }
  throw std::runtime_error(name + " is not on PATH");
}

inline void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  fs::permissions(path, mode);
}

// The engine executable's stand-in: records its arguments, OLLAMA_HOST and
// process id in the folder above its own (the engine folder when installed
// as bin/ollama), then becomes the stand-in engine with the same process id.
inline std::string engine_script() {
  return "#!/bin/sh\n"
         "here=$(dirname \"$0\")\n"
         "printf '%s\\n' \"$*\" \"$OLLAMA_HOST\" > \"$here/../launch.txt\"\n"
         "echo $$ > \"$here/../engine.pid\"\n"
         "exec \"" STAND_IN_ENGINE_BINARY "\" \"$@\"\n";
}

// An executable that starts and ends at once, never answering.
inline std::string quitting_script() {
  return "#!/bin/sh\n"
         "echo $$ > \"$(dirname \"$0\")/../engine.pid\"\n"
         "exit 0\n";
}

struct PackedFile {
  std::string content;
  fs::perms mode = fs::perms(0644);
};

// Packs `tree` (relative path -> file) with the system's tar, compressed as
// the archive name's suffix says; returns the archive's bytes.
inline std::string pack(const fs::path& work, const std::string& name, const std::map<std::string, PackedFile>& tree) {
  const fs::path staging = work / ("staging-" + name);
  fs::remove_all(staging);
  for (const auto& [rel, file] : tree) write_text(staging / rel, file.content, file.mode);
  const fs::path archive = work / name;
  std::vector<std::string> argv = {tool("tar")};
  if (name.ends_with(".tar.zst")) {
    argv.insert(argv.end(), {"--zstd", "-cf"});
  } else {
    argv.push_back("-czf");
  }
  argv.insert(argv.end(), {archive.string(), "-C", staging.string()});
  for (const auto& [rel, file] : tree) argv.push_back(rel);
  auto r = testing_support::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("tar failed: " + r.err);
  return testing_support::read_file(archive);
}

// The release archive this platform downloads, with the recording engine. Its
// executable is packed without execute permission: the install must add it.
inline std::string engine_archive(const fs::path& work) {
  return pack(work, archive_name(),
              {{std::string(engine::platform_files().binary_in_archive), {engine_script(), fs::perms(0644)}},
               {"lib/ollama/runner.txt", {"the engine's runners live here\n"}}});
}

// The bytes' SHA-256 as the system's sha256sum prints it.
inline std::string sha256_hex(const fs::path& work, const std::string& bytes) {
  const fs::path file = work / "to-hash.bin";
  write_text(file, bytes);
  auto r = testing_support::run_process({tool("sha256sum"), file.string()});
  if (r.exit_code != 0) throw std::runtime_error("sha256sum failed: " + r.err);
  return r.out.substr(0, 64);
}

// How the release server answers for one file.
struct Served {
  int status = 200;
  std::string body{};
  bool chunked = false;   // no Content-Length
  bool cut_half = false;  // announce the whole length, send half, hang up
  bool stop_server = false;  // stop listening once this request is in
  std::string location{};    // sent as the Location header when set
  int piece_delay_ms = 0;    // chunked: pause between 4 KiB pieces
  bool stall_half_way = false;  // announce the whole length, send half, then nothing
};

// A loopback release-download endpoint; install it with use().
class ReleaseServer {
 public:
  ReleaseServer() {
    loopback_.server.Get(R"(/ollama/ollama/releases/download/([^/]+)/([^/]+))",
                         [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    loopback_.start();
  }
  ~ReleaseServer() { engine::set_release_for_tests("", ""); }

  void serve(const std::string& file, Served served) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[release_path(file)] = std::move(served);
  }
  // Points the install here, with `sha256` in place of the pinned digest.
  void use(const std::string& sha256) { engine::set_release_for_tests(base(), sha256); }
  std::string base() const { return loopback_.url() + "/ollama/ollama/releases/download"; }
  std::string url(const std::string& file) const { return loopback_.url() + release_path(file); }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Served served;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.path);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      served = it->second;
    }
    if (served.stop_server) loopback_.server.stop();
    res.status = served.status;
    if (!served.location.empty()) res.set_header("Location", served.location);
    auto body = std::make_shared<std::string>(std::move(served.body));
    if (served.chunked) {
      const int delay = served.piece_delay_ms;
      res.set_chunked_content_provider("application/octet-stream", [body, delay](std::size_t, httplib::DataSink& sink) {
        // Small pieces, so the body arrives in several reads.
        for (std::size_t at = 0; at < body->size(); at += 4096) {
          if (!sink.write(body->data() + at, std::min<std::size_t>(4096, body->size() - at))) return false;
          if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        sink.done();
        return true;
      });
    } else if (served.stall_half_way) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body->data(), body->size() / 2);
                                 // Silent until the client gives up (or ten seconds pass).
                                 for (int i = 0; i < 1000 && sink.is_writable(); ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 return false;
                               });
    } else if (served.cut_half) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               });
    } else {
      res.set_content(*body, "application/octet-stream");
    }
  }

  testing_support::LoopbackServer loopback_;
  std::mutex mutex_;
  std::map<std::string, Served> files_;  // guarded by mutex_
  std::vector<std::string> requests_;    // guarded by mutex_
};

// A self-signed certificate for 127.0.0.1 and its key, made with the
// system's openssl: {certificate, key}.
inline std::pair<fs::path, fs::path> loopback_certificate(const fs::path& dir) {
  const fs::path cert = dir / "loopback-cert.pem";
  const fs::path key = dir / "loopback-key.pem";
  auto r = testing_support::run_process({tool("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                         key.string(), "-out", cert.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  return {cert, key};
}

// A cpp-httplib TLS server on a free loopback port, on its own thread.
class TlsLoopbackServer : public testing_support::BasicLoopbackServer<httplib::SSLServer> {
 public:
  TlsLoopbackServer(const fs::path& cert, const fs::path& key) : BasicLoopbackServer(cert.c_str(), key.c_str()) {
    if (!server.is_valid()) throw std::runtime_error("cannot load the loopback certificate");
  }
};

// A loopback port with nothing listening (the port is released again).
inline int free_port() { return testing_support::DeadPort(/*listening=*/false).port(); }

inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The process id the engine script wrote, if it ran.
inline std::optional<pid_t> recorded_pid(const fs::path& engine_folder) {
  std::ifstream in(engine_folder / "engine.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace engine_testing
