#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "crash/crash_reporting.h"
#include "framework/testing/support.h"
#include "ingest_standin.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quillory::CrashConfig;
using quillory::standins::CrashIngestStandin;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

quillory::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

CrashConfig config_with(std::map<std::string, std::string> vars, std::string builtin = "") {
  CrashConfig config;
  config.builtin_dsn = std::move(builtin);
  config.env = fake_env(std::move(vars));
  config.install_panic_hooks = false;  // the probe process covers panics
  return config;
}

class CrashReporting : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ingest.start()); }
  CrashIngestStandin ingest{kKey};
  fw::testing::LogCapture log{{"quillory_lib"}};
};

// --- endpoint choice ------------------------------------------------------

TEST(EndpointChoice, TakesFirstNonBlankTrimmedCandidate) {
  struct Case {
    const char* name;
    std::string builtin;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const std::string a = "https://aaaa@ingest.example/1";
  const std::string b = "https://bbbb@ingest.example/2";
  const std::string c = "https://cccc@ingest.example/3";
  const Case cases[] = {
      {"built-in wins", a, {{"SENTRY_DSN", b}, {"SENTRY_DSN_URL", c}}, a},
      {"blank built-in falls to SENTRY_DSN", " \t", {{"SENTRY_DSN", b}, {"SENTRY_DSN_URL", c}}, b},
      {"spaces in SENTRY_DSN fall to SENTRY_DSN_URL, trimmed",
       "",
       {{"SENTRY_DSN", "   "}, {"SENTRY_DSN_URL", "  " + c + "\n"}},
       c},
      {"em space trimmed", "", {{"SENTRY_DSN", "\u2003" + b + "\u2003"}}, b},
      {"no-break and ideographic spaces trimmed", "\u00A0\u3000" + a + "\u3000\u0085", {}, a},
      {"invalid UTF-8 counts as absent", "", {{"SENTRY_DSN", "\xff\xfe"}, {"SENTRY_DSN_URL", c}}, c},
      {"zero-width space is not white space", "\u200B", {{"SENTRY_DSN", b}}, "\u200B"},
      {"all blank", "  ", {{"SENTRY_DSN", "\u2003\u2029"}, {"SENTRY_DSN_URL", ""}}, std::nullopt},
      {"all absent", "", {}, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(quillory::normalized_sentry_dsn(tc.builtin, fake_env(tc.env)), tc.expected) << tc.name;
  }
}

TEST(EndpointChoice, ParsesDsnOrRefusesIt) {
  struct Case {
    std::string dsn;
    std::optional<std::string> envelope_url;
  };
  const Case cases[] = {
      {"https://key@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/"},
      {"https://key:secret@ingest.example:8443/sub/path/7", "https://ingest.example:8443/sub/path/api/7/envelope/"},
      {"http://key@127.0.0.1:9000/5", "http://127.0.0.1:9000/api/5/envelope/"},
      {"http://key@localhost:9000/5", "http://localhost:9000/api/5/envelope/"},
      {"http://key@[::1]:9000/5", "http://[::1]:9000/api/5/envelope/"},
      {"http://key@ingest.example/5", std::nullopt},  // plain http only on loopback
      {"https://ingest.example/5", std::nullopt},     // no public key
      {"https://key@ingest.example/", std::nullopt},  // no project
      {"https://key@ingest.example/abc", std::nullopt},
      {"ftp://key@ingest.example/5", std::nullopt},
      {"not a dsn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto dsn = quillory::crash::parse_dsn(tc.dsn);
    EXPECT_EQ(dsn ? std::optional(dsn->envelope_url()) : std::nullopt, tc.envelope_url) << tc.dsn;
  }
}

// --- reporting off ----------------------------------------------------------

TEST_F(CrashReporting, NoEndpointMeansNoClientAndOnlyALogLine) {
  auto guard = quillory::init_sentry_guard(config_with({{"SENTRY_DSN", " "}, {"SENTRY_DSN_URL", "\u2003"}}));
  EXPECT_FALSE(guard);
  EXPECT_FALSE(quillory::crash_reporting_enabled());
  quillory::capture_native_error("[TRAY] Tray setup failed during startup", "no indicator");
  EXPECT_NE(log.text().find("error|[SENTRY] [TRAY] Tray setup failed during startup: no indicator"), std::string::npos);
  EXPECT_FALSE(ingest.wait_for_events(1, 300ms));
}

TEST_F(CrashReporting, InvalidDsnTurnsReportingOffWithoutLoggingIt) {
  const std::string bad = "http://" + std::string(kKey) + "@public.example:" + std::to_string(ingest.port()) + "/42";
  auto guard = quillory::init_sentry_guard(config_with({{"SENTRY_DSN", bad}}));
  EXPECT_FALSE(guard);
  EXPECT_FALSE(quillory::crash_reporting_enabled());
  quillory::capture_native_error("ctx", "still logged");
  auto text = log.text();
  EXPECT_NE(text.find("[SENTRY] ctx: still logged"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("public.example"), std::string::npos);
}

TEST(CrashLogger, CreatesHostLoggerWhenNoneExists) {
  spdlog::drop("quillory_lib");
  quillory::capture_native_error("ctx", "err");
  EXPECT_NE(spdlog::get("quillory_lib"), nullptr);
  spdlog::drop("quillory_lib");
}

// --- events reaching the ingest ----------------------------------------------

TEST_F(CrashReporting, NativeErrorArrivesWithReleaseTagsAndBreadcrumbs) {
  {
    auto guard = quillory::init_sentry_guard(config_with({{"SENTRY_DSN", ingest.dsn()}}));
    ASSERT_TRUE(guard);
    quillory::add_breadcrumb("window", "shown");
    quillory::capture_native_error("[WINDOW] Failed to show window", "display gone");
    ASSERT_TRUE(ingest.wait_for_events(1, 5s));
  }
  auto events = ingest.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.project, "42");
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.message, "[WINDOW] Failed to show window: display gone");
  EXPECT_EQ(e.release, "quillory@0.4.2");
  EXPECT_EQ(e.tags, (nlohmann::ordered_json{
                        {"runtime", "c++"}, {"app_version", "0.4.2"}, {"os", "linux"}, {"arch", "x86_64"}}));
  ASSERT_EQ(e.breadcrumbs.size(), 1u);
  EXPECT_EQ(e.breadcrumbs[0]["category"], "window");
  EXPECT_EQ(e.breadcrumbs[0]["message"], "shown");

  auto text = log.text();
  EXPECT_NE(text.find("error|[SENTRY] [WINDOW] Failed to show window: display gone"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find(ingest.dsn()), std::string::npos);
}

TEST_F(CrashReporting, KeepsOnlyTheLatestHundredBreadcrumbs) {
  auto guard = quillory::init_sentry_guard(config_with({{"SENTRY_DSN", ingest.dsn()}}));
  ASSERT_TRUE(guard);
  for (int i = 0; i < 150; ++i) quillory::add_breadcrumb("step", std::to_string(i));
  quillory::capture_native_error("ctx", "err");
  ASSERT_TRUE(ingest.wait_for_events(1, 5s));
  auto crumbs = ingest.events()[0].breadcrumbs;
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "50");
  EXPECT_EQ(crumbs.back()["message"], "149");
}

TEST_F(CrashReporting, UnreachableIngestIsLoggedWithoutTheEndpoint) {
  CrashIngestStandin gone(kKey);
  ASSERT_TRUE(gone.start());
  const std::string dsn = gone.dsn();
  const std::string port = std::to_string(gone.port());
  gone.stop();
  {
    auto guard = quillory::init_sentry_guard(config_with({{"SENTRY_DSN", dsn}}));
    ASSERT_TRUE(guard);
    quillory::capture_native_error("ctx", "err");
    EXPECT_TRUE(guard->flush(10s));
  }
  auto text = log.text();
  EXPECT_NE(text.find("[SENTRY] Failed to send crash report"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1:" + port), std::string::npos);
}

TEST_F(CrashReporting, IngestRefusesAWrongKey) {
  {
    const std::string wrong =
        "http://ffffffffffffffffffffffffffffffff@127.0.0.1:" + std::to_string(ingest.port()) + "/42";
    auto guard = quillory::init_sentry_guard(config_with({{"SENTRY_DSN", wrong}}));
    ASSERT_TRUE(guard);
    quillory::capture_native_error("ctx", "err");
    EXPECT_TRUE(guard->flush(5s));
  }
  EXPECT_TRUE(ingest.events().empty());
  EXPECT_EQ(ingest.refused(), 1);
  EXPECT_NE(log.text().find("refused with HTTP status 403"), std::string::npos);
}

long post_envelope(int port, const char* auth_header) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (auth_header) headers = curl_slist_append(headers, auth_header);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/42/envelope/";
  std::string body = "{}\n{\"type\":\"event\",\"length\":2}\n{}\n";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST_F(CrashReporting, IngestChecksTheSentryKey) {
  const std::string right =
      "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=t/1, sentry_key=" + std::string(kKey);
  EXPECT_EQ(post_envelope(ingest.port(), nullptr), 401);
  EXPECT_EQ(post_envelope(ingest.port(), "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=nope"), 403);
  EXPECT_EQ(post_envelope(ingest.port(), right.c_str()), 200);
  EXPECT_EQ(ingest.refused(), 2);
  EXPECT_EQ(ingest.events().size(), 1u);
}

// --- panics, in a child process that dies -------------------------------------

struct ProbeExit {
  bool signalled = false;
  int signal = 0;
};

ProbeExit run_probe(const std::string& mode, const std::string& dsn) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SENTRY_DSN", 10) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("SENTRY_DSN=" + dsn);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = CRASH_PROBE_PATH;
  std::vector<char*> argv = {path.data(), const_cast<char*>(mode.c_str()), nullptr};

  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return {};
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(10ms);
  }
  return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

TEST_F(CrashReporting, PanicsSendOneFatalEventBeforeTheProcessDies) {
  struct Case {
    std::string mode;
    int signal;
    std::string message_prefix;
    std::string message_suffix;
  };
  const Case cases[] = {
      {"worker-throw", SIGABRT, "C++ panic at <unknown>:0:0: worker exploded", ""},
      {"worker-throw-int", SIGABRT, "C++ panic at <unknown>:0:0: unknown panic payload", ""},
      {"fatal", SIGABRT, "C++ panic at host/crash/tests/crash_probe.cpp:", ": state is corrupt"},
      {"segv", SIGSEGV, "C++ panic at <unknown>:0:0: fatal signal SIGSEGV", ""},
      {"abort", SIGABRT, "C++ panic at <unknown>:0:0: fatal signal SIGABRT", ""},
  };
  std::size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    auto exit = run_probe(tc.mode, ingest.dsn());
    EXPECT_TRUE(exit.signalled);
    EXPECT_EQ(exit.signal, tc.signal);
    // The report is delivered synchronously, so it is recorded by the time the child is gone.
    auto events = ingest.events();
    ASSERT_EQ(events.size(), seen + 1);
    const auto& e = events.back();
    seen = events.size();
    EXPECT_EQ(e.level, "fatal");
    EXPECT_EQ(e.release, "quillory@0.4.2");
    EXPECT_EQ(e.tags.value("runtime", ""), "c++");
    EXPECT_EQ(e.message.rfind(tc.message_prefix, 0), 0u) << e.message;
    EXPECT_TRUE(e.message.ends_with(tc.message_suffix)) << e.message;
    ASSERT_FALSE(e.breadcrumbs.empty());
    EXPECT_EQ(e.breadcrumbs.back()["message"], "about to fail");
  }
}

}  // namespace
