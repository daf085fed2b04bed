// Secret Service keychain (GNOME Keyring, KeePassXC, ...).
//
// Items carry exactly the attributes `service` and `account` and no schema
// name, the convention other keyring libraries share, so that
// `secret-tool lookup service Brevanto account <name>` finds them.
//
// Reads go straight over the session bus (secret_service_bus.cpp); writes,
// removals and the reads that path leaves unanswered go through libsecret,
// loaded on first use so that a start which only reads never loads it.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "base/shared_library.hpp"
#include "secrets/keychain.hpp"
#include "secrets/secret_service_bus.hpp"

namespace secrets {
namespace {

using base::bind_symbol;

constexpr const char* kLibraryName = "libsecret-1.so.0";

// The libsecret and GLib entry points this file uses.
struct LibSecret {
  SecretService* (*service_get_sync)(SecretServiceFlags, GCancellable*, GError**);
  SecretValue* (*service_lookup_sync)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**);
  gboolean (*service_store_sync)(SecretService*, const SecretSchema*, GHashTable*, const gchar*, const gchar*,
                                 SecretValue*, GCancellable*, GError**);
  gboolean (*service_clear_sync)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**);
  SecretValue* (*value_new)(const gchar*, gssize, const gchar*);
  const gchar* (*value_get)(SecretValue*, gsize*);
  void (*value_unref)(gpointer);
  GHashTable* (*hash_table_new_full)(GHashFunc, GEqualFunc, GDestroyNotify, GDestroyNotify);
  gboolean (*hash_table_insert)(GHashTable*, gpointer, gpointer);
  void (*hash_table_unref)(GHashTable*);
  guint (*str_hash)(gconstpointer);
  gboolean (*str_equal)(gconstpointer, gconstpointer);
  gchar* (*strdup)(const gchar*);
  void (*free)(gpointer);
  void (*error_free)(GError*);
  void (*object_unref)(gpointer);
};

const LibSecret* load_libsecret() {
  // GLib keeps threads and type registrations that cannot be undone: the
  // library stays loaded for the life of the process.
  void* h = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  static LibSecret lib{};
  const bool all = bind_symbol(h, "secret_service_get_sync", lib.service_get_sync) &&
                   bind_symbol(h, "secret_service_lookup_sync", lib.service_lookup_sync) &&
                   bind_symbol(h, "secret_service_store_sync", lib.service_store_sync) &&
                   bind_symbol(h, "secret_service_clear_sync", lib.service_clear_sync) &&
                   bind_symbol(h, "secret_value_new", lib.value_new) &&
                   bind_symbol(h, "secret_value_get", lib.value_get) &&
                   bind_symbol(h, "secret_value_unref", lib.value_unref) &&
                   bind_symbol(h, "g_hash_table_new_full", lib.hash_table_new_full) &&
                   bind_symbol(h, "g_hash_table_insert", lib.hash_table_insert) &&
                   bind_symbol(h, "g_hash_table_unref", lib.hash_table_unref) &&
                   bind_symbol(h, "g_str_hash", lib.str_hash) &&
                   bind_symbol(h, "g_str_equal", lib.str_equal) &&
                   bind_symbol(h, "g_strdup", lib.strdup) &&
                   bind_symbol(h, "g_free", lib.free) &&
                   bind_symbol(h, "g_error_free", lib.error_free) &&
                   bind_symbol(h, "g_object_unref", lib.object_unref);
  return all ? &lib : nullptr;
}

const LibSecret* libsecret() {
  static const LibSecret* const lib = load_libsecret();  // loaded once, thread-safe
  return lib;
}

KeychainError library_missing() {
  return {KeychainError::Kind::Unavailable,
          std::string("the Secret Service library (") + kLibraryName + ") could not be loaded"};
}

std::string message_of(GError* e, const char* fallback) {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback);
}

// Owners of the GLib objects handed out by the library.
struct Owned {
  const LibSecret& lib;
  GError* error = nullptr;
  GHashTable* attributes = nullptr;
  SecretValue* value = nullptr;
  SecretService* service = nullptr;

