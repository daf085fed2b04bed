#include "engine/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/posix.hpp"
#include "base/process.hpp"
#include "engine/platform.hpp"
#include "net/http.hpp"

namespace engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using net::is_success;
using posix::Fd;
using posix::os_error;
using posix::remove_quietly;
using posix::write_all;

namespace {

constexpr const char* kReleaseEndpoint = "https://github.com/ollama/ollama/releases/download";
constexpr std::size_t kDigestBlock = 65536;
constexpr std::size_t kMaxChecksumLine = 64 * 1024;
constexpr const char* kChecksumMismatch = "Downloaded file failed checksum verification \u2014 please retry.";

std::mutex release_base_mutex;
std::string release_base_override;  // guarded by release_base_mutex; empty: the real endpoint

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

// ---- checksum list ---------------------------------------------------------

// The first `max` runs of non-white-space (Unicode White_Space) in valid UTF-8.
std::vector<std::string_view> fields(std::string_view line, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size() && out.size() < max) {
    std::size_t len = 1;
    const auto c = base::decode_utf8(line, pos, len);
    const bool space = c && base::is_white_space(*c);
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len == 0 ? 1 : len;
  }
  if (start != std::string_view::npos && out.size() < max) out.push_back(line.substr(start));
  return out;
}

// Reads a SHA-256 list piece by piece, holding at most one line.
class ChecksumScanner {
 public:
  explicit ChecksumScanner(std::string_view file_name) : file_name_(file_name) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty() && !found_) {
      const std::size_t lf = bytes.find('\n');
      const std::string_view part = bytes.substr(0, lf);
      if (!overlong_) {
        if (pending_.size() + part.size() > kMaxChecksumLine) {
          overlong_ = true;
          std::string().swap(pending_);
        } else {
          pending_.append(part);
        }
      }
      if (lf == std::string_view::npos) return;
      if (!overlong_) consider(pending_);
      pending_.clear();
      overlong_ = false;
      bytes.remove_prefix(lf + 1);
    }
  }

  // The text after the last line feed is a line too.
  std::optional<std::string> finish() {
    if (!found_ && !overlong_ && !pending_.empty()) consider(pending_);
    pending_.clear();
    overlong_ = false;
    return found_;
  }

 private:
  void consider(std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = base::utf8_lossy(raw);
    const auto f = fields(line, 2);
    if (f.size() < 2) return;
    std::string_view name = f[1];
    while (name.starts_with('*')) name.remove_prefix(1);
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == file_name_) found_ = std::string(f[0]);
  }

  std::string file_name_;
  std::string pending_;   // the current line so far
  bool overlong_ = false;  // the current line passed kMaxChecksumLine: skipped
  std::optional<std::string> found_;
};

// ---- unpacking -------------------------------------------------------------

std::string outside_destination(std::string_view name) {
  return "Zip extraction failed: the entry \"" + base::utf8_lossy(name) +
         "\" would be written outside the destination folder";
}

// The entry's path components below the destination; nullopt for an absolute
// name or one that climbs with "..".
std::optional<std::vector<std::string>> entry_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(pos, slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = slash + 1;
  }
  return parts;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Opens (creating where missing) the folder made of parts[0..count) below
// `root`, never following a link: whatever a link points at is outside.
base::Result<Fd> open_folder_beneath(int root, const std::vector<std::string>& parts, std::size_t count,
                                     std::string_view entry_name) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return base::fail("Zip extraction failed: " + os_error(errno));
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current.get(), part, flags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) {
        return base::fail("Zip extraction failed: " + os_error(errno));
      }
      next = ::openat(current.get(), part, flags);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return base::fail(outside_destination(entry_name));
      }
      return base::fail("Zip extraction failed: " + os_error(err));
    }
    current = Fd(next);
  }
  return current;
}

struct ZipEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> parts;
  bool folder = false;
  mode_t permissions = 0644;
};

