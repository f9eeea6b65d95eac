/*
 * Checks the image bytes before asking the user for a place, then turns the answer into a local
 * path, checks its extension and writes the bytes there. A cancelled dialog is a success holding
 * false, while refused input and write errors are failures with their own text. The replaceable
 * dialog is copied out under its mutex, so the lock is not held while a dialog waits for the user.
 */
#include "app/save_png.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "app/component_calls.h"

namespace quillory {
namespace {

std::mutex g_save_dialog_mutex;
SaveDialog g_save_dialog;

}  // namespace

SaveDialog current_save_dialog() {
  std::lock_guard lock(g_save_dialog_mutex);
  if (g_save_dialog) return g_save_dialog;
  return show_save_dialog;
}

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A plain path, or a file: URL naming this machine; nothing else is local.
std::optional<std::filesystem::path> local_save_path(const std::string& chosen) {
  if (chosen.empty()) return std::nullopt;
  // The leading slash is tested first, so /tmp/a:b.png is a path without a scheme lookup.
  const char* scheme = chosen.front() == '/' ? nullptr : g_uri_peek_scheme(chosen.c_str());
  if (!scheme) return std::filesystem::path(chosen);
  if (std::strcmp(scheme, "file") != 0) return std::nullopt;

  char* host = nullptr;
  GError* error = nullptr;
  char* filename = g_filename_from_uri(chosen.c_str(), &host, &error);
  if (error) g_error_free(error);
  std::optional<std::filesystem::path> path;
  if (filename && (!host || *host == '\0' || std::strcmp(host, "localhost") == 0))
    path = std::filesystem::path(filename);
  g_free(filename);
  g_free(host);
  return path;
}

// The text after the final name's last dot; a leading only dot is no extension.
bool has_png_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  // The three-iterator comparison below reads as many characters of "png" as ext has, so the
  // length must match first.
  if (ext.size() != 3) return false;
  return std::equal(ext.begin(), ext.end(), "png", [](char a, char b) { return g_ascii_tolower(a) == b; });
}

fw::Status write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // The umask of 077 set in run cuts 0666 to 0600 for a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      return error;
    }
    // A write may take only part of the bytes; the next round continues after them.
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return fw::ok_status();
}

}  // namespace

void set_save_dialog(SaveDialog dialog) {
  std::lock_guard lock(g_save_dialog_mutex);
  g_save_dialog = std::move(dialog);
}

fw::Result<bool> save_png_image_file(fw::App& app, const std::string& default_filename,
                                     const std::vector<std::uint8_t>& png_bytes, const SaveDialog& dialog) {
  using R = fw::Result<bool>;
  // The size test comes first because the comparison reads eight bytes.
  if (png_bytes.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), png_bytes.begin())) {
    return R::fail("Image data is not a PNG");
  }
  auto answer = dialog(app, SaveDialogRequest{default_filename, "PNG Image", {"png"}});
  if (!answer) return R::fail(answer.error());
  const auto& chosen = answer.value();
  if (!chosen) return false;
  auto path = local_save_path(*chosen);
  if (!path) return R::fail("Save path is not a local filesystem path");
  if (!has_png_extension(*path)) return R::fail("Save path must use a .png extension");
  if (auto written = write_file(*path, png_bytes); !written)
    return R::fail("Failed to write PNG image: " + written.error());
  return true;
}

}  // namespace quillory
