// The real web view under X: a fixture page served over the app scheme
// checks its platform and reports back over the channel.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include "framework/app.h"
#include "framework/components/log.h"

namespace {

// Built as a process starts it; a page that never reports ends the run with 99.
fw::Result<std::unique_ptr<fw::App>> build_with_deadline(fw::AppBuilder& b, fw::AppConfig cfg) {
  // The app keeps argv until it runs, as it would main's.
  static char arg0[] = "fw_webview_test";
  static char* argv[] = {arg0, nullptr};
  auto built = b.build(std::move(cfg), 1, argv);
  if (built.ok()) {
    // The timer holds a plain pointer, so the caller must keep the returned app alive while the
    // main loop runs.
    g_timeout_add_seconds(
        60,
        [](gpointer p) -> gboolean {
          static_cast<fw::App*>(p)->exit(99);
          return G_SOURCE_REMOVE;
        },
        built.value().get());
  }
  return built;
}

// A missing file gives an empty string, which is why the fixture test asserts that its page and
// script are not empty.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records the order of lifecycle calls in a vector it does not own; the vector must outlive the
// app that owns this component.
struct Probe : fw::Component {
  std::vector<std::string>* log;
  explicit Probe(std::vector<std::string>* l) : log(l) {}
  std::string name() const override { return "probe"; }
  void setup(fw::App&) override { log->push_back("setup"); }
  void on_window_created(fw::App&, fw::Window& w) override { log->push_back("window:" + w.label()); }
  void on_run_event(fw::App&, fw::RunEvent& ev) override {
    // Other run events pass by unrecorded, so the expected order stays short and exact.
    if (ev.kind == fw::RunEvent::Kind::Exit) log->push_back("exit");
  }
};

TEST(WebView, FixturePageOverAppScheme) {
  char tmpl[] = "/tmp/fw-webview-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // Sends the app's data, config, cache and state below the temporary directory. This must come
  // before the app is built, as GLib caches these paths.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(var, (home + "/" + var).c_str(), 1);
  }
  const std::string page = read_file(FW_FIXTURE_DIR "/index.html");
  const std::string script = read_file(FW_FIXTURE_DIR "/app.js");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(script.empty());

  // The lambdas below capture these variables by reference. They are declared before the app, so
  // they are destroyed after it.
  std::vector<std::string> order;
  fw::Json report;
  int page_starts = 0;
  bool shadow_drawn = false;

  fw::AppConfig cfg;
  cfg.identifier = "org.example.FwWebviewTest";
  cfg.product_name = "FwWebviewTest";
  cfg.version = "0.1.0";
  cfg.scheme = "fwtest";
  fw::WindowDefinition def;
  def.title = "fixture";
  def.width = 320, def.height = 240, def.min_width = 320, def.min_height = 240;
  def.transparent = true;
  def.decorations = false;
  // A 4 by 4 icon with four bytes a pixel, 64 bytes in all.
  def.icon_rgba.assign(4 * 4 * 4, 0x80);
  def.icon_width = def.icon_height = 4;
  cfg.windows.push_back(def);
  // WebKit loads every module in the web module's directory: one an earlier
  // version left there under another name goes.
  const auto module_dir = std::filesystem::path(g_get_user_runtime_dir()) / cfg.identifier / "web-module";
  std::filesystem::create_directories(module_dir);
  std::filesystem::permissions(module_dir, std::filesystem::perms::owner_all);
  const auto stale_module = module_dir / "libearlier.so";
  { std::ofstream(stale_module) << "not a module"; }
  cfg.assets = [&](const std::string& path) -> std::optional<fw::AssetResponse> {
    fw::AssetResponse r;
    if (path == "/index.html") {
      r.mime = "text/html";
      r.body = page;
      // A strict policy: the shim and the host's event delivery must not need
      // inline script or eval.
      r.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
    } else if (path == "/app.js") {
      r.mime = "text/javascript";
      r.body = script;
    } else {
      // Only the page and its script exist; other paths have no asset.
      return std::nullopt;
    }
    return r;
  };