base::Status extract_zip(const fs::path& archive, const fs::path& destination) {
  Fd file = TRY(posix::open(archive.string(), O_RDONLY));
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> zip(zip_fdopen(file.get(), ZIP_RDONLY, &code));
  if (zip) file.release();  // the archive owns it now
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(text);
  }

  // Every name is checked before anything is written.
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    ZipEntry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(zip.get(), entry.index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return base::fail("Zip extraction failed: " + std::string(zip_strerror(zip.get())));
    entry.name = name;
    auto parts = entry_parts(entry.name);
    if (!parts) return base::fail(outside_destination(entry.name));
    entry.parts = std::move(*parts);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(zip.get(), entry.index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      mode = static_cast<mode_t>(attributes >> 16);
    }
    if (S_ISLNK(mode)) {
      return base::fail("Zip extraction failed: the entry \"" + base::utf8_lossy(entry.name) +
                        "\" is a symbolic link, which is not unpacked");
    }
    entry.folder = entry.name.ends_with('/') || S_ISDIR(mode);
    if ((mode & 0777) != 0) entry.permissions = mode & 0777;
    entries.push_back(std::move(entry));
  }

  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::fail("Zip extraction failed: " + os_error(errno));
  std::vector<char> block(kDigestBlock);
  for (const ZipEntry& entry : entries) {
    if (entry.parts.empty()) continue;
    const std::size_t folders = entry.folder ? entry.parts.size() : entry.parts.size() - 1;
    Fd folder = TRY(open_folder_beneath(root.get(), entry.parts, folders, entry.name));
    if (entry.folder) continue;

    // A file or link already in place is replaced, never written through.
    const char* leaf = entry.parts.back().c_str();
    if (::unlinkat(folder.get(), leaf, 0) != 0 && errno != ENOENT) {
      return base::fail("Zip extraction failed: " + os_error(errno));
    }
    Fd out(::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.permissions));
    if (!out) return base::fail("Zip extraction failed: " + os_error(errno));
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(zip.get(), entry.index, 0));
    if (!in) return base::fail("Zip extraction failed: " + std::string(zip_strerror(zip.get())));
    for (;;) {
      const zip_int64_t got = zip_fread(in.get(), block.data(), block.size());
      if (got < 0) return base::fail("Zip extraction failed: " + std::string(zip_file_strerror(in.get())));
      if (got == 0) break;
      if (auto written = write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(got)));
          !written) {
        return base::fail("Zip extraction failed: " + written.error().text);
      }
    }
    if (auto closed = out.close(); !closed) return base::fail("Zip extraction failed: " + closed.error().text);
  }
  return {};
}

base::Status extract_tar(const fs::path& archive, const fs::path& destination) {
  const std::string name = archive.filename().string();
  const bool zstd = name.ends_with(".tar.zst") || name.ends_with(".tzst");
  base::ChildSpec spec;
  spec.argv = {"tar"};
  spec.search_path = true;
  if (auto path = base::env_entry("PATH")) spec.env.push_back(std::move(*path));  // tar finds zstd there
  if (zstd) {
    spec.argv.insert(spec.argv.end(), {"--zstd", "-xf", archive.string(), "-C", destination.string()});
  } else {
    spec.argv.insert(spec.argv.end(), {"-xzf", archive.string(), "-C", destination.string()});
  }
  auto child = base::Child::start(spec);
  if (!child) return base::fail("Failed to run tar: " + child.error());
  auto status = child->wait();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return base::fail("tar extraction failed");
  return {};
}

// ---- download --------------------------------------------------------------

std::string release_url(std::string_view file) {
  return release_base() + "/" + kReleaseTag + "/" + std::string(file);
}

