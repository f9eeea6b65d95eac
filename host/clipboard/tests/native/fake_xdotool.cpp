// Stands in for xdotool in the paste tests, driven by files in the directory
// it is started from (see native_fakes.h). Compiled, so a call costs
// milliseconds even on a busy machine.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {
fs::path dir;

bool has(const char* name) { return fs::exists(dir / name); }

std::string slurp(const char* name) {
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void print(FILE* to, const char* name) {
  auto text = slurp(name);
  std::fwrite(text.data(), 1, text.size(), to);
}
}  // namespace

int main(int argc, char** argv) {
  dir = fs::path(argv[0]).parent_path();
  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(dir / "calls", std::ios::app) << call << "\n";
  std::string command = argc > 1 ? argv[1] : "";
  // A key run may let go of held modifiers first: "keyup 64 key ctrl+c".
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "key") command = "key";
  if (command == "getactivewindow") {
    if (has("active_exit")) {
      print(stderr, "active_stderr");
      return std::atoi(slurp("active_exit").c_str());
    }
    print(stdout, "active");
  } else if (command == "getwindowpid") {
    print(stdout, "pid");
  } else if (command == "key") {
    if (has("key_delay"))
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(slurp("key_delay").c_str())));
    if (has("after_key")) fs::rename(dir / "after_key", dir / "active");
    if (has("key_exit")) {
      print(stderr, "key_stderr");
      return std::atoi(slurp("key_exit").c_str());
    }
  }
  return 0;
}