  fw::AppBuilder b;
  b.component(std::make_unique<Probe>(&order));
  b.component(std::make_unique<fw::log::LogComponent>(fw::log::LogConfig{{"fixture"}}));
  int close_requests = 0;
  std::string off_main_error;
  int focus_events = 0;
  b.on_window_event([&](fw::Window&, fw::WindowEvent& ev) {
    if (ev.kind == fw::WindowEvent::Kind::Focused) ++focus_events;
    if (ev.kind == fw::WindowEvent::Kind::CloseRequested) {
      ++close_requests;
      // Holding the close keeps the window and app alive, so the run ends through the timer's exit
      // code and not through this request.
      ev.prevent_close();
    }
  });
  b.setup([&](fw::App&) { order.push_back("hook"); });
  b.on_page_load([&](fw::Window&, fw::PageLoad kind, const std::string&) {
    if (kind == fw::PageLoad::Started) ++page_starts;
  });
  // The page drives the test through these commands. An answer may come later than the handler's
  // return, as long as something still holds the call; false means the command is unknown here.
  b.invoke_handler([&](fw::App& app, const fw::InvocationPtr& call) {
    const auto& cmd = call->command();
    if (cmd == "fail") {
      call->reject("plain failure text");
    } else if (cmd == "echo") {
      call->resolve(call->args());
    } else if (cmd == "emit_event") {
      // The quote, the closing script tag and ${x} would break the event if it were pasted into
      // script or template text. The report must show them unchanged.
      app.emit("fixture-event", fw::Json{{"n", 42}, {"text", "quote \" and </script> ${x}"}});
      call->resolve();
    } else if (cmd == "make_image") {
      auto image = std::make_shared<fw::Image>(fw::Image{2, 1, {1, 2, 3, 4, 250, 251, 252, 253}, {}});
      // The PNG form and the digest are optional. A page that passes png as false gets an image
      // with neither, which is how the two "no" errors are reached.
      if (call->args().value("png", true)) {
        // Encoded a little later, as a creator working on a worker would.
        auto encoded = std::make_shared<std::promise<std::shared_ptr<const std::vector<std::uint8_t>>>>();
        // The future is attached before the encoding has finished, so a reader of the PNG has to
        // wait about 50 ms for the worker. The promise is shared with the worker because the
        // handler returns first.
        image->png = encoded->get_future().share();
        app.spawn_blocking([encoded] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          encoded->set_value(std::make_shared<const std::vector<std::uint8_t>>(
              std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 7}));
        });
        std::promise<std::string> digest;
        image->rgba_sha256 = digest.get_future().share();
        // The value lives in the shared state, so the local promise may go away. Sixty-four c's
        // are not the pixels' real hash: seeing them in the page proves the supplied digest is
        // passed on, not computed.
        digest.set_value(std::string(64, 'c'));
      }
      call->resolve(app.resources().add(image));
    } else if (cmd == "bytes_reply") {
      const std::string how = call->args().value("how", "");
      if (how == "url") {
        call->resolve_bytes({{"url", call->args().value("url", "")}});
      } else if (how == "lost") {
        // No buffer was sent under this token, so the page must get an error instead of waiting
        // for ever.
        call->resolve_bytes({{"token", 987654}});
      } else {
        const std::string text = call->args().value("text", "");
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
        // The reply array has two slots, 0 and 1. Slot 1 holds the null that the text replaces;
        // slot 2 is one past the end and must be refused as malformed.
        const int at = how == "bad slot" ? 2 : 1;
        // Capturing the call by value keeps it alive until the buffer has a token. If the last
        // holder let go earlier, the call would reject itself as unanswered.
        app.send_buffer(call->window_label(), bytes, [call, at](std::optional<std::uint64_t> token) {
          if (!token) return call->reject("the buffer was not handed over");
          call->resolve_bytes({{"token", *token}, {"text", true}, {"at", at}}, fw::Json::array({"kept", nullptr}));
        });
      }
    } else if (cmd == "send_focus") {
      // Focus in twice, out twice, in again: the page hears each change once.
      GtkWidget* widget = GTK_WIDGET(app.window("main")->gtk_window());
      for (bool in : {true, true, false, false, true}) {
        GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
        e->focus_change.in = in;
        // gdk_event_free drops a reference to the event's window, so the event needs one of its
        // own.
        e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        gtk_widget_send_focus_change(widget, e);
        gdk_event_free(e);
      }
      app.emit("focus-done", nullptr);
      call->resolve();
    } else if (cmd == "report") {
      report = call->args();
      call->resolve();
      // Other roads out: a window close and SIGTERM both only ask.
      fw::Window* w = app.window("main");
      // Frameless with a shadow: drawn by the client, so a title bar of its own.
      shadow_drawn = gtk_window_get_titlebar(w->gtk_window()) != nullptr;
      // Calls a window operation from a second thread to get its error. The join makes the string
      // complete before the handler goes on.
      std::thread([&] { off_main_error = w->hide().error(); }).join();
      gtk_window_close(w->gtk_window());
      // By default SIGTERM kills the process, so reaching the checks at all shows that the host
      // turned it into an exit request.
      raise(SIGTERM);
      // The 300 ms give the close and the signal time to pass through the main loop before the
      // real exit. Code 7 is told apart from the held code 0 and the deadline's 99.
      g_timeout_add(
          300,
          [](gpointer p) -> gboolean {
            static_cast<fw::App*>(p)->exit(7);
            return G_SOURCE_REMOVE;
          },
          &app);
    } else {
      return false;
    }
    return true;
  });

  auto built = build_with_deadline(b, std::move(cfg));
  ASSERT_TRUE(built.ok()) << built.error();
  auto& app = *built.value();

  int held_requests = 0;
  const int code = fw::run(app, [&](fw::App&, fw::RunEvent& ev) {
    // Only requests with code 0 are held back; the timer's exit with 7 must get through or the
    // loop would not end.
    if (ev.kind == fw::RunEvent::Kind::ExitRequested && ev.code == 0) {
      ++held_requests;
      ev.prevent_exit();
    }
  });
  ASSERT_EQ(code, 7) << "the page never reported";
  EXPECT_EQ(close_requests, 1);
  // The close was prevented by the window handler, so the single request counted here comes from
  // SIGTERM.
  EXPECT_EQ(held_requests, 1);
  EXPECT_EQ(off_main_error, "window operations must run on the main thread");
  // The component is set up before the window exists, and the builder's setup hook runs after the
  // window was created.
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "window:main", "hook", "exit"}));
  EXPECT_EQ(page_starts, 1);

  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["bridge"], "desktop,invoke,listen,resourceUrl");
  EXPECT_EQ(report["secure"], true);
  EXPECT_EQ(report["evalBlocked"], true);                            // the policy header is in force
  // The first four bytes of the digest, ba 78 16 bf in hex.
  EXPECT_EQ(report["digest"], fw::Json::parse("[186,120,22,191]"));  // sha256("abc")
  EXPECT_EQ(report["uuid"], true);
  EXPECT_EQ(report["locks"], true);
  EXPECT_EQ(report["storage"], true);
  EXPECT_EQ(report["rejection"], "plain failure text");
  EXPECT_EQ(report["rejectionType"], "string");
  EXPECT_EQ(report["unknown"], "Command here not found");
  EXPECT_EQ(report["echo"], fw::Json::parse(R"({"bytes":[1,2,255]})"));
  // The raw string needs the delimiter j, because the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(report["deep"],
            fw::Json::parse(
                R"j({"ok":false,"error":"malformed host call: JSON nested too deeply (more than 256 levels)"})j"));
  EXPECT_EQ(report["event"], fw::Json::parse(R"({"n":42,"text":"quote \" and </script> ${x}"})"));
  EXPECT_FALSE(report.contains("unlistenedCalled"));
  EXPECT_EQ(report["logRecord"], fw::Json::parse(R"({"level":4,"message":"hello from the page at fixture"})"));
  EXPECT_EQ(report["imageSize"], fw::Json::parse(R"({"width":2,"height":1})"));
  EXPECT_EQ(report["imageBytes"], fw::Json::parse("[1,2,3,4,250,251,252,253]"));
  EXPECT_EQ(report["rgbaType"], "[object ArrayBuffer]");
  EXPECT_EQ(report["rgbaBytes"], fw::Json::parse("[1,2,3,4,250,251,252,253]"));
  EXPECT_EQ(report["rgbaRouteFetches"], 0);
  EXPECT_EQ(report["rgbaUnknown"], "resource id 999 is invalid");
  EXPECT_EQ(report["pngType"], "[object ArrayBuffer]");
  // These are the nine bytes the worker delivered late, so the page did wait for the encoder.
  EXPECT_EQ(report["pngBytes"], fw::Json::parse("[137,80,78,71,13,10,26,10,7]"));
  EXPECT_EQ(report["pngUnknown"], "resource id 999 is invalid");
  EXPECT_EQ(report["pngNone"], "the image has no PNG form");
  // The umlaut and the sharp s take two bytes each in UTF-8, so this also checks that the bytes
  // were decoded as text.
  EXPECT_EQ(report["bytesInSlot"], fw::Json::parse(R"(["kept","grüße"])"));
  EXPECT_EQ(report["bytesByUrl"], fw::Json::parse("[1,2,3,4,250,251,252,253]"));
  EXPECT_EQ(report["bytesLost"], "the data of bytes_reply did not arrive");
  EXPECT_EQ(report["bytesBadSlot"], "malformed reply to bytes_reply");
  EXPECT_EQ(report["pixelDigest"], std::string(64, 'c'));
  EXPECT_EQ(report["pixelDigestNone"], "the image has no digest");
  // Real focus changes may interleave; the synthetic ones end focused.
  EXPECT_GE(focus_events, 5);
  const fw::Json& focus = report["focus"];
  ASSERT_TRUE(focus.is_array() && !focus.empty()) << focus.dump();
  for (std::size_t i = 1; i < focus.size(); ++i) EXPECT_NE(focus[i], focus[i - 1]) << focus.dump();
  EXPECT_EQ(focus.back(), true);
  EXPECT_EQ(report["popup"], true);
  EXPECT_EQ(report["origin"], "fwtest://localhost");
  EXPECT_TRUE(shadow_drawn);
  EXPECT_EQ(report["kept"], true);
  EXPECT_TRUE(std::filesystem::exists(app.log_dir() / "app.log"));
  // The planted module must be gone and the framework's own module must be in the same directory.
  EXPECT_FALSE(std::filesystem::exists(stale_module));
  EXPECT_TRUE(std::filesystem::exists(module_dir / "fw_web_module.so"));
  std::filesystem::remove_all(home);
}

