// Figures for paste and capture against the X11 peer with the real xdotool:
// median and worst of 20 runs. Run under scripts/with-x11.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include "clipboard/clipboard.h"
#include "clipboard/paste.h"
#include "clipboard/selection_capture.h"
#include "clipboard/x11/x11_clipboard.h"
#include "peer_process.h"

using namespace quillory;
using Steady = std::chrono::steady_clock;

namespace {

// Main lowers this before the first measurement, so it is the loop count of each figure below.
int kRuns = 20;  // --smoke: 1

// Both window steps succeed at once, so the paste figure holds no time for a real window to hide.
class AlreadyHidden : public PasteWindowOps {
 public:
  fw::Status hide_app_for_focus_restore(const std::string&) override { return fw::ok_status(); }
  fw::Status wait_for_window_hidden(const std::string&) override { return fw::ok_status(); }
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One machine-readable line per figure, for scripts/bench.
void figure(const char* name, double value) {
  std::printf("FIGURE {\"name\":\"%s\",\"value\":%.1f,\"unit\":\"ms\",\"goal\":null}\n", name, value);
}

// The samples come by value because they are sorted in place. With 20 of them the median is index
// 10, the upper of the two middle values. Failed runs are only counted, and when no run succeeded
// no FIGURE line is printed at all.
void report(const char* what, const char* figure_name, std::vector<double> samples, int failures) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    std::printf("%s: no successful run (%d failures)\n", what, failures);
    return;
  }
  std::printf("%s: median %.1f ms, worst %.1f ms over %zu runs (%d failures)\n", what, samples[samples.size() / 2],
              samples.back(), samples.size(), failures);
  figure(figure_name, samples[samples.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--smoke") kRuns = 1;
  auto opened = x11::open_x11_clipboard();
  if (!opened) {
    std::fprintf(stderr, "no X display: %s\n", opened.error().c_str());
    return 1;
  }
  Clipboard clipboard(std::move(opened));

  std::mutex mu;
  // The paste emits from its own thread, hence the lock in emit. This thread reads the list only
  // after paste.wait().
  std::vector<std::string> events;
  EventEmitter emit = [&](const std::string& event, fw::Json payload) -> fw::Status {
    std::lock_guard lock(mu);
    events.push_back(event + "|" + (payload.is_string() ? payload.get<std::string>() : payload.dump()));
    return fw::ok_status();
  };

  {
    nativetest::Peer peer({"--activate"});
    std::vector<double> samples;
    int failures = 0;
    PasteDeps deps;
    deps.window = std::make_shared<AlreadyHidden>();
    deps.emit = emit;
    for (int i = 0; i < kRuns; ++i) {
      clipboard.write_text("bench paste " + std::to_string(i));
      events.clear();
      auto start = Steady::now();
      // The paste runs on a second thread so that this one can time the arrival of the key at the
      // peer. Timing the return of the call would add the work it does after the key.
      auto paste = std::async(std::launch::async, [&] { verify_window_hidden_then_paste(deps); });
      auto key = peer.wait_for("KEY", std::chrono::seconds(3));
      auto reached = Steady::now();
      paste.wait();
      // Lets the peer finish this paste before the next round rewrites the clipboard.
      peer.wait_for("PASTED", std::chrono::seconds(3));
      // A successful paste emits nothing, so any event marks a failed run, as does a KEY line that
      // did not come within 3 s.
      if (key.empty() || !events.empty()) {
        ++failures;
      } else {
        samples.push_back(ms(reached - start));
      }
    }
    report("paste: verified hide to Ctrl+V at the target", "paste: hidden window to Ctrl+V at the target", samples,
           failures);
  }
  {
    nativetest::Peer peer({"--activate", "--copy-text", "bench capture"});
    std::vector<double> samples;
    int failures = 0;
    auto deps = selection_capture_deps([&] { return clipboard.read_text(); }, emit);
    // Running the body inline means the event is already in the list when the capture call
    // returns, so the second clock reading covers the whole capture.
    deps.start = [](const std::string&, std::function<void()> body) -> fw::Status {
      body();
      return fw::ok_status();
    };
    for (int i = 0; i < kRuns; ++i) {
      clipboard.write_text("before capture " + std::to_string(i));
      events.clear();
      auto start = Steady::now();
      capture_selection_as_note(deps);
      auto done = Steady::now();
      acknowledge_selection_capture_renderer_event();
      if (events != std::vector<std::string>{"capture-selection-as-note|bench capture"}) {
        ++failures;
      } else {
        samples.push_back(ms(done - start));
      }
    }
    report("capture: Alt+S dispatch to capture-selection-as-note", "selection capture: Alt+S to the Note event",
           samples, failures);
  }
  {
    // A process holding 10,000 descriptors and no pseudo-terminal: the
    // terminal check stops at its bounds.
    std::vector<int> held;
    // The descriptor limit may end this early. The number really held is printed below, because
    // the figure's name says 10,000 in any case.
    for (int i = 0; i < 10'000; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
      // The result is dropped: a check that gives up at its bounds is still a valid sample, so no
      // failures are counted here.
      auto start = Steady::now();
      (void)process_facts(static_cast<std::uint32_t>(::getpid()));
      samples.push_back(ms(Steady::now() - start));
    }
    for (int fd : held) ::close(fd);
    std::printf("(%zu descriptors held)\n", held.size());
    report("terminal check of a process with 10,000 descriptors", "terminal check: 10,000 descriptors", samples, 0);
  }
  return 0;
}
