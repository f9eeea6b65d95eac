// Prints how long a 3840x2160 RGBA image takes to reach the page: over the
// resource route and through the image command. Run under a display:
//   xvfb-run -a dbus-run-session -- ./fw_transfer_bench
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/app.h"

namespace {

// At four bytes a pixel this makes 3840 * 2160 * 4 = 33,177,600 bytes per transfer.
constexpr std::uint32_t kWidth = 3840, kHeight = 2160;

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/fw-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  if (!mkdtemp(tmpl)) return 2;
  // Set before the app is built, because GLib remembers the user directories after first looking
  // them up.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(var, (std::string(tmpl) + "/" + var).c_str(), 1);
  }
  const std::string script = read_file(FW_BENCH_DIR "/transfer.js");
  auto image = std::make_shared<fw::Image>();
  image->width = kWidth, image->height = kHeight;
  image->rgba.resize(std::size_t{kWidth} * kHeight * 4);
  // Fills the image with varied bytes that depend on their index, so a shifted or cut transfer
  // shows up in the samples: byte 0 is 0 and byte 1 is 187.
  for (std::size_t i = 0; i < image->rgba.size(); ++i)
    image->rgba[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);

  fw::AppConfig cfg;
  cfg.identifier = "org.example.FwTransferBench";
  cfg.scheme = "fwbench";
  fw::WindowDefinition def;
  def.width = 320, def.height = 240;
  cfg.windows.push_back(def);
  cfg.assets = [&](const std::string& path) -> std::optional<fw::AssetResponse> {
    fw::AssetResponse r;
    if (path == "/index.html") {
      r.mime = "text/html";
      r.body = "<!doctype html><meta charset=utf-8><script src=transfer.js></script>";
    } else if (path == "/transfer.js") {
      r.mime = "text/javascript";
      r.body = script;
    } else {
      return std::nullopt;
    }
    return r;
  };
  fw::Json report;
  fw::AppBuilder b;
  b.invoke_handler([&](fw::App& app, const fw::InvocationPtr& call) {
    if (call->command() == "make_image") {
      call->resolve(app.resources().add(image));
    } else if (call->command() == "image_probe") {
      fw::Json samples = fw::Json::array();
      // Each sample is an [offset, value] pair. The first and last bytes are included so that a
      // truncated copy is noticed.
      for (std::size_t at : {std::size_t{0}, std::size_t{12345}, image->rgba.size() / 2, image->rgba.size() - 1}) {
        samples.push_back({at, image->rgba[at]});
      }
      call->resolve(fw::Json{{"length", image->rgba.size()}, {"samples", samples}});
    } else if (call->command() == "report") {
      report = call->args();
      call->resolve();
      app.exit(0);
    } else {
      // False tells the framework that this handler does not know the command.
      return false;
    }
    return true;
  });
  auto built = b.build(std::move(cfg), argc, argv);
  if (!built.ok()) return 2;
  auto& app = *built.value();
  // A page that does not report within two minutes ends the run with code 3. The pointer stays
  // valid because the built app outlives the loop.
  g_timeout_add_seconds(
      120,
      [](gpointer p) -> gboolean {
        static_cast<fw::App*>(p)->exit(3);
        return G_SOURCE_REMOVE;
      },
      &app);
  const int code = fw::run(app, {});
  std::printf("%ux%u RGBA (%zu bytes), ms per transfer: %s\n", kWidth, kHeight, image->rgba.size(),
              report.dump().c_str());
  std::string cleanup = std::string("rm -rf ") + tmpl;
  (void)std::system(cleanup.c_str());
  // Success needs both a clean loop exit and a report without an error key. After a timeout the
  // report is still null, so the exit code is what makes the run fail.
  return code == 0 && !report.contains("error") ? 0 : 1;
}
