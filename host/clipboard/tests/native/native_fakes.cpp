#include "native_fakes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nativetest {

TempDir::TempDir() {
  auto pattern = (std::filesystem::temp_directory_path() / "quillory-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  return names;
}

void TempDir::write(const std::string& name, const std::string& content, bool executable) const {
  auto tmp = path_ / (name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, path_ / name);
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}


FakeXdotool::FakeXdotool() {
  std::filesystem::create_symlink(QUILLORY_FAKE_XDOTOOL, dir_.path() / "xdotool");
  set_active_window("4242\n");
  set_window_pid("31337\n");
}

void FakeXdotool::fail_active_window(int code, const std::string& stderr_text) const {
  dir_.write("active_stderr", stderr_text);
  dir_.write("active_exit", std::to_string(code));
}

void FakeXdotool::fail_key(int code, const std::string& stderr_text) const {
  dir_.write("key_stderr", stderr_text);
  dir_.write("key_exit", std::to_string(code));
}

std::vector<std::string> FakeXdotool::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(dir_.read("calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

quillory::XdotoolEnv FakeXdotool::env() const {
  quillory::XdotoolEnv env;
  env.program = (dir_.path() / "xdotool").string();
  env.runner.temp_dir = out_.path();
  env.window_class = [dir = dir_.path()](std::uint64_t, quillory::Deadline) -> std::optional<quillory::WindowClass> {
    std::ifstream in(dir / "class");
    quillory::WindowClass found;
    if (!std::getline(in, found.instance) || !std::getline(in, found.name)) return std::nullopt;
    return found;
  };
  env.wait_keys_released = [](quillory::Deadline) { return true; };
  return env;
}

}  // namespace nativetest
