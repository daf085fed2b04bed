// Secret Service keychain (GNOME Keyring, KeePassXC, ...) through libsecret,
// which is loaded on first use.
//
// Items carry exactly the attributes `service` and `account` and no schema
// name, the convention other keyring libraries share, so that
// `secret-tool lookup service Brevanto account <name>` finds them.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <mutex>

#include "base/shared_library.hpp"
#include "secrets/keychain.hpp"

namespace secrets {
namespace {

using base::bind_symbol;

constexpr const char* kLibraryName = "libsecret-1.so.0";

// The libsecret and GLib entry points this file uses, typed by their headers.
struct LibSecret {
  decltype(&secret_service_get_sync) service_get_sync;
  decltype(&secret_service_search_sync) service_search_sync;
  decltype(&secret_service_unlock_sync) service_unlock_sync;
  decltype(&secret_service_store_sync) service_store_sync;
  decltype(&secret_service_clear_sync) service_clear_sync;
  decltype(&secret_item_get_locked) item_get_locked;
  decltype(&secret_item_load_secret_sync) item_load_secret_sync;
  decltype(&secret_item_get_secret) item_get_secret;
  decltype(&secret_value_new) value_new;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_unref) value_unref;
  decltype(&g_hash_table_new_full) hash_table_new_full;
  decltype(&g_hash_table_insert) hash_table_insert;
  decltype(&g_hash_table_unref) hash_table_unref;
  decltype(&g_str_hash) str_hash;
  decltype(&g_str_equal) str_equal;
  decltype(&g_strdup) strdup;
  decltype(&g_free) free;
  decltype(&g_error_free) error_free;
  decltype(&g_object_unref) object_unref;
  decltype(&g_list_free_full) list_free_full;
};

const LibSecret* load_libsecret() {
  // GLib keeps threads and type registrations that cannot be undone: the
  // library stays loaded for the life of the process.
  void* h = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  static LibSecret lib{};
  const bool all = bind_symbol(h, "secret_service_get_sync", lib.service_get_sync) &&
                   bind_symbol(h, "secret_service_search_sync", lib.service_search_sync) &&
                   bind_symbol(h, "secret_service_unlock_sync", lib.service_unlock_sync) &&
                   bind_symbol(h, "secret_service_store_sync", lib.service_store_sync) &&
                   bind_symbol(h, "secret_service_clear_sync", lib.service_clear_sync) &&
                   bind_symbol(h, "secret_item_get_locked", lib.item_get_locked) &&
                   bind_symbol(h, "secret_item_load_secret_sync", lib.item_load_secret_sync) &&
                   bind_symbol(h, "secret_item_get_secret", lib.item_get_secret) &&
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
                   bind_symbol(h, "g_object_unref", lib.object_unref) &&
                   bind_symbol(h, "g_list_free_full", lib.list_free_full);
  return all ? &lib : nullptr;
}

const LibSecret* libsecret() {
  static const LibSecret* const lib = load_libsecret();  // loaded once, thread-safe
  return lib;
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
  GList* items = nullptr;     // of SecretItem
  GList* unlocked = nullptr;  // of SecretItem

  ~Owned() {
    if (error != nullptr) lib.error_free(error);
    if (attributes != nullptr) lib.hash_table_unref(attributes);
    if (value != nullptr) lib.value_unref(value);
    if (items != nullptr) lib.list_free_full(items, lib.object_unref);
    if (unlocked != nullptr) lib.list_free_full(unlocked, lib.object_unref);
    if (service != nullptr) lib.object_unref(service);
  }
};

void set_attributes(Owned& o, const std::string& account) {
  const LibSecret& lib = o.lib;
  o.attributes = lib.hash_table_new_full(lib.str_hash, lib.str_equal, lib.free, lib.free);
  lib.hash_table_insert(o.attributes, lib.strdup("service"), lib.strdup(kService));
  lib.hash_table_insert(o.attributes, lib.strdup("account"), lib.strdup(account.c_str()));
}

KeychainError unavailable(std::string message) { return {KeychainError::Kind::Unavailable, std::move(message)}; }

// The item the way libsecret's own lookup picks it: the first unlocked one,
// else the first locked one, which is then unlocked (the service may prompt
// the user). Unlike that lookup, an unlock that is dismissed or refused is an
// error here, never "no item": a caller that took it for one would make a new
// database key over the real one.
KeychainResult<std::optional<std::string>> read_item(const LibSecret& lib, Owned& o) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  o.items = lib.service_search_sync(o.service, nullptr, o.attributes, flags, nullptr, &o.error);
  if (o.error != nullptr) return std::unexpected(unavailable(message_of(o.error, "the search failed")));
  if (o.items == nullptr) return std::optional<std::string>();

  auto* item = static_cast<SecretItem*>(o.items->data);
  for (GList* l = o.items; l != nullptr; l = l->next) {
    if (!lib.item_get_locked(static_cast<SecretItem*>(l->data))) {
      item = static_cast<SecretItem*>(l->data);
      break;
    }
  }
  if (lib.item_get_locked(item)) {
    GList one{item, nullptr, nullptr};
    lib.service_unlock_sync(o.service, &one, nullptr, &o.unlocked, &o.error);
    if (o.error != nullptr) {
      return std::unexpected(unavailable("the keychain holding this item is locked and could not be unlocked: " +
                                         message_of(o.error, "no reason given")));
    }
    if (o.unlocked == nullptr) {
      return std::unexpected(
          unavailable("the keychain holding this item is locked, and the request to unlock it was dismissed or refused"));
    }
    if (!lib.item_load_secret_sync(item, nullptr, &o.error)) {
      return std::unexpected(unavailable("the item could not be read: " + message_of(o.error, "no reason given")));
    }
  }
  o.value = lib.item_get_secret(item);
  // An item that was locked or removed again since the search has no value.
  if (o.value == nullptr) return std::unexpected(unavailable("the item could not be read: it gave no value"));
  gsize length = 0;
  const gchar* bytes = lib.value_get(o.value, &length);
  return std::optional<std::string>(std::string(bytes, length));
}

class SecretServiceKeychain final : public Keychain {
 public:
  base::Result<std::optional<std::string>> find(const std::string& account) override {
    auto found = with_libsecret<std::optional<std::string>>(account, read_item);
    if (!found) return base::fail(std::move(found.error().message));
    return *found;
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
    if (lib == nullptr) {
      return std::unexpected(
          unavailable(std::string("the Secret Service library (") + kLibraryName + ") could not be loaded"));
    }
    std::lock_guard<std::mutex> l(mutex_);
    Owned o{*lib};
    o.service = lib->service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &o.error);
    if (o.service == nullptr || o.error != nullptr) {
      return std::unexpected(unavailable("no Secret Service answered on the session bus (" +
                                         message_of(o.error, "no reason given") + ")"));
    }
    set_attributes(o, account);
    return call(*lib, o);
  }

  // libsecret's synchronous calls share one cached D-Bus proxy; this keeps
  // the worker threads from driving it at the same time. Held for the local
  // D-Bus round trips and, when an item is locked, for the service's unlock
  // prompt; never across network or engine waits.
  std::mutex mutex_;
};

}  // namespace

Keychain& system_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace secrets
