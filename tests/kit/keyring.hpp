// Locks and unlocks the default collection of the private, throw-away keyring that the test
// command starts (scripts/with-secret-service), as a user's screen lock or a fresh log-in does.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {

namespace keyring_detail {

inline GVariant* call(GDBusConnection* bus, const char* interface, const char* method,
                      GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    const std::string message = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error(std::string(method) + ": " + message);
  }
  return reply;
}

inline GDBusConnection* bus() {
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!c) {
    g_clear_error(&error);
    throw std::runtime_error("no session bus");
  }
  return c;
}

inline const char* kCollection = "/org/freedesktop/secrets/collection/login";

}  // namespace keyring_detail

// Locks the collection every store writes to; its items stay, unreadable.
inline void lock_keyring() {
  using namespace keyring_detail;
  GDBusConnection* c = bus();
  const char* paths[] = {kCollection};
  g_variant_unref(call(c, "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(@ao)", g_variant_new_objv(paths, 1))));
  g_object_unref(c);
}

// Unlocks it again with the throw-away password, without a prompt (none can show here).
inline void unlock_keyring() {
  using namespace keyring_detail;
  const char* env = std::getenv("ANONYMIZER_TEST_KEYRING_PASSWORD");
  const std::string password = env ? env : "throwaway";
  GDBusConnection* c = bus();
  GVariant* opened = call(c, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")));
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  g_variant_unref(call(c, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", kCollection, secret)));
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(c);
}

// Locks the keyring for its lifetime.
struct LockedKeyring {
  LockedKeyring() { lock_keyring(); }
  ~LockedKeyring() {
    try {
      unlock_keyring();
    } catch (...) {
    }
  }
  LockedKeyring(const LockedKeyring&) = delete;
  LockedKeyring& operator=(const LockedKeyring&) = delete;
};

}  // namespace test_support
