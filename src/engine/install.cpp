#include "engine/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "engine/platform.hpp"
#include "net/http.hpp"

namespace engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using net::is_success;
using posix::os_error;
using posix::remove_quietly;

namespace {

constexpr const char* kReleaseEndpoint = "https://github.com/ollama/ollama/releases/download";
constexpr std::size_t kDigestBlock = 65536;
constexpr const char* kChecksumMismatch = "Downloaded file failed checksum verification \u2014 please retry.";

std::mutex release_mutex;
std::string release_base_override;    // guarded by release_mutex; empty: the real endpoint
std::string release_digest_override;  // guarded by release_mutex; empty: the pinned digest
std::chrono::milliseconds download_stall_override{0};  // guarded by release_mutex; 0: kDownloadStall

void report(const ProgressEmit& emit, const DownloadProgress& progress) {
  if (!emit) return;
  try {
    emit(progress);
  } catch (...) {
    // A page that cannot be told does not stop the setup.
  }
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error(ec.value());
  }
  return ec.message();
}

// ---- unpacking -------------------------------------------------------------

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// What libarchive refuses on its own while writing: a path that is absolute,
// one that climbs with "..", and one that would lead through a link on disk.
constexpr int kDiskFlags =
    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

std::string unpack_error(archive* a) {
  const char* text = archive_error_string(a);
  return std::string("Could not unpack the engine archive: ") + (text != nullptr ? text : "unknown error");
}

std::string outside(std::string_view name) {
  return "The engine archive holds an entry that reaches outside its folder: \"" + base::utf8_lossy(name) + "\".";
}

// A relative path whose every component stays where it is or goes down: not
// absolute, no "..". A link whose target is such a path, resolved from the
// link's own folder, can never lead above the folder the archive is unpacked
// into, however many such links are chained.
bool leads_down(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

// The reasons an entry is not unpacked at all, checked before libarchive sees
// it: names and link targets that lead outside, and anything but a file, a
// folder or a link (devices, pipes, sockets).
base::Status check_entry(archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string_view name = raw_name != nullptr ? raw_name : "";
  if (!leads_down(name)) return base::fail(outside(name));
  if (const char* target = archive_entry_hardlink(entry)) {
    if (!leads_down(target)) return base::fail(outside(name));
    return {};
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !leads_down(target)) return base::fail(outside(name));
      return {};
    }
    default:
      return base::fail("The engine archive holds \"" + base::utf8_lossy(name) +
                        "\", which is neither a file, a folder nor a link; it was not unpacked.");
  }
}

base::Status too_many_bytes(std::uint64_t budget) {
  return base::fail("The engine archive unpacks to more than " + std::to_string(budget) +
                    " bytes; it was not unpacked.");
}

// Unpacks every entry of `in` below the current folder of the calling thread.
base::Status unpack_entries(archive* in, const UnpackBudget& budget) {
  Writer disk(archive_write_disk_new());
  if (!disk || archive_write_disk_set_options(disk.get(), kDiskFlags) != ARCHIVE_OK) {
    return base::fail("Could not unpack the engine archive: out of memory");
  }
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(in, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return base::fail(unpack_error(in));
    if (++entries > budget.entries) {
      return base::fail("The engine archive holds more than " + std::to_string(budget.entries) +
                        " entries; it was not unpacked.");
    }
    TRY(check_entry(entry));
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
      const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (size > budget.bytes - bytes) return too_many_bytes(budget.bytes);
    }
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) return base::fail(unpack_error(disk.get()));
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(in, &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got < ARCHIVE_WARN) return base::fail(unpack_error(in));
      // The declared size may be absent or wrong: what is written counts.
      if (size > budget.bytes - bytes) return too_many_bytes(budget.bytes);
      bytes += size;
      if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
        return base::fail(unpack_error(disk.get()));
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) return base::fail(unpack_error(disk.get()));
  }
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) return base::fail(unpack_error(disk.get()));
  return {};
}

