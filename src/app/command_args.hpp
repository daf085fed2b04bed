#pragma once
// The decoded arguments of every command that takes any: one plain struct and
// one reader per command. A reader only checks keys and JSON types; what the
// values mean is the command's business. Each handler calls its reader first,
// so a bad argument fails the call before any work, with the sentence of
// app::Args naming the argument and the command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "base/result.hpp"
#include "settings/settings.hpp"

namespace app::commands {

struct CreateMatterArgs {
  std::string name;
};
base::Result<CreateMatterArgs> read_create_matter_args(const Args& args);

struct DeleteMatterArgs {
  std::string matter_id;
};
base::Result<DeleteMatterArgs> read_delete_matter_args(const Args& args);

struct ListDocumentsArgs {
  std::string matter_id;
};
base::Result<ListDocumentsArgs> read_list_documents_args(const Args& args);

struct ListMessagesArgs {
  std::string matter_id;
};
base::Result<ListMessagesArgs> read_list_messages_args(const Args& args);

struct ListAuditLogArgs {
  std::optional<std::int64_t> limit;  // as given; the command clamps it
};
base::Result<ListAuditLogArgs> read_list_audit_log_args(const Args& args);

struct SaveSettingsArgs {
  settings::SaveSettingsInput input;
};
base::Result<SaveSettingsArgs> read_save_settings_args(const Args& args);

struct ImportDocumentsArgs {
  std::string matter_id;
  std::vector<std::string> paths;
};
base::Result<ImportDocumentsArgs> read_import_documents_args(const Args& args);

struct CancelImportArgs {
  std::string document_id;
};
base::Result<CancelImportArgs> read_cancel_import_args(const Args& args);

struct ReindexDocumentArgs {
  std::string document_id;
};
base::Result<ReindexDocumentArgs> read_reindex_document_args(const Args& args);

struct GetDocumentViewArgs {
  std::string document_id;
  std::optional<std::string> snippet;
  std::optional<std::int64_t> ordinal;  // the cited chunk, highlighted whole in the text
};
base::Result<GetDocumentViewArgs> read_get_document_view_args(const Args& args);

struct GetDocumentPageArgs {
  std::string document_id;
  std::int64_t page = 0;                // from 1
  double scale = 0;                     // 1 is 72 pixels per inch
  std::optional<std::int64_t> ordinal;  // the cited chunk, highlighted on the page
  std::optional<std::string> snippet;   // the citation's snippet, to tell that chunk is still the one cited
};
base::Result<GetDocumentPageArgs> read_get_document_page_args(const Args& args);

struct DeleteDocumentArgs {
  std::string document_id;
};
base::Result<DeleteDocumentArgs> read_delete_document_args(const Args& args);

struct AskArgs {
  std::string matter_id;
  std::string question;
  bool use_cloud = false;
};
base::Result<AskArgs> read_ask_args(const Args& args);

struct TestCloudArgs {
  std::string provider;
  std::optional<std::string> api_key;
};
base::Result<TestCloudArgs> read_test_cloud_args(const Args& args);

struct ExportMatterPdfArgs {
  std::string matter_id;
  std::string dest_path;
};
base::Result<ExportMatterPdfArgs> read_export_matter_pdf_args(const Args& args);

struct SetLogoArgs {
  std::string path;
};
base::Result<SetLogoArgs> read_set_logo_args(const Args& args);

struct ExportBackupArgs {
  std::string dest_path;
  std::string passphrase;
};
base::Result<ExportBackupArgs> read_export_backup_args(const Args& args);

struct RestoreBackupArgs {
  std::string path;
  std::string passphrase;
};
base::Result<RestoreBackupArgs> read_restore_backup_args(const Args& args);

}  // namespace app::commands
