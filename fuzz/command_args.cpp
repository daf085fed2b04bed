// Argument decoding of every command. The first byte picks a command of the
// router's table, the rest is the JSON arguments (inputs that are not JSON
// are skipped); the command's reader runs as the router would run it, after
// the check that the arguments are an object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "app/command_args.hpp"
#include "app/router.hpp"
#include "base/json.hpp"
#include "check.hpp"

namespace {

namespace c = app::commands;

using Read = base::Status (*)(const app::Args&);

template <auto reader>
base::Status run(const app::Args& args) {
  auto decoded = reader(args);
  if (!decoded) return base::fail(std::move(decoded).error());
  return {};
}

struct Entry {
  std::string_view command;
  Read read;  // nullptr: the command takes no arguments
};

constexpr Entry kReaders[] = {
    {"list_matters", nullptr},
    {"create_matter", run<c::read_create_matter_args>},
    {"delete_matter", run<c::read_delete_matter_args>},
    {"list_documents", run<c::read_list_documents_args>},
    {"delete_document", run<c::read_delete_document_args>},
    {"list_messages", run<c::read_list_messages_args>},
    {"list_audit_log", run<c::read_list_audit_log_args>},
    {"get_settings", nullptr},
    {"save_settings", run<c::read_save_settings_args>},
    {"get_document_view", run<c::read_get_document_view_args>},
    {"import_documents", run<c::read_import_documents_args>},
    {"reindex_document", run<c::read_reindex_document_args>},
    {"ask", run<c::read_ask_args>},
    {"test_ollama", nullptr},
    {"test_cloud", run<c::read_test_cloud_args>},
    {"export_matter_pdf", run<c::read_export_matter_pdf_args>},
    {"set_logo", run<c::read_set_logo_args>},
    {"reset_logo", nullptr},
    {"get_engine_status", nullptr},
    {"run_engine_setup", nullptr},
    {"pull_required_models", nullptr},
};

const Entry* find_entry(std::string_view command) {
  for (const Entry& e : kReaders) {
    if (e.command == command) return &e;
  }
  return nullptr;
}

}  // namespace

// Every command of the router must be listed above, so that none escapes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const app::Command& command : app::command_table()) {
    if (find_entry(command.name) == nullptr) {
      std::fprintf(stderr, "command_args: no reader listed for command \"%.*s\"\n",
                   static_cast<int>(command.name.size()), command.name.data());
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto table = app::command_table();
  const app::Command& command = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const base::Json json = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;

  const app::Args args(json, command.name);
  // Every refusal names the command it refuses.
  const std::string names = "for command \"" + std::string(command.name) + "\"";
  if (auto checked = args.check_object(); !checked) {
    FUZZ_CHECK(checked.error().find(names) != std::string::npos);
    return 0;
  }
  const Entry* entry = find_entry(command.name);
  if (entry->read == nullptr) return 0;
  if (auto read = entry->read(args); !read) FUZZ_CHECK(read.error().find(names) != std::string::npos);
  return 0;
}