// Streams the archive into `archive`, reporting "downloading" as it goes.
base::Status download_archive(net::Client& client, const fs::path& archive, const ProgressEmit& emit) {
  Fd file;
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
      file_error = opened.error().text;
      return false;
    }
    file = std::move(*opened);
    last_report = Clock::now();
    return true;
  };
  request.on_body_piece = [&](std::string_view piece) {
    if (auto written = write_all(file.get(), piece, archive.string()); !written) {
      file_error = written.error().text;
      throw std::runtime_error(written.error().text);  // ends the transfer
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
  TRY_STATUS(file.close());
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
  std::lock_guard<std::mutex> lock(release_base_mutex);
  return release_base_override.empty() ? std::string(kReleaseEndpoint) : release_base_override;
}

void set_release_base_for_tests(std::string base) {
  std::lock_guard<std::mutex> lock(release_base_mutex);
  release_base_override = std::move(base);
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

std::optional<std::string> parse_checksum(std::string_view text, std::string_view file_name) {
  ChecksumScanner scanner(file_name);
  scanner.feed(text);
  return scanner.finish();
}

base::Result<std::string> sha256_of_file(const fs::path& path) {
  Fd fd = TRY(posix::open(path.string(), O_RDONLY));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail("SHA-256 is not available in this build of OpenSSL");
  }
  std::vector<char> block(kDigestBlock);
  for (;;) {
    const std::size_t got = TRY(posix::read(fd.get(), block.data(), block.size(), path.string()));
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return base::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

base::Status extract(const fs::path& archive, const fs::path& destination, std::string_view binary_in_archive) {
  if (archive.extension() == ".zip") {
    TRY_STATUS(extract_zip(archive, destination));
  } else {
    TRY_STATUS(extract_tar(archive, destination));
  }
  const fs::path from = destination / fs::path(binary_in_archive);
  const fs::path to = destination / fs::path(platform_files().installed_binary);
  if (from != to) {
    std::error_code ignored;  // a missing folder shows up as the rename's failure
    fs::create_directories(to.parent_path(), ignored);
    if (auto moved = posix::rename(from, to); !moved) {
      return base::fail("Could not place extracted binary: " + moved.error().text);
    }
  }
  return {};
}

base::Result<std::string> expected_checksum(net::Client& client) {
  const std::string_view archive_name = platform_files().archive_name;
  ChecksumScanner scanner(archive_name);
  net::Request request;
  request.url = release_url(kChecksumListName);
  request.redirects = net::Redirects::FollowHttps;
  // The status is not looked at: an error page is read like a list.
  request.on_body_piece = [&scanner](std::string_view piece) { scanner.feed(piece); };
  auto response = client.send(request);
  if (!response) return base::fail("Could not reach GitHub releases: " + response.error());
  if (!response->body) return base::fail(response->body.error());
  auto digest = scanner.finish();
  if (!digest) {
    return base::fail("No checksum found for " + std::string(archive_name) + " in release " + kReleaseTag);
  }
  return *digest;
}

base::Status download_and_install(const fs::path& data_dir, const ProgressEmit& emit) {
  const fs::path dir = TRY(engine_dir(data_dir));
  const PlatformFiles& files = platform_files();
  const fs::path archive = dir / fs::path(files.archive_name);
  auto client = TRY(net::Client::create(net::Limits{kDownloadLimit, std::chrono::milliseconds(0)}));

  TRY_STATUS(download_archive(client, archive, emit));
  report(emit, {"verifying", 0, 1});

  const std::string expected = TRY(expected_checksum(client));
  const std::string actual = TRY(sha256_of_file(archive));
  if (actual != expected) {
    remove_quietly(archive);
    return base::fail(kChecksumMismatch);
  }

  report(emit, {"extracting", 0, 1});
  TRY_STATUS(extract(archive, dir, files.binary_in_archive));
  remove_quietly(archive);

  const fs::path binary = TRY(binary_path(data_dir));
  // The page shows the system's text alone here: the binary's path is the user's data folder.
  if (auto changed = posix::chmod(binary, 0755); !changed) return base::fail(os_error(changed.error().code));
  return {};
}

}  // namespace engine