// Reads `archive` (a tar compressed with gzip or zstd, or a ZIP: told apart
// by their content) and unpacks it into the folder `into`, on a thread whose
// current folder is `into`, so that libarchive's checks hold every entry
// below it.
base::Status unpack(const fs::path& archive_path, const fs::path& into, const UnpackBudget& budget) {
  auto file = posix::open(archive_path.string(), O_RDONLY);
  if (!file) return base::fail(file.error().reason());
  auto folder = posix::open(into.string(), O_RDONLY | O_DIRECTORY);
  if (!folder) return base::fail(folder.error().reason());

  Reader in(archive_read_new());
  if (!in) return base::fail("Could not unpack the engine archive: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_zstd(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  if (archive_read_open_fd(in.get(), file->get(), 1 << 16) != ARCHIVE_OK) return base::fail(unpack_error(in.get()));

  base::Status result;
  std::thread worker([&] {
    try {
      result = enter_folder_for_this_thread(folder->get());
      if (result) result = unpack_entries(in.get(), budget);
    } catch (const std::exception& e) {
      result = base::fail(std::string("Could not unpack the engine archive: ") + e.what());
    }
  });
  worker.join();
  return result;
}

// A fresh, empty folder beside `destination` that nothing else uses.
base::Result<fs::path> make_staging(const fs::path& destination) {
  std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".unpacking-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(os_error(errno));
  return fs::path(pattern);
}

// Staging folders left beside `destination` by an unpacking that never ended
// (the program was killed): each holds a partly unpacked engine.
void remove_abandoned_staging(const fs::path& destination) {
  const std::string prefix = "." + destination.filename().string() + ".unpacking-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(destination.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) fs::remove_all(e.path(), ec);
  }
}

// Puts the unpacked folder where `destination` was; the earlier folder, if
// any, is removed afterwards.
base::Status put_in_place(const fs::path& staging, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    if (auto moved = posix::rename(staging, destination); !moved) {
      return base::fail("Could not put the unpacked engine in place: " + moved.error().reason());
    }
    return {};
  }
  if (auto swapped = swap_folders(staging, destination); !swapped) {
    return base::fail("Could not put the unpacked engine in place: " + swapped.error());
  }
  fs::remove_all(staging, ec);  // now the earlier folder
  return {};
}

// ---- download --------------------------------------------------------------

std::string release_url(std::string_view file) {
  return release_base() + "/" + kReleaseTag + "/" + std::string(file);
}

std::string release_digest() {
  std::lock_guard<std::mutex> lock(release_mutex);
  return release_digest_override.empty() ? std::string(platform_files().sha256) : release_digest_override;
}

std::chrono::milliseconds download_stall() {
  std::lock_guard<std::mutex> lock(release_mutex);
  return download_stall_override.count() != 0 ? download_stall_override : kDownloadStall;
}

// Streams the archive into `archive`, reporting "downloading" as it goes.
base::Status download_archive(net::Client& client, const fs::path& archive, const ProgressEmit& emit) {
  posix::Fd file;
  std::optional<std::string> file_error;  // the first failure to create or write the file
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  Clock::time_point last_report;

  net::Request request;
  request.url = release_url(platform_files().archive_name);
  request.redirects = net::Redirects::FollowHttps;
  request.on_head = [&](long, std::optional<std::uint64_t> length) { total = length.value_or(0); };
  request.wants_body = [&](long status) {
    if (!is_success(status)) return false;
    auto opened = posix::open(archive.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) {
      file_error = opened.error().reason();
      return false;
    }
    file = std::move(*opened);
    last_report = Clock::now();
    return true;
  };
  request.on_body_piece = [&](std::string_view piece) {
    if (auto written = posix::write_all(file.get(), piece); !written) {
      file_error = written.error().reason();
      throw std::runtime_error(*file_error);  // ends the transfer
    }
    downloaded += piece.size();
    const auto now = Clock::now();
    if (now - last_report > kProgressInterval) {
      report(emit, {"downloading", downloaded, total});
      last_report = now;
    }
  };

  auto response = client.send(request);
  if (!response) return base::fail("Download failed to start: " + response.error());
  if (!is_success(response->status)) return base::fail("Download failed: HTTP " + net::status_text(response->status));
  if (file_error) return base::fail(*file_error);
  if (!response->body) return base::fail("Download interrupted: " + response->body.error());
  if (auto closed = file.close(); !closed) return base::fail(closed.error().reason());
  report(emit, {"downloading", downloaded, total});
  return {};
}

}  // namespace