  ~Owned() {
    if (error != nullptr) lib.error_free(error);
    if (attributes != nullptr) lib.hash_table_unref(attributes);
    if (value != nullptr) lib.value_unref(value);
    if (service != nullptr) lib.object_unref(service);
  }
};

void set_attributes(Owned& o, const std::string& account) {
  const LibSecret& lib = o.lib;
  o.attributes = lib.hash_table_new_full(lib.str_hash, lib.str_equal, lib.free, lib.free);
  lib.hash_table_insert(o.attributes, lib.strdup("service"), lib.strdup(kService));
  lib.hash_table_insert(o.attributes, lib.strdup("account"), lib.strdup(account.c_str()));
}

// Connects o.service; false with o.error set (or not) when no service answers.
bool connect(Owned& o) {
  o.service = o.lib.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &o.error);
  return o.service != nullptr && o.error == nullptr;
}

KeychainError unavailable(const Owned& o, const char* fallback) {
  return {KeychainError::Kind::Unavailable, message_of(o.error, fallback)};
}

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainResult<std::optional<std::string>> find(const std::string& account) override {
    const bus::Lookup read = bus::lookup({{"service", kService}, {"account", account}});
    switch (read.outcome) {
      case bus::Lookup::Outcome::Found: return std::optional<std::string>(read.value);
      case bus::Lookup::Outcome::Missing: return std::optional<std::string>();
      case bus::Lookup::Outcome::Failed:
        return std::unexpected(KeychainError{KeychainError::Kind::Unavailable, read.reason});
      case bus::Lookup::Outcome::Unanswered: break;
    }
    return with_libsecret<std::optional<std::string>>(
        account, [](const LibSecret& lib, Owned& o) -> KeychainResult<std::optional<std::string>> {
          o.value = lib.service_lookup_sync(o.service, nullptr, o.attributes, nullptr, &o.error);
          if (o.error != nullptr) return std::unexpected(unavailable(o, "lookup failed"));
          if (o.value == nullptr) return std::optional<std::string>();
          gsize length = 0;
          const gchar* bytes = lib.value_get(o.value, &length);
          return std::optional<std::string>(std::string(bytes, length));
        });
  }

  KeychainResult<void> store(const std::string& account, const std::string& value) override {
    return with_libsecret<void>(account, [&](const LibSecret& lib, Owned& o) -> KeychainResult<void> {
      o.value = lib.value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
      const std::string label = std::string(kService) + " " + account;
      const gboolean ok = lib.service_store_sync(o.service, nullptr, o.attributes, SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), o.value, nullptr, &o.error);
      if (!ok || o.error != nullptr) {
        return std::unexpected(KeychainError{KeychainError::Kind::Failed, message_of(o.error, "store failed")});
      }
      return {};
    });
  }

  KeychainResult<void> remove(const std::string& account) override {
    return with_libsecret<void>(account, [](const LibSecret& lib, Owned& o) -> KeychainResult<void> {
      // FALSE without an error means there was nothing to remove.
      lib.service_clear_sync(o.service, nullptr, o.attributes, nullptr, &o.error);
      if (o.error != nullptr) {
        return std::unexpected(KeychainError{KeychainError::Kind::Failed, message_of(o.error, "removal failed")});
      }
      return {};
    });
  }

 private:
  // Runs `call` under the lock with the service connected and the account's
  // attributes set, loading libsecret on the first call.
  template <class T, class Call>
  KeychainResult<T> with_libsecret(const std::string& account, Call call) {
    const LibSecret* lib = libsecret();
    if (lib == nullptr) return std::unexpected(library_missing());
    std::lock_guard<std::mutex> l(mutex_);
    Owned o{*lib};
    if (!connect(o)) return std::unexpected(unavailable(o, "no Secret Service is running"));
    set_attributes(o, account);
    return call(*lib, o);
  }

  // libsecret's synchronous calls share one cached D-Bus proxy; this keeps
  // the worker threads from driving it at the same time. Held only for the
  // local D-Bus round trip, never across network or engine waits. Reads
  // over the bus path need no lock: each opens its own connection.
  std::mutex mutex_;
};

}  // namespace

Keychain& system_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace secrets
