/*
 * Builds the application's read-only record once, then answers page requests from it.
 * build_context fills the record from build settings and embedded files, and fails if the index
 * page or the access tables cannot be had. serve maps a request path to an asset, decompresses it
 * on every request, picks its type and, for HTML, lets compose_csp add script hashes to the
 * policy. Its last fallback is the index page whose presence build_context has checked.
 */
#include "config/context.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "helpers/helpers.hpp"
#include "helpers/percent.hpp"
#include "config/build_info.hpp"

// Produced at build time from the built interface (see tools/embed_assets.cpp).
namespace cav::config::generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kScriptHash;
}  // namespace cav::config::generated

namespace cav::config {

// Compares whole paths exactly, leading slash and letter case included, and the first match wins.
// The pointer refers to the asset table itself, so the caller must not free it.
const EmbeddedAsset* AppContext::find_asset(std::string_view path) const {
  for (const auto& a : assets)
    if (path == a.path) return &a;
  return nullptr;
}

namespace {

std::vector<std::uint8_t> default_icon() {
  // Two upright leaves on a transparent ground: a narrow beige one left, a broad olive one right.
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  auto leaf = [&](double cx, double half_w, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = 3; y < 29; ++y) {
      // Row 3 gives 0 and row 28, the last one drawn, gives 25 / 25 = 1.
      double t = (y - 3) / 25.0;               // 0 top, 1 bottom
      // 4t(1 - t) peaks at 1 for t = 0.5 and is 0 at both tips. Pixel centres lie at x + 0.5, at
      // least half a pixel from both leaf centres, so the tip rows stay empty.
      double w = half_w * 4 * t * (1 - t);      // widest in the middle
      for (int x = 0; x < 32; ++x) {
        if (std::abs(x + 0.5 - cx) <= w) {
          auto* p = &px[(y * 32 + x) * 4];
          p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
      }
    }
  };
  leaf(11.0, 4.0, 0xE8, 0xDC, 0xC0);
  // Drawn second because the leaves meet near the middle rows: column 14 falls inside both, and
  // the later leaf covers the earlier one.
  leaf(20.0, 6.5, 0x6B, 0x7A, 0x2F);
  return px;
}

// The name decides first and the body is looked at only when no known ending fits. serve attaches
// a policy only to text/html, so the answer here decides that as well.
std::string mime_for(std::string_view path, std::string_view body) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".ico")) return "image/x-icon";
  if (body.starts_with("<!DOCTYPE html") || body.starts_with("<!doctype html")) return "text/html";
  return "application/octet-stream";
}

Result<std::string> decompress(const EmbeddedAsset& a) {
  std::string out(a.original_size, '\0');
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(a.size, a.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream longer than the recorded size does not end in success, since the buffer cannot grow;
  // a shorter one succeeds and is caught by the length comparison.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != a.original_size)
    return err(fmt::format("decompress {} failed", a.path));
  return out;
}


}  // namespace

Result<std::shared_ptr<const AppContext>> build_context() {
  auto ctx = std::make_shared<AppContext>();
  ctx->version = build::kVersion;
  ctx->identifier = build::kIdentifier;
  ctx->csp = std::string(kCsp);
  ctx->assets = std::span<const EmbeddedAsset>(generated::kAssets, generated::kAssetCount);
  // Has to come after the assets are set. serve falls back to this page for unknown paths, so a
  // build without it is refused at start-up.
  if (!ctx->find_asset("/index.html")) return err("the interface has no /index.html");
  // An empty hash text is left out, because compose_csp would otherwise treat it as a source and
  // add a script-src for it.
  if (*generated::kScriptHash) ctx->script_hashes.push_back(generated::kScriptHash);
  ctx->page_hashes["/index.html"] = {};
  ctx->updater.endpoints = {build::kUpdateEndpoint};
  ctx->updater.pubkey = build::kUpdatePubkey;
  ctx->default_icon_rgba = default_icon();
  auto acl = resolve_acl();
  if (!acl) return acl.take_err();
  ctx->acl = std::move(*acl);
  return std::shared_ptr<const AppContext>(std::move(ctx));
}

// Built anew from the fields on each call; endpoints and key are empty until build_context has set
// them.
cav::Json AppContext::plugin_settings() const {
  return cav::Json{
      {"deep-link", {{"desktop", {{"schemes", deep_link_schemes}}}}},
      {"updater", {{"endpoints", updater.endpoints}, {"pubkey", updater.pubkey},
                   {"windows", {{"installMode", updater.install_mode}}}}},
  };
}

std::string compose_csp(const AppContext& ctx, std::string_view page) {
  std::vector<std::pair<std::string, std::string>> directives;  // name, sources
  std::string_view rest = ctx.csp;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string d(helpers::trim(rest.substr(0, semi), " \t"));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (d.empty()) continue;
    // "img-src 'self' data:" splits into the name "img-src" and the sources "'self' data:". A
    // directive without a space is all name, with no sources.
    auto sp = d.find(' ');
    directives.emplace_back(d.substr(0, sp), sp == std::string::npos ? "" : std::string(helpers::trim(d.substr(sp + 1), " \t")));
  }
  std::vector<std::string> hashes = ctx.script_hashes;
  // Pages are keyed by asset path, such as "/index.html", which is what serve passes, not by the
  // path requested.
  if (auto it = ctx.page_hashes.find(std::string(page)); it != ctx.page_hashes.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  if (!hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](auto& d) { return d.first == "script-src"; });
    // A script-src replaces default-src for scripts, so one created just for the hashes must also
    // name 'self', or the interface's own script files would be blocked. With kCsp and one hash H,
    // the result ends in "; script-src 'self' H".
    if (it == directives.end()) {
      directives.emplace_back("script-src", "");
      // Adding an element may move the vector's storage, so the iterator is taken afresh.
      it = directives.end() - 1;
    }
    auto has_self = it->second.find("'self'") != std::string::npos;
    std::string sources = it->second;
    auto add = [&](const std::string& s) {
      if (!sources.empty()) sources += ' ';
      sources += s;
    };
    if (!has_self) add("'self'");
    for (auto& h : hashes) add(h);
    it->second = sources;
  }
  std::string out;
  for (auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

Result<Served> serve(const AppContext& ctx, std::string_view request_path) {
  std::string_view p = request_path;
  // Cut before decoding, so an escaped "%3F" stays part of the file name instead of starting a
  // query.
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Dereferenced at once, so this counts on the keep mode giving a value for every input.
  std::string path = *helpers::percent_decode(p, helpers::BadEscape::keep);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const EmbeddedAsset* a = nullptr;
  // "/docs/" has become "docs" here and tries "/docs", "/docs.html", "/docs/index.html" and then
  // the index page. An unknown path therefore gets the index page, not an error.
  for (auto candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                         std::string("/index.html")}) {
    if ((a = ctx.find_asset(candidate))) break;
  }
  if (!a) return err("no interface files");
  auto body = decompress(*a);
  if (!body) return body.take_err();
  Served s;
  // From here on the asset's path counts, so a request that fell back gets the index page's type
  // and hashes. The type is worked out before the body is moved away.
  s.path = a->path;
  s.mime = mime_for(s.path, *body);
  if (s.mime == "text/html") s.csp = compose_csp(ctx, s.path);
  s.body = std::move(*body);
  return s;
}

}  // namespace cav::config
