// The session token store over the real keychain adapter: libsecret talking to gnome-keyring in
// a private session bus, across fresh processes.
#include <gtest/gtest.h>

#include "host/gtk/gtk_host.hpp"
#include "session_rig.hpp"
#include "tokens/tokens.hpp"

using namespace cav;

namespace {

// Not JSON, with NUL bytes, a non-ASCII letter and a byte that is not UTF-8: the store must not
// care what the text is.
const char kRaw[] = "{\"access\":\"a\0b\",\"refresh\":\"\xC3\xA9\"}\0\xFF end";
const std::string kText(kRaw, sizeof kRaw - 1);

}  // namespace

TEST(TokensKeychain, SavedInOneProcessLoadedInAFreshOneByteForByte) {
  test::Session s(true);
  s.run_child_test("TokensKeychainChild.Save");
  s.run_child_test("TokensKeychainChild.LoadThenClear");
  s.run_child_test("TokensKeychainChild.LoadAfterClear");
}

TEST(TokensKeychain, WithoutASecretServiceLoadFailsAndIsTriedAgain) {
  test::Session s(false);
  s.run_child_test("TokensKeychainChild.NoServiceThenService");
}

TEST(TokensKeychainChild, Save) {
  CAV_CHILD_ONLY();
  auto kc = host::gtk::make_keychain();
  tokens::TokenStore store("cat.cavendrel.sync.test");
  auto s = store.save(*kc, kText);
  ASSERT_TRUE(s.ok()) << s.error();
  // A second save replaces the password of the same item.
  s = store.save(*kc, kText);
  ASSERT_TRUE(s.ok()) << s.error();
}

TEST(TokensKeychainChild, LoadThenClear) {
  CAV_CHILD_ONLY();
  auto kc = host::gtk::make_keychain();
  tokens::TokenStore store("cat.cavendrel.sync.test");
  auto v = store.load(*kc);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ(v->value().size(), kText.size());
  EXPECT_EQ(v->value(), kText);
  // Another service name addresses another item.
  tokens::TokenStore other("cat.cavendrel.other");
  auto o = other.load(*kc);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_FALSE(o->has_value());
  auto c = store.clear(*kc);
  ASSERT_TRUE(c.ok()) << c.error();
  c = store.clear(*kc);  // nothing left to delete is success too
  ASSERT_TRUE(c.ok()) << c.error();
}

TEST(TokensKeychainChild, LoadAfterClear) {
  CAV_CHILD_ONLY();
  auto kc = host::gtk::make_keychain();
  tokens::TokenStore store("cat.cavendrel.sync.test");
  auto v = store.load(*kc);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_FALSE(v->has_value());
}

TEST(TokensKeychainChild, NoServiceThenService) {
  CAV_CHILD_ONLY();
  auto kc = host::gtk::make_keychain();
  tokens::TokenStore store("cat.cavendrel.sync.test");
  for (int i = 0; i < 2; ++i) {
    auto v = store.load(*kc);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().starts_with("load tokens: ")) << v.error();
    EXPECT_GT(v.error().size(), std::string("load tokens: ").size());
  }
  // The service arrives: the next load reads the keychain, as nothing was cached.
  test::TempDir out;
  test::Proc keyring({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, {},
                     out / "keyring.log", std::string("ci"));
  GDBusConnection* c = test::session_connection();
  ASSERT_TRUE(c);
  ASSERT_TRUE(test::wait_for([&] {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    return has == TRUE;
  })) << keyring.output();
  g_object_unref(c);
  auto v = store.load(*kc);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_FALSE(v->has_value());
  ASSERT_TRUE(store.save(*kc, kText).ok());
}
