/*
 * Checks the application record that the program carries: its identity, window settings and table
 * sizes, the hash of the embedded script, and the lookup that turns a request path into an asset.
 * The script is found by the start and end of its path, so its exact file name is not fixed here.
 * The hash ties the parts together: it is computed from the served script and has to appear in the
 * policy sent with the page.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "config/context.hpp"
#include "support/fake_host.hpp"

using namespace cav;

namespace {

// The static keeps the result of test_context alive for the whole run, so references and asset
// pointers taken from it stay valid.
const config::AppContext& ctx() {
  static auto c = test::test_context();
  return *c;
}

const config::EmbeddedAsset* script_bundle() {
  for (const auto& a : ctx().assets)
    if (std::string_view(a.path).starts_with("/assets/") && std::string_view(a.path).ends_with(".js")) return &a;
  return nullptr;
}

// Builds a hash source for a content security policy. SHA-256 gives 32 bytes, which are 44 base64
// characters with padding; the 8 characters of "'sha256-" and the closing quote bring that to the
// 53 expected below.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace

TEST(ConfigContext, RecordIsWhole) {
  const auto& c = ctx();
  EXPECT_EQ(c.product_name, "Cavendrel Sync");
  EXPECT_EQ(c.version, "1.2.0");
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.description.size(), 40u);
  EXPECT_EQ(c.csp.size(), 120u);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1080);
  EXPECT_EQ(c.window.min_height, 480);
  EXPECT_FALSE(c.window.visible);
  EXPECT_FALSE(c.window.incognito);
  EXPECT_FALSE(c.window.max_width.has_value());
  EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.acl.allowed.size(), 116u);
  EXPECT_EQ(c.plugin_settings()["deep-link"], (cav::Json{{"desktop", {{"schemes", {"cavendrel-sync"}}}}}));
  EXPECT_EQ(c.plugin_settings()["updater"]["windows"]["installMode"], "passive");
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/latest.json"));
}

TEST(ConfigContext, ScriptHashBelongsToTheEmbeddedBundle) {
  ASSERT_EQ(ctx().script_hashes.size(), 1u);
  const auto* bundle = script_bundle();
  ASSERT_NE(bundle, nullptr);
  // The hash is taken from the served body because a browser compares the policy with the script
  // it receives.
  auto served = config::serve(ctx(), bundle->path);
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(ctx().script_hashes[0].size(), 53u);
  EXPECT_EQ(ctx().script_hashes[0], sha256_source(served->body));
}

TEST(ConfigContext, ServingTable) {
  const std::string header =
      "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
      "connect-src ipc: http://ipc.localhost; script-src 'self' " +
      ctx().script_hashes.at(0);
  EXPECT_EQ(config::compose_csp(ctx(), "/index.html"), header);

  auto index = config::serve(ctx(), "/index.html");
  ASSERT_TRUE(index.ok());
  // A path that names no asset gets the index page instead of an error, even one that ends in
  // ".js", so each entry must give the same path, type, policy and body.
  for (std::string p : {"", "/", "/index.html", "/index.html/", "index.html", "/settings", "/settings/",
                        "/no/such/file.js", "/%69ndex.html", "/?x=1"}) {
    auto s = config::serve(ctx(), p);
    ASSERT_TRUE(s.ok()) << p;
    EXPECT_EQ(s->path, "/index.html") << p;
    EXPECT_EQ(s->mime, "text/html") << p;
    ASSERT_TRUE(s->csp.has_value()) << p;
    EXPECT_EQ(*s->csp, header) << p;
    EXPECT_EQ(s->body, index->body) << p;
  }

  const auto* bundle = script_bundle();
  ASSERT_NE(bundle, nullptr);
  // The trailing slash must not hide an asset: otherwise the second path would fall back to the
  // index page.
  for (std::string p : {std::string(bundle->path), std::string(bundle->path) + "/"}) {
    auto js = config::serve(ctx(), p);
    ASSERT_TRUE(js.ok()) << p;
    EXPECT_EQ(js->path, bundle->path);
    EXPECT_EQ(js->mime, "text/javascript");
    EXPECT_FALSE(js->csp.has_value());
    EXPECT_EQ(js->body.size(), bundle->original_size);
  }
}