base::Json to_json(const DownloadProgress& p) {
  base::Json j = base::Json::object();
  j["stage"] = p.stage;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  return j;
}

std::string release_base() {
  std::lock_guard<std::mutex> lock(release_mutex);
  return release_base_override.empty() ? std::string(kReleaseEndpoint) : release_base_override;
}

void set_release_for_tests(std::string base, std::string sha256) {
  std::lock_guard<std::mutex> lock(release_mutex);
  release_base_override = std::move(base);
  release_digest_override = std::move(sha256);
}

void set_download_stall_for_tests(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(release_mutex);
  download_stall_override = limit;
}

base::Result<fs::path> engine_dir(const fs::path& data_dir) {
  if (data_dir.empty()) return base::fail("failed to resolve app data dir");
  fs::path dir = data_dir / kEngineFolderName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(error_text(ec));
  return dir;
}

base::Result<fs::path> binary_path(const fs::path& data_dir) {
  const fs::path dir = TRY(engine_dir(data_dir));
  return dir / fs::path(platform_files().installed_binary);
}

bool is_downloaded(const fs::path& data_dir) {
  auto binary = binary_path(data_dir);
  if (!binary) return false;
  std::error_code ec;
  return fs::is_regular_file(*binary, ec);
}

base::Result<std::string> sha256_of_file(const fs::path& path) {
  auto fd = posix::open(path.string(), O_RDONLY);
  if (!fd) return base::fail(fd.error().reason());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail("SHA-256 is not available in this build of OpenSSL");
  }
  std::vector<char> block(kDigestBlock);
  for (;;) {
    auto got = posix::read(fd->get(), block.data(), block.size());
    if (!got) return base::fail(got.error().reason());
    if (*got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return base::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

base::Status extract(const fs::path& archive, const fs::path& destination, std::string_view binary_in_archive,
                     const UnpackBudget& budget) {
  const fs::path target = fs::absolute(destination).lexically_normal();
  remove_abandoned_staging(target);
  const fs::path staging = TRY(make_staging(target));
  auto placed = [&]() -> base::Status {
    TRY(unpack(archive, staging, budget));
    const fs::path from = staging / fs::path(binary_in_archive);
    const fs::path to = staging / fs::path(platform_files().installed_binary);
    if (from != to) {
      std::error_code ignored;  // a missing folder shows up as the rename's failure
      fs::create_directories(to.parent_path(), ignored);
      if (auto moved = posix::rename(from, to); !moved) {
        return base::fail("Could not place extracted binary: " + moved.error().reason());
      }
    }
    // An archive without the executable never replaces an install.
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) return base::fail("Could not place extracted binary: " + os_error(errno));
    if (!S_ISREG(st.st_mode)) return base::fail("Could not place extracted binary: it is not a regular file");
    return put_in_place(staging, target);
  }();
  if (!placed) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  return placed;
}

base::Status download_and_install(const fs::path& data_dir, const ProgressEmit& emit) {
  const fs::path dir = TRY(engine_dir(data_dir));
  const PlatformFiles& files = platform_files();
  const fs::path archive = dir / fs::path(files.archive_name);
  auto client = TRY(net::Client::create(net::Limits{.stall = download_stall()}));

  TRY(download_archive(client, archive, emit));
  report(emit, {"verifying", 0, 1});
  const std::string actual = TRY(sha256_of_file(archive));
  if (actual != release_digest()) {
    remove_quietly(archive);
    return base::fail(kChecksumMismatch);
  }

  report(emit, {"extracting", 0, 1});
  TRY(extract(archive, dir, files.binary_in_archive));
  remove_quietly(archive);  // normally gone already, with the folder it was unpacked over

  const fs::path binary = TRY(binary_path(data_dir));
  if (auto made = posix::chmod(binary, 0755); !made) return base::fail(made.error().reason());
  return {};
}

}  // namespace engine
