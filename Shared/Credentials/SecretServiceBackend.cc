#include "Shared/Credentials/SecretServiceBackend.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "Shared/Base/Error.h"

namespace varnel {
namespace {

// A session bus only where the environment names one: GLib would otherwise
// try to autolaunch a bus, which can block or spawn processes.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && address[0] != '\0';
}

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The calls below run asynchronously on a main context of their own, which
// this thread iterates until each reply arrives. A timer on that context
// cancels whatever is outstanding once the time is up, so a hung or prompting
// service delays the caller by at most the timeout.
class BoundedCalls {
 public:
  explicit BoundedCalls(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer_, &BoundedCalls::cancelNow, cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }

  ~BoundedCalls() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_cancellable_cancel(cancellable_);
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The callback and its data for one call; wait() gives the call's result.
  static void done(GObject*, GAsyncResult* result, gpointer data) {
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
  }
  void wait(GAsyncResult*& result) {
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
  }

 private:
  static gboolean cancelNow(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
};

// Failures that mean there is no Secret Service to talk to (no bus, nobody
// owning the name, no answer in time) as opposed to one that refused.
bool serviceUnreachable(const GError* error) {
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    bool busLevel =
        name != nullptr && std::string_view(name).starts_with("org.freedesktop.DBus.Error.");
    g_free(name);
    return busLevel;
  }
  return error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
}

GHashTable* attributeTable(const LegacyKeychainStore::Attributes& query) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [key, value] : query) {
    g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
  }
  return table;
}

// The service, or nothing when it cannot be reached.
SecretService* openService(BoundedCalls& calls, ErrorPtr& failure) {
  GAsyncResult* result = nullptr;
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, calls.cancellable(),
                      &BoundedCalls::done, &result);
  calls.wait(result);
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  g_object_unref(result);
  failure.reset(error);
  return service;
}

[[noreturn]] void refused(const char* what) { throw PosixError(EACCES, what); }

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::optional<std::string> SecretServiceBackend::lookup(
    const LegacyKeychainStore::Attributes& query) {
  if (!sessionBusConfigured()) return std::nullopt;
  BoundedCalls calls(timeout_);
  ErrorPtr failure;
  SecretService* service = openService(calls, failure);
  if (service == nullptr) {
    if (failure && !serviceUnreachable(failure.get())) refused("secret service refused");
    return std::nullopt;
  }

  GHashTable* attributes = attributeTable(query);
  GAsyncResult* result = nullptr;
  // Without SECRET_SEARCH_UNLOCK: a locked item stays locked and unreadable.
  secret_service_search(service, nullptr, attributes,
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS),
                        calls.cancellable(), &BoundedCalls::done, &result);
  calls.wait(result);
  GError* error = nullptr;
  GList* items = secret_service_search_finish(service, result, &error);
  g_object_unref(result);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  failure.reset(error);
  if (failure) {
    if (serviceUnreachable(failure.get())) return std::nullopt;
    refused("legacy item lookup failed");
  }
  if (items == nullptr) return std::nullopt;

  std::optional<std::string> secret;
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    secret = std::string(bytes, length);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (!secret) refused("legacy item is locked");
  return secret;
}

void SecretServiceBackend::remove(const LegacyKeychainStore::Attributes& query) {
  if (!sessionBusConfigured()) return;
  BoundedCalls calls(timeout_);
  ErrorPtr failure;
  SecretService* service = openService(calls, failure);
  if (service == nullptr) {
    if (failure && !serviceUnreachable(failure.get())) refused("secret service refused");
    return;
  }

  GHashTable* attributes = attributeTable(query);
  GAsyncResult* result = nullptr;
  secret_service_clear(service, nullptr, attributes, calls.cancellable(), &BoundedCalls::done,
                       &result);
  calls.wait(result);
  GError* error = nullptr;
  secret_service_clear_finish(service, result, &error);
  g_object_unref(result);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  failure.reset(error);
  if (failure && !serviceUnreachable(failure.get())) refused("legacy item delete failed");
}

}  // namespace varnel
