/*
 * Checks how the content security policy is built, extended and served. Several tests start from
 * one fixed set of origins, build the release policy from it and compare the development policy or
 * the per-document policy derived from that. The last two go through the built application
 * context, one of them also through an asset resolver, and read HTML from directories named by
 * build macros. Their expected script hashes come from a separate scan of the same HTML in the
 * test support code, so the generated table is checked against an independent result.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/app_context.h"
#include "config/asset_resolver.h"
#include "config/security_policy.h"
#include "test_support.h"

namespace {

using quillory::ContentSecurityPolicy;

// The values are positional, and they appear in connect-src in this same order after 'self', so
// reordering them changes the expected text below.
quillory::PageOrigins https_origins() {
  return {"https://quillory.app", "https://sandbox.quillory.app", "https://*.supabase.co",
          "wss://*.supabase.co",  "https://*.sentry.io",          "https://*.ingest.sentry.io"};
}

TEST(SecurityPolicy, ReleasePolicyDirectivesInOrder) {
  const auto p = quillory::build_release_policy(https_origins());
  EXPECT_EQ(p.text(),
            "default-src 'self'; "
            "connect-src 'self' https://quillory.app https://sandbox.quillory.app https://*.supabase.co "
            "wss://*.supabase.co https://*.sentry.io https://*.ingest.sentry.io; "
            "img-src 'self' data: blob:");
}

TEST(SecurityPolicy, ReleasePolicyHasNoLoopbackOrigins) {
  // The configured release policy is checked next to the one built from fixed origins, so a
  // loopback origin in the real settings fails here too.
  for (const auto& p :
       {quillory::build_release_policy(https_origins()), quillory::build_app_context().config.security.release}) {
    const std::string text = p.text();
    for (const auto& origin : quillory::dev_loopback_origins()) {
      EXPECT_EQ(text.find(origin), std::string::npos) << origin;
    }
  }
  const std::string text = quillory::build_release_policy(https_origins()).text();
  // The bare schemes catch unencrypted origins on any host. They do not match the encrypted forms,
  // because "https:" and "wss:" have an extra "s" before the colon.
  for (const char* loopback : {"localhost", "127.0.0.1", "[::1]", "http:", "ws:"}) {
    EXPECT_EQ(text.find(loopback), std::string::npos) << loopback;
  }
}

TEST(SecurityPolicy, DevPolicyAppendsLoopbackToConnectSrc) {
  const auto release = quillory::build_release_policy(https_origins());
  const auto dev = quillory::build_dev_policy(release);
  ASSERT_EQ(dev.directives.size(), release.directives.size());
  const auto& rc = release.find("connect-src")->sources;
  const auto& dc = dev.find("connect-src")->sources;
  // Starting from the release list makes the comparison cover order as well as content: the
  // loopback origins must follow the release sources.
  std::vector<std::string> expected = rc;
  expected.insert(expected.end(), {"http://localhost:1420", "ws://localhost:1420", "http://localhost:3000",
                                   "http://localhost:4321", "http://localhost:11434", "http://localhost:1234",
                                   "http://127.0.0.1:11434", "http://127.0.0.1:1234"});
  EXPECT_EQ(dc, expected);
  EXPECT_EQ(dev.find("default-src")->sources, release.find("default-src")->sources);
  EXPECT_EQ(dev.find("img-src")->sources, release.find("img-src")->sources);
}

TEST(SecurityPolicy, ServedPolicySeedsScriptAndStyleFromDefaultSrc) {
  const auto release = quillory::build_release_policy(https_origins());
  // The repeated AAA hash must appear only once, at its first position.
  const auto served = release.for_document({"'sha256-AAA='", "'sha256-BBB='", "'sha256-AAA='"});
  EXPECT_EQ(served.find("script-src")->sources, (std::vector<std::string>{"'self'", "'sha256-AAA='", "'sha256-BBB='"}));
  // The hashes belong to scripts alone, so style-src gets only what default-src holds.
  EXPECT_EQ(served.find("style-src")->sources, std::vector<std::string>{"'self'"});
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // release text is a prefix.
  EXPECT_EQ(served.text().rfind(release.text(), 0), 0u) << "the policy's own directives come first";
}

TEST(SecurityPolicy, SourceOriginsFromSettings) {
  // Test builds point the settings at loopback stand-ins.
  for (const char* ok : {"https://quillory.app", "https://*.supabase.co", "wss://*.supabase.co",
                         "http://127.0.0.1:54321", "ws://127.0.0.1:54321", "http://localhost:8080"}) {
    EXPECT_TRUE(quillory::is_valid_source_origin(ok)) << ok;
  }
  // Each entry breaks one rule, for example a missing scheme, a trailing slash, a space, a bare
  // wildcard host or a six-digit port.
  for (const char* bad :
       {"", "https://", "quillory.app", "https://quillory.app/", "https://a b.com", "javascript:alert(1)",
        "https://x.com;script-src *", "ftp://x.com", "https://*", "https://x.com:123456", "'unsafe-eval'"}) {
    EXPECT_FALSE(quillory::is_valid_source_origin(bad)) << bad;
  }
  auto origins = https_origins();
  // A semicolon ends a directive, so this value would add a script-src of its own if it reached
  // the policy text. The builder must throw instead.
  origins.backend_ws = "wss://*.supabase.co; script-src *";
  EXPECT_THROW(quillory::build_release_policy(origins), std::invalid_argument);
}

TEST(SecurityPolicy, OriginOfUrl) {
  // The host is lowercased and the trailing slash dropped; the next case keeps the port but drops
  // path, query and fragment.
  EXPECT_EQ(quillory::origin_of("https://Quillory.app/"), "https://quillory.app");
  EXPECT_EQ(quillory::origin_of("http://127.0.0.1:4100/base/path?x#y"), "http://127.0.0.1:4100");
  EXPECT_EQ(quillory::origin_of("https://quillory.app"), "https://quillory.app");
  EXPECT_THROW(quillory::origin_of("quillory.app/"), std::invalid_argument);
  EXPECT_THROW(quillory::origin_of("https://user@quillory.app/"), std::invalid_argument);
}

TEST(SecurityPolicy, DocumentHeaderForRootAndFallbackPaths) {
  const auto context = quillory::build_app_context();
  const auto& release = context.config.security.release;
  quillory::EmbeddedAssetTable table(quillory_test::fixture_assets());
  const auto resolver = quillory::make_asset_resolver(table, release);
  const std::string expected = release
                                   .for_document(quillory_test::expected_script_hashes(
                                       quillory_test::read_file(std::string(QUILLORY_FIXTURE_DIST) + "/index.html")))
                                   .text();
  // The root, the empty path and a route with no file of its own must all answer with the index
  // document and its header.
  for (const char* path : {"/", "", "/index.html", "/settings/panel"}) {
    auto response = resolver(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->mime, "text/html") << path;
    // This stops the test on a wrong count, since the next lines index the first header.
    ASSERT_EQ(response->headers.size(), 1u) << path;
    EXPECT_EQ(response->headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(response->headers[0].second, expected) << path;
  }
  // Another document gets its own hashes; scripts and styles get no policy.
  auto x = resolver("/x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->headers[0].second, release.for_document({quillory_test::csp_sha256("window.x = 1;")}).text());
  auto js = resolver("/assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_TRUE(js->headers.empty());
  EXPECT_EQ(js->body, quillory_test::read_file(std::string(QUILLORY_FIXTURE_DIST) + "/assets/app.js"));
}

TEST(SecurityPolicy, BuiltPageHashesMatchItsInlineScripts) {
  const auto context = quillory::build_app_context();
  const std::string html = quillory_test::read_file(std::string(QUILLORY_PAGE_DIST) + "/index.html");
  // A missing file reads as an empty string, so this catches an absent page before the
  // comparisons.
  ASSERT_FALSE(html.empty()) << "no built page at " << QUILLORY_PAGE_DIST;
  EXPECT_EQ(context.assets.script_hashes("/index.html"), quillory_test::expected_script_hashes(html));
  EXPECT_EQ(context.assets.get("/index.html"), html);
  // The length is 8 characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes,
  // and 1 for the closing quote: 53.
  for (const auto& h : context.assets.script_hashes("/index.html")) EXPECT_EQ(h.size(), 53u) << h;
}

}  // namespace
