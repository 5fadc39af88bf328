// The session token store's cache rules over a recording keychain.
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "support/fake_host.hpp"
#include "tokens/tokens.hpp"

using namespace cav;
using json = cav::Json;

// The first load finds no item and succeeds with an empty optional. That "nothing stored" answer
// is cached just as a token would be, so the second pass must not reach the keychain again.
TEST(Tokens, NoItemIsOneKeychainReadForTwoLoads) {
  test::FakeKeychain kc;
  tokens::TokenStore store("svc");
  for (int i = 0; i < 2; ++i) {
    auto v = store.load(kc);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value());
  }
  EXPECT_EQ(kc.gets, 1);
}

TEST(Tokens, SaveThenLoadAnswersFromTheCacheByteForByte) {
  test::FakeKeychain kc;
  tokens::TokenStore store("svc");
  // The store treats the text as opaque: an invalid UTF-8 byte, embedded NULs and an empty string
  // must all come back unchanged. The explicit length 4 keeps "a\0b\0" whole, since a string built
  // from the bare pointer would stop after "a". The empty string must load as a present value,
  // which is not the same as having no item.
  for (std::string text : {std::string("{}"), std::string("not json \xFF"), std::string("a\0b\0", 4), std::string()}) {
    ASSERT_TRUE(store.save(kc, text).ok());
    auto v = store.load(kc);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ(**v, text);
    EXPECT_EQ((kc.items[{"svc", "session-tokens"}]), text);
  }
  // save fills the cache along with the keychain, so four loads cause no read.
  EXPECT_EQ(kc.gets, 0);
}

TEST(Tokens, FailedLoadIsNotCachedAndIsTriedAgain) {
  test::FakeKeychain kc;
  kc.items[{"svc", "session-tokens"}] = "stored";
  kc.fail_get = "the bus is gone";
  tokens::TokenStore store("svc");
  auto v = store.load(kc);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "load tokens: the bus is gone");
  kc.fail_get.clear();
  v = store.load(kc);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value(), "stored");
  // Both attempts count, the failed one and the retry. A cached error would have left this at 1.
  EXPECT_EQ(kc.gets, 2);
}

TEST(Tokens, FailedSaveLeavesTheCacheAsItWas) {
  test::FakeKeychain kc;
  tokens::TokenStore store("svc");
  ASSERT_TRUE(store.save(kc, "old").ok());
  kc.fail_set = "locked";
  auto s = store.save(kc, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "save tokens: locked");
  // Had "new" entered the cache, this process would go on with a token the keychain never
  // accepted.
  EXPECT_EQ(store.load(kc)->value(), "old");
}

TEST(Tokens, ClearEmptiesTheCacheEvenWhenTheDeletionFails) {
  test::FakeKeychain kc;
  tokens::TokenStore store("svc");
  ASSERT_TRUE(store.save(kc, "tok").ok());
  kc.fail_remove = "denied";
  auto s = store.clear(kc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "clear tokens: denied");
  // Signed out for this process, although the item is still in the keychain.
  auto v = store.load(kc);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->has_value());
  // The emptied state is itself a cached answer. If load went back to the keychain here it would
  // find "tok" and undo the sign-out.
  EXPECT_EQ(kc.gets, 0);
  EXPECT_EQ((kc.items[{"svc", "session-tokens"}]), "tok");

  kc.fail_remove.clear();
  EXPECT_TRUE(store.clear(kc).ok());  // no item left is success too
  EXPECT_TRUE(store.clear(kc).ok());
}

TEST(Tokens, ServiceIsTheFirstIdentifierGiven) {
  // The service name is process-wide: whichever identifier came first stays.
  tokens::init("cat.cavendrel.sync");
  // The expected name is read back rather than spelled out, because an earlier init in the same
  // process would already have fixed it.
  const std::string first = tokens::service();
  tokens::init("something.else");
  EXPECT_EQ(tokens::service(), first);
  test::FakeKeychain kc;
  // A store built without a name files its item under the process-wide service.
  tokens::TokenStore store;
  ASSERT_TRUE(store.save(kc, "x").ok());
  EXPECT_EQ(kc.items.count({first, "session-tokens"}), 1u);
}

TEST(Tokens, CommandsAnswerTheirValuesAndLogNothing) {
  test::FakeApp fa;
  log::Capture cap;
  // Works only for commands that answer before dispatch returns: got is a local captured by
  // reference and is dereferenced straight away.
  auto call = [&](const std::string& cmd, json args) {
    std::optional<Result<json>> got;
    commands::Reply r(cmd, [&](Result<json> v) { got = std::move(v); });
    EXPECT_TRUE(commands::dispatch(*fa.app, commands::table(), cmd, std::move(args), r));
    return *got;
  };
  // The length 19 counts the NUL inside the value, so the round trip through the command layer
  // must keep it.
  std::string secret("{\"access\":\"s3cr\0t\"}", 19);
  auto saved = call("tokens_save", {{"json", secret}});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, json(nullptr));
  auto loaded = call("tokens_load", json::object());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, json(secret));
  ASSERT_TRUE(call("tokens_clear", json::object()).ok());
  EXPECT_EQ(*call("tokens_load", json::object()), json(nullptr));

  fa.platform.keys.fail_set = "no keyring";
  auto failed = call("tokens_save", {{"json", secret}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "save tokens: no keyring");
  auto missing = call("tokens_save", json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("`json`"), std::string::npos);
  // The capture has been open since before the first save, so it covers the successes and both
  // failures. Searching for the part before the NUL also finds a message that was cut off there.
  for (auto& r : cap.records()) EXPECT_EQ(r.message.find("s3cr"), std::string::npos) << r.message;
}
