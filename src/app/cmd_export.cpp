// The matter PDF report and the firm logo it carries.
//
// The report is built and written without the Db lock; the lock is taken only
// to read the matter, its messages and the logo flag, and for the audit entry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_dirs.hpp"
#include "app/commands.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "export/image.hpp"
#include "export/report.hpp"
#include "settings/settings.hpp"

namespace app {

// The stored logo: logo.bin in the application-data folder.
base::Result<std::filesystem::path> logo_path(const AppState& state) {
  if (!state.data_dir().empty()) return state.data_dir() / "logo.bin";
  return TRY(app_data_dir()) / "logo.bin";
}

namespace commands {

using base::Json;
using base::Result;
using base::Status;

namespace {

constexpr const char* kNotAnImage =
    "That file doesn't look like a supported image (PNG or JPEG). Try a different file.";

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The whole file, or the system's error text.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(os_error(err));
    }
    if (got == 0) break;
    data.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

// Creates the file or replaces its contents; the error is the system's text.
Status write_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(os_error(err));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return base::fail(os_error(errno));  // delayed write errors show here
  return {};
}

// The last component of the path as text (invalid UTF-8 replaced); none when
// the path ends in ".." or has no component.
std::optional<std::string> file_name(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return base::utf8_lossy(last);
}

}  // namespace

Result<Json> export_matter_pdf(Context& ctx, const Args& args) {
  const auto [matter_id, dest_path] = TRY(read_export_matter_pdf_args(args));

  db::Matter matter;
  std::vector<db::Message> messages;
  bool logo_wanted = false;
  {
    auto conn = TRY(lock_db(ctx));
    auto found = TRY(db::get_matter(*conn, matter_id));
    if (!found) return base::fail("That matter no longer exists.");
    matter = std::move(*found);
    messages = TRY(db::list_messages(*conn, matter_id));
    logo_wanted = db::get_setting(*conn, "has_logo") == "true";
  }

  std::optional<std::string> logo;
  if (logo_wanted) {
    const std::filesystem::path path = TRY(logo_path(ctx.state));
    if (auto bytes = read_file(path.string())) logo = std::move(*bytes);  // unreadable: no logo
  }

  const std::string pdf = TRY(exporting::build_matter_pdf(matter.name, messages, logo));
  if (auto written = write_file(dest_path, pdf); !written) {
    return base::fail("Could not write PDF: " + written.error());
  }

  if (auto conn = lock_db(ctx)) {
    (void)db::add_audit(**conn, matter.id, "conversation_exported", "local", std::nullopt, matter.name);
  }
  return nullptr;
}

Result<Json> set_logo(Context& ctx, const Args& args) {
  const auto [path] = TRY(read_set_logo_args(args));

  auto bytes = read_file(path);
  if (!bytes) return base::fail("Could not read that file: " + bytes.error());
  if (!exporting::decode_image(*bytes)) return base::fail(kNotAnImage);
  const std::filesystem::path stored = TRY(logo_path(ctx.state));
  if (auto written = write_file(stored.string(), *bytes); !written) {
    return base::fail("Could not save the logo: " + written.error());
  }
  const std::optional<std::string> name = file_name(path);

  auto conn = TRY(lock_db(ctx));
  TRY_STATUS(db::set_setting(*conn, "has_logo", "true"));
  if (name) {
    TRY_STATUS(db::set_setting(*conn, "logo_filename", *name));
  } else {
    TRY_STATUS(db::delete_setting(*conn, "logo_filename"));
  }
  TRY_STATUS(db::delete_setting(*conn, "logo_reset_at"));
  return settings::to_json(settings::read_settings_for_page(*conn));
}

Result<Json> reset_logo(Context& ctx, const Args&) {
  const std::filesystem::path stored = TRY(logo_path(ctx.state));
  (void)::unlink(stored.c_str());  // no file is no error; has_logo decides anyway

  auto conn = TRY(lock_db(ctx));
  TRY_STATUS(db::delete_setting(*conn, "has_logo"));
  TRY_STATUS(db::delete_setting(*conn, "logo_filename"));
  TRY_STATUS(db::set_setting(*conn, "logo_reset_at", base::now_rfc3339()));
  return settings::to_json(settings::read_settings_for_page(*conn));
}

// Argument readers.

Result<ExportMatterPdfArgs> read_export_matter_pdf_args(const Args& args) {
  ExportMatterPdfArgs out;
  out.matter_id = TRY(args.text("matterId"));
  out.dest_path = TRY(args.text("destPath"));
  return out;
}

Result<SetLogoArgs> read_set_logo_args(const Args& args) {
  return SetLogoArgs{TRY(args.text("path"))};
}

}  // namespace commands
}  // namespace app
