// Secret Service keychain (GNOME Keyring, KeePassXC, ...) through libsecret.
//
// Items carry exactly the attributes `service` and `account` and no schema
// name, the convention other keyring libraries share, so that
// `secret-tool lookup service Brevanto account <name>` finds them.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "secrets/keychain.hpp"

namespace secrets {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string message_of(GError* e, const char* fallback) {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback);
}

std::unique_ptr<GHashTable, HashUnref> attributes_for(const std::string& account) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(kService));
  g_hash_table_insert(t, g_strdup("account"), g_strdup(account.c_str()));
  return std::unique_ptr<GHashTable, HashUnref>(t);
}

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainResult<std::optional<std::string>> find(const std::string& account) override {
    std::lock_guard<std::mutex> l(mutex_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    auto attrs = attributes_for(account);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_lookup_sync(service->get(), nullptr, attrs.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) {
      return std::unexpected(KeychainError{KeychainError::Kind::Unavailable, message_of(error.get(), "lookup failed")});
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  KeychainResult<void> store(const std::string& account, const std::string& value) override {
    std::lock_guard<std::mutex> l(mutex_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    auto attrs = attributes_for(account);
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    std::string label = std::string(kService) + " " + account;
    gboolean ok = secret_service_store_sync(service->get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok || error) {
      return std::unexpected(KeychainError{KeychainError::Kind::Failed, message_of(error.get(), "store failed")});
    }
    return {};
  }

  KeychainResult<void> remove(const std::string& account) override {
    std::lock_guard<std::mutex> l(mutex_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    auto attrs = attributes_for(account);
    // FALSE without an error means there was nothing to remove.
    secret_service_clear_sync(service->get(), nullptr, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
      return std::unexpected(KeychainError{KeychainError::Kind::Failed, message_of(error.get(), "removal failed")});
    }
    return {};
  }

 private:
  using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

  KeychainResult<ServicePtr> connect() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (service == nullptr || error) {
      if (service != nullptr) g_object_unref(service);
      return std::unexpected(
          KeychainError{KeychainError::Kind::Unavailable, message_of(error.get(), "no Secret Service is running")});
    }
    return ServicePtr(service);
  }

  // libsecret's synchronous calls share one cached D-Bus proxy; this keeps
  // the worker threads from driving it at the same time. Held only for the
  // local D-Bus round trip, never across network or engine waits.
  std::mutex mutex_;
};

}  // namespace

Keychain& system_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace secrets