// The kernel lists the path of each mapped file here, so part of a library's name is enough to
// find it.
bool mapped_in_this_process(const std::string& library) {
  return read_file("/proc/self/maps").find(library) != std::string::npos;
}

// Without GL in the host the GL driver stays out of it, and the web process,
// which needs EGL, still starts with the user's own environment and runs the page.
// (On its own process, as ctest runs it: a driver an earlier test loaded stays mapped.)
TEST(WebView, HostWithoutGlLeavesTheDriverOutAndWebProcessesTheirEnvironment) {
  char tmpl[] = "/tmp/fw-webview-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(var, (home + "/" + var).c_str(), 1);
  }
  // Cleared so that a value found later was set by the host in this process and not inherited from
  // the shell that started the test.
  unsetenv("GDK_GL");
  unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  const std::string vendors = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  // Limits the EGL vendor lookup to Mesa. The host must leave this user setting as it is.
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", vendors.c_str(), 1);

  fw::AppConfig cfg;
  cfg.identifier = "org.example.FwNoGlTest";
  cfg.product_name = "FwNoGlTest";
  cfg.version = "0.1.0";
  cfg.scheme = "fwtest";
  cfg.web_engine.acceleration = fw::HardwareAcceleration::Disabled;
  cfg.web_engine.cpu_painting = true;
  // The setting under test: together with the disabled acceleration and CPU painting above, the
  // host has no use for GL.
  cfg.web_engine.ui_process_gl = false;
  fw::WindowDefinition def;
  def.title = "no-gl";
  def.width = def.height = def.min_width = def.min_height = 200;
  cfg.windows.push_back(def);
  cfg.assets = [](const std::string& path) -> std::optional<fw::AssetResponse> {
    if (path != "/index.html") return std::nullopt;
    fw::AssetResponse r;
    r.mime = "text/html";
    // This page carries no content security policy, so its inline script may run, unlike in the
    // fixture test.
    r.body = "<p>page</p><script>window.__HOST_BRIDGE__.invoke('report', {ran: true});</script>";
    return r;
  };

  fw::Json report;
  std::map<std::string, std::string> environment;
  // Starts as true, so the check below fails if the handler did not run.
  bool driver_mapped = true;
  fw::AppBuilder b;
  b.invoke_handler([&](fw::App& app, const fw::InvocationPtr& call) {
    if (call->command() != "report") return false;
    report = call->args();
    // Read while the page is running, when the web process has already been started. The "(unset)"
    // text keeps a missing variable apart from an empty one.
    for (const char* var : {"GDK_GL", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES"}) {
      const char* value = getenv(var);
      environment[var] = value ? value : "(unset)";
    }
    // Looks for Mesa's EGL library and its software renderer, either of which would mean that the
    // host had loaded the driver.
    driver_mapped = mapped_in_this_process("libEGL_mesa") || mapped_in_this_process("swrast_dri");
    call->resolve();
    app.exit(7);
    return true;
  });
  auto built = build_with_deadline(b, std::move(cfg));
  ASSERT_TRUE(built.ok()) << built.error();
  auto& app = *built.value();
  // The empty callback holds no exit request, so the handler's exit code 7 comes straight back; 99
  // would mean the deadline ran out.
  ASSERT_EQ(fw::run(app, [](fw::App&, fw::RunEvent&) {}), 7) << "the page never reported";
  EXPECT_EQ(report["ran"], true);
  EXPECT_EQ(environment, (std::map<std::string, std::string>{{"GDK_GL", "(unset)"},
                                                             {"__EGL_VENDOR_LIBRARY_DIRS", "(unset)"},
                                                             {"__EGL_VENDOR_LIBRARY_FILENAMES", vendors}}));
  EXPECT_FALSE(driver_mapped);
  std::filesystem::remove_all(home);
}

}  // namespace
