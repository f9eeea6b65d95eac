/*
 * Decides which file on disk stands for the running process. current_executable() collects the
 * facts from /proc and the environment, and launched_executable() judges them by text alone, so
 * equal facts give equal answers. The AppImage path wins only when the binary lies inside the
 * claimed mount and the mount table ties that mount to the AppImage; otherwise the answer is the
 * kernel's path for the binary.
 */
#include "framework/components/executable.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace fw {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash needs three characters after it; a shorter or non-octal tail is copied as it
    // stands. "\040" is octal 40, so 32, a space.
    if (field[i] == '\\' && i + 4 <= field.size()) {
      std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(std::stoi(std::string(oct), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Splitting on whitespace works because spaces inside a field are still escaped here; unescape
// only afterwards.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The mount at `point` was made for `appimage`: the runtime names its FUSE
// file system after the file it mounts.
bool mounted_from(const std::string& mountinfo, const std::string& point, const std::string& appimage) {
  const std::string name = fs::path(appimage).filename().string();
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    auto f = fields_of(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 7 || unescape_mount_field(f[4]) != point) continue;
    // Six fixed fields come first, then a varying number of optional ones, so the "-" has to be
    // searched for.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    const std::string type = f[dash + 1], source = unescape_mount_field(f[dash + 2]);
    if (!type.starts_with("fuse")) continue;
    if (source == appimage || fs::path(source).filename() == name || type == "fuse." + name) return true;
  }
  return false;
}

// Compares path text only: for dir "/tmp/m", "/tmp/m/bin/app" is inside, while "/tmp/mx/app" gives
// "../mx/app" and is not.
bool inside(const fs::path& file, const fs::path& dir) {
  auto rel = file.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::string without_deleted_suffix(std::string exe) {
  // A binary replaced while running reads as "<path> (deleted)"; the new one
  // at the same path is what should start next time.
  if (exe.size() > kDeletedSuffix.size() && exe.ends_with(kDeletedSuffix))
    exe.resize(exe.size() - kDeletedSuffix.size());
  return exe;
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string launched_executable(const ExecutableFacts& facts) {
  const std::string exe = without_deleted_suffix(facts.exe);
  fs::path appdir = fs::path(facts.appdir).lexically_normal();
  // "/tmp/m/" has an empty file name after normalising; its parent "/tmp/m" is the form mountinfo
  // uses.
  if (!appdir.has_filename()) appdir = appdir.parent_path();
  if (!facts.appimage.empty() && fs::path(facts.appimage).is_absolute() && appdir.is_absolute() &&
      inside(exe, appdir) && mounted_from(facts.mountinfo, appdir.string(), facts.appimage)) {
    return facts.appimage;
  }
  return exe;
}

Result<std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Result<std::string>::fail("cannot find the executable: " + ec.message());
  ExecutableFacts facts;
  facts.exe = exe.string();
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (appimage && *appimage && appdir && *appdir) {
    facts.appimage = appimage;
    facts.appdir = appdir;
    facts.mountinfo = read_all("/proc/self/mountinfo");
  }
  return launched_executable(facts);
}

}  // namespace fw
