// The matter PDF report and the firm logo it carries.
//
// The report is built and written without the Db lock; the lock is taken only
// to read the matter, its messages and the logo flag, and for the audit entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "base/ids.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "export/image.hpp"
#include "export/report.hpp"
#include "settings/settings.hpp"

namespace app {

// The stored logo: logo.bin in the application-data folder.
base::Result<std::filesystem::path> logo_path(const AppState& state) {
  if (state.data_dir().empty()) return base::fail("failed to resolve app data dir");
  return state.data_dir() / "logo.bin";
}

namespace commands {

using base::Json;
using base::Result;
using base::Status;

namespace {

constexpr const char* kNotAnImage =
    "That file doesn't look like a supported image (PNG or JPEG). Try a different file.";

// The logo and a file chosen as one: an image is never that large.
constexpr std::uint64_t kMaxImageFile = 64ull << 20;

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
    if (auto bytes = posix::read_file(path.string(), kMaxImageFile)) logo = std::move(*bytes);  // unreadable: no logo
  }

  const std::string pdf = TRY(exporting::build_matter_pdf(matter.name, messages, logo));
  // Written beside the destination and renamed over it: an export that fails
  // halfway leaves an earlier report of the same name whole. Reports are
  // privileged, so they are readable by the lawyer alone.
  if (auto written = posix::replace_file(dest_path, pdf, 0600); !written) {
    return base::fail("Could not write PDF: " + written.error().reason());
  }

  if (auto conn = lock_db(ctx)) {
    // An audit entry that cannot be written never fails its command.
    base::discard(db::add_audit(**conn, matter.id, "conversation_exported", "local", std::nullopt, matter.name));
  }
  return nullptr;
}

Result<Json> set_logo(Context& ctx, const Args& args) {
  const auto [path] = TRY(read_set_logo_args(args));

  auto bytes = posix::read_file(path, kMaxImageFile);
  if (!bytes) return base::fail("Could not read that file: " + bytes.error().reason());
  if (!exporting::decode_image(*bytes)) return base::fail(kNotAnImage);
  const std::filesystem::path stored = TRY(logo_path(ctx.state));
  if (auto written = posix::replace_file(stored, *bytes, 0600); !written) {
    return base::fail("Could not save the logo: " + written.error().reason());
  }
  const std::optional<std::string> name = posix::last_component(path);

  auto conn = TRY(lock_db(ctx));
  TRY(db::set_setting(*conn, "has_logo", "true"));
  if (name) {
    TRY(db::set_setting(*conn, "logo_filename", *name));
  } else {
    TRY(db::delete_setting(*conn, "logo_filename"));
  }
  TRY(db::delete_setting(*conn, "logo_reset_at"));
  return settings::to_json(settings::read_settings_for_page(*conn, ctx.state.keychain()));
}

Result<Json> reset_logo(Context& ctx, const Args&) {
  const std::filesystem::path stored = TRY(logo_path(ctx.state));
  posix::remove_quietly(stored);  // no file is no error; has_logo decides anyway

  auto conn = TRY(lock_db(ctx));
  TRY(db::delete_setting(*conn, "has_logo"));
  TRY(db::delete_setting(*conn, "logo_filename"));
  TRY(db::set_setting(*conn, "logo_reset_at", conn->now()));
  return settings::to_json(settings::read_settings_for_page(*conn, ctx.state.keychain()));
}

// Argument readers.

Result<ExportMatterPdfArgs> read_export_matter_pdf_args(const Args& args) {
  ExportMatterPdfArgs out;
  out.matter_id = TRY(args.text("matterId"));
  out.dest_path = TRY(args.path("destPath"));
  return out;
}

Result<SetLogoArgs> read_set_logo_args(const Args& args) {
  return SetLogoArgs{TRY(args.path("path"))};
}

}  // namespace commands
}  // namespace app
