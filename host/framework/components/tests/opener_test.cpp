/*
 * Tests which addresses may be opened and what the caller hears back. A table exercises the
 * wildcard matcher; the fixture then sends open_url through `call` to a component whose launcher
 * records requests instead of starting a program. An address has to pass the allow function before
 * it reaches the launcher, whose status becomes the command's result.
 */
#include "framework/components/opener.h"

#include <gtest/gtest.h>

#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

using fw::Json;
using fw::testing::call;
using fw::testing::error_of;

namespace {

TEST(UrlPattern, StarMatchesAnyRunAndTheRestIsLiteral) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"https://example.com/*", "https://example.com/", true},
      {"https://example.com/*", "https://example.com/support/?a=b", true},
      {"https://example.com/*", "https://example.com", false},
      {"https://example.com/*", "https://example.com.evil.test/", false},
      {"https://example.com/*", "https://evil.test/?https://example.com/", false},
      {"https://example.com/*", "http://example.com/", false},
      {"https://api.test/auth/v1/authorize*", "https://api.test/auth/v1/authorize?provider=x", true},
      {"https://api.test/auth/v1/authorize*", "https://api.test/auth/v1/token", false},
      {"mailto:*", "mailto:a@b.test", true},
      {"*.test/*x", "https://a.test/bxbx", true},
      {"a*b*c", "acb", false},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;

  fw::UrlScope scope{{"https://*"}, {"https://blocked.test/*"}};
  EXPECT_TRUE(scope.permits("https://ok.test/"));
  EXPECT_FALSE(scope.permits("https://blocked.test/x"));
}

struct Launch {
  std::string url;
  std::optional<std::string> with;
};

class OpenerTest : public ::testing::Test {
 protected:
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  // Guards `launched`, since the launcher may run on a task thread of the FakeApp.
  std::mutex mu;
  std::vector<Launch> launched;
  fw::Status launch_result;

  // The launcher captures this fixture, so the component must not outlive it. It reads
  // `launch_result` at each launch, so a test can still set that after calling make.
  fw::OpenerComponent make(std::function<bool(const std::string&)> allow) {
    fw::OpenerOptions o;
    o.allow = std::move(allow);
    o.launcher = [this](const std::string& url, const std::optional<std::string>& with) {
      std::lock_guard lock(mu);
      launched.push_back({url, with});
      return launch_result;
    };
    return fw::OpenerComponent(std::move(o));
  }
};

TEST_F(OpenerTest, OpensOnlyWhatTheScopeAllows) {
  fw::UrlScope scope{{"https://example.com/*", "https://api.test/auth/v1/authorize*"}, {}};
  auto opener = make([scope](const std::string& url) { return scope.permits(url); });

  EXPECT_TRUE(call(opener, app, "open_url", {{"url", "https://example.com/support/"}}).ok);
  EXPECT_TRUE(
      call(opener, app, "open_url", {{"url", "https://api.test/auth/v1/authorize?p=1"}, {"with", "firefox"}}).ok);
  auto refused = call(opener, app, "open_url", {{"url", "https://other.test/"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(error_of(refused), "Not allowed to open url https://other.test/");

  // Two of three requests: the refused one did not reach the launcher.
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0].url, "https://example.com/support/");
  EXPECT_EQ(launched[0].with, std::nullopt);
  EXPECT_EQ(launched[1].with, "firefox");
}

TEST_F(OpenerTest, WithoutAScopeNothingOpensAndFailuresComeBack) {
  // A null allow function permits nothing, so a component left without a scope stays closed.
  auto closed = make(nullptr);
  EXPECT_EQ(error_of(call(closed, app, "open_url", {{"url", "https://example.com/"}})),
            "Not allowed to open url https://example.com/");
  EXPECT_TRUE(launched.empty());

  auto open = make([](const std::string&) { return true; });
  launch_result = "Failed to open url: no handler";
  EXPECT_EQ(error_of(call(open, app, "open_url", {{"url", "https://example.com/"}})), "Failed to open url: no handler");
  EXPECT_EQ(error_of(call(open, app, "open_url", Json::object())),
            "command plugin:opener|open_url missing required key url");
  // An unknown command is reported as not handled, which differs from a refusal.
  EXPECT_FALSE(call(open, app, "open_path", {{"path", "/"}}).handled);
}

}  // namespace
