// The check that decides whether the web process gets its sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/app.h"

namespace {

namespace fs = std::filesystem;

// Owns a directory of small shell scripts that play the external programs. It must stay alive
// until the check under test has run them, since its destructor deletes them.
struct Scripts {
  fs::path dir = fs::temp_directory_path() / ("fw-sandbox-test-" + std::to_string(::getpid()));
  Scripts() { fs::create_directories(dir); }
  ~Scripts() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

TEST(WebSandbox, RefusedWhereBubblewrapCannotRun) {
  Scripts scripts;
  const std::string proxy = scripts.write("proxy", "exit 0");
  struct Case {
    const char* what;
    std::string bubblewrap;
    std::string dbus_proxy;
    std::chrono::milliseconds deadline;
    const char* says;
  };
  // Each row breaks one thing and leaves the rest working, so the message must name that cause. In
  // the hanging row, exec makes sleep take over the shell's process, which then outlasts the 100
  // ms deadline.
  const Case cases[] = {
      {"namespaces forbidden",
       scripts.write("bwrap-denied", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1"), proxy,
       std::chrono::milliseconds(2000),
       "cannot make its namespaces here: bwrap: No permissions to create new namespace"},
      {"bubblewrap missing", (scripts.dir / "nothing").string(), proxy, std::chrono::milliseconds(2000),
       "is not installed"},
      {"proxy missing", scripts.write("bwrap-fine", "exit 0"), (scripts.dir / "no-proxy").string(),
       std::chrono::milliseconds(2000), "no-proxy is not installed"},
      {"bubblewrap hangs", scripts.write("bwrap-hangs", "exec sleep 30"), proxy, std::chrono::milliseconds(100),
       "did not answer within 100 ms"},
  };
  for (const auto& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    const fw::Status s = fw::web_sandbox_usable({c.bubblewrap, c.dbus_proxy, c.deadline});
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.error().find(c.says), std::string::npos) << c.what << ": " << s.error();
    // The script would sleep for 30 s, so staying below 5 s shows that the deadline ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << c.what;
  }
}

// The script sets pid and net to 1 as it meets the two flags and ends with a test that both are
// set. With one flag missing the joined text is "1", not "11", and the script fails.
TEST(WebSandbox, UsableWhereBubblewrapMakesItsNamespaces) {
  Scripts scripts;
  // Stands in for bubblewrap: succeeds only when given the web process's namespaces.
  const std::string bwrap = scripts.write(
      "bwrap", "for a; do case $a in --unshare-pid) pid=1;; --unshare-net) net=1;; esac; done; [ \"$pid$net\" = 11 ]");
  EXPECT_TRUE(fw::web_sandbox_usable({bwrap, scripts.write("proxy", "exit 0"), std::chrono::milliseconds(2000)}));
}

}  // namespace
