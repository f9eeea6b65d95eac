// Prints figures for reading and fingerprinting large clipboard images put
// there by a peer (xclip), and the CPU an idle poll costs. Needs $DISPLAY.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "clipboard/bounded_read.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_poller.h"
#include "clipboard/png_codec.h"
#include "clipboard/x11/x11_clipboard.h"

using namespace quillory;
using Steady = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // statm counts pages, so the page size in KiB converts them: with 4096-byte pages, 2560 resident
  // pages give 10240 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The six characters of the label are cut off; stol then passes over the blanks and stops
    // before the unit. A status without this line gives 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writing 5 here sets the kernel's peak resident mark back to the current usage, so a later
// peak_kib() covers only what ran since.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User plus system time of the whole process, so work done on read threads is counted along with
// the calling thread's.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A screenshot-like picture: flat areas, gradients and some noise.
ClipboardImage picture(std::uint32_t w, std::uint32_t h) {
  // Widening w first makes the whole product a size_t: 8000 by 8000 gives 256,000,000 bytes.
  ClipboardImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  // The fixed seed gives the same pixels on each run, so figures from different runs can be
  // compared.
  std::mt19937 random(1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &image.rgba[(std::size_t{y} * w + x) * 4];
      // Noise goes by tiles of 64 by 64 pixels, one in five along a row or column: tile (0,0) with
      // sum 0 and tile (2,3) with sum 5 are noisy, tile (1,0) is not.
      const bool noisy = (x / 64 + y / 64) % 5 == 0;
      p[0] = noisy ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x + y) / 8);
      p[3] = 255;
    }
  }
  return image;
}

// One machine-readable line per figure, for scripts/bench; goal is JSON (a string or null).
void figure(const std::string& name, double value, const char* unit, const char* goal) {
  std::printf("FIGURE {\"name\":\"%s\",\"value\":%.3f,\"unit\":\"%s\",\"goal\":%s}\n", name.c_str(), value, unit, goal);
}

void peer_owns(const std::string& bytes, const std::string& target) {
  auto path = std::filesystem::temp_directory_path() / "quillory-clipboard-bench.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before xclip
  // opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::system(("xclip -selection clipboard -t '" + target + "' -i " + path.string()).c_str());
  // xclip serves the selection from the background; the pause gives it time to take ownership
  // before a caller starts reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::remove(path);
}

#ifdef QUILLORY_SELECTION_REQUESTOR
// A requestor asking for our text as fast as the X server takes it, for
// `seconds`: the memory it costs, how long another reader waits meanwhile,
// and how long the clipboard takes to close under it.
void request_flood(std::unique_ptr<Clipboard>& clipboard, int seconds) {
  if (!clipboard->write_text("flooded text")) return;
  // The pipe is the requestor's standard input, which carries the command below; exec puts the
  // requestor in the shell's place, so pclose waits for it directly.
  FILE* flood = ::popen("exec " QUILLORY_SELECTION_REQUESTOR " >/dev/null", "w");
  if (!flood) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long baseline = rss_kib();
  // The baseline and the reset come after the text is owned and the requestor has started, so the
  // growth leaves out the cost of both.
  reset_peak();
  std::fputs("FLOOD\n", flood);
  // Output to a pipe is buffered; without the flush the requestor would not see the command until
  // the pipe is closed.
  std::fflush(flood);
  const auto until = Steady::now() + std::chrono::seconds(seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  // Asked on a thread of its own, so the flood lasts its time however long the answer takes.
  auto asked = std::async(std::launch::async, [] {
    const auto begun = Steady::now();
    // The time limit ends a reader that gets no answer, so asked.get() below cannot wait on it for
    // good.
    FILE* reader = ::popen("timeout 10 xclip -selection clipboard -o", "r");
    char answer[64] = {};
    const bool got = reader && std::fgets(answer, sizeof answer, reader) != nullptr;
    if (reader) ::pclose(reader);
    return std::make_pair(got, std::chrono::duration<double, std::milli>(Steady::now() - begun).count());
  });
  std::this_thread::sleep_until(until);
  // Taken before asked.get(), so a slow reader does not stretch the period in which memory is
  // measured.
  const double growth = (peak_kib() - baseline) / 1024.0;
  const auto [got, waited] = asked.get();
  // The requestor is still running at this point: the time covers shutdown and destruction under
  // load, and its pipe is closed only afterwards.
  const auto closing = Steady::now();
  clipboard->shutdown();
  clipboard.reset();
  const double closed = std::chrono::duration<double, std::milli>(Steady::now() - closing).count();
  ::pclose(flood);
  std::printf("request flood for %d s: rss +%.1f MiB, another reader %s after %.0f ms, closed in %.0f ms\n", seconds,
              growth, got ? "answered" : "NOT answered", waited, closed);
  figure("host: RSS growth during a 5 s request flood", growth, "MiB", "\"< 16\"");
  // Without an answer the full ten seconds of the reader's limit are reported, so a reader that
  // fails quickly cannot pass for a fast one.
  figure("host: another reader's wait during a request flood", got ? waited : 10'000, "ms", "\"< 250\"");
  figure("host: closing the clipboard during a request flood", closed, "ms", "\"< 250\"");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // --smoke: one run at the smallest size, to check the figures still come out.
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  const int runs = smoke ? 1 : 3;
  auto opened = x11::open_x11_clipboard();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  Clipboard clipboard(std::move(opened));
  // One poll's worth of work: a text read, whose answer is dropped, then an image fingerprint,
  // each on its own read thread and under the default timeout.
  auto poll = [&] {
    (void)run_clipboard_read_with_timeout([&] { return read_clipboard_text(clipboard); });
    return run_clipboard_read_with_timeout([&] { return read_clipboard_image_fingerprint(clipboard); });
  };

  const auto sizes = smoke ? std::vector<std::pair<unsigned, unsigned>>{{320u, 180u}, {64u, 64u}}
                           : std::vector<std::pair<unsigned, unsigned>>{{3840u, 2160u}, {8000u, 8000u}};
  // In --smoke the sizes are small but the figures keep their names.
  const char* labels[] = {"3840x2160", "8000x8000"};
  for (std::size_t size_index = 0; size_index < sizes.size(); ++size_index) {
    const auto [w, h] = sizes[size_index];
    const std::string label = labels[size_index];
    std::vector<double> walls;
    std::string png;
    {
      // The inner block frees the raw pixels and the encoder's buffer before the baseline is
      // taken; only the PNG bytes stay.
      auto encoded = encode_png(picture(w, h));
      png.assign(encoded.value().begin(), encoded.value().end());
    }
    peer_owns(png, "image/png");
    for (int run = 0; run < runs; ++run) {
      const long baseline = rss_kib();
      reset_peak();
      const auto begun = Steady::now();
      const double cpu_before = cpu_ms();
      // Called directly on this thread, not through poll(), so a large image is timed to its end
      // even if it takes longer than the 500 ms a poll would wait.
      auto part = read_clipboard_image_fingerprint(clipboard);
      const double wall = std::chrono::duration<double, std::milli>(Steady::now() - begun).count();
      walls.push_back(wall);
      std::printf(
          "%ux%u png %.1f MB: read+fingerprint %.0f ms wall, %.0f ms cpu, rss before %ld MiB, "
          "peak %ld MiB, after %ld MiB  [%s]\n",
          w, h, png.size() / 1e6, wall, cpu_ms() - cpu_before, baseline / 1024, peak_kib() / 1024, rss_kib() / 1024,
          part ? part.value().substr(0, 24).c_str() : part.error().c_str());
    }
    std::sort(walls.begin(), walls.end());
    // The median of the sorted times: index 1 of three runs, index 0 of the single smoke run.
    figure("host: read + fingerprint of a " + label + " PNG", walls[walls.size() / 2], "ms", "null");
    if (size_index == 0) {
      const double before = cpu_ms();
      for (int i = 0; i < 10; ++i) poll();
      std::printf("idle poll with a %ux%u image, reading: %.1f ms cpu per poll\n", w, h, (cpu_ms() - before) / 10);
      // The poll loop itself, which skips the read while the owner is unchanged.
      auto deps = clipboard_poller_deps(std::shared_ptr<Clipboard>(&clipboard, [](Clipboard*) {}), CLIPBOARD_READ_GATE);
      // Events go nowhere here; reporting success lets the loop run without an application to
      // receive them.
      deps.emit = [](const std::string&, fw::Json) { return fw::ok_status(); };
      ClipboardPollLoop loop(deps);
      // A first poll outside the measurement takes in the current owner, so its read is not
      // charged to the ten idle polls that follow.
      loop.poll_once();
      const double watched = cpu_ms();
      for (int i = 0; i < 10; ++i) loop.poll_once();
      std::printf("idle poll with a %ux%u image, owner watched: %.2f ms cpu per poll\n", w, h,
                  (cpu_ms() - watched) / 10);
      figure("host: idle poll, " + label + " image on the clipboard", (cpu_ms() - watched) / 10, "ms CPU", "\"< 0.1\"");
    }
  }

  peer_owns("some clipboard text", "UTF8_STRING");
  const double before = cpu_ms();
  // Fifty polls are averaged because a single text poll costs little CPU; 100 ms in total would
  // give 2 ms each.
  for (int i = 0; i < 50; ++i) poll();
  const double per_poll = (cpu_ms() - before) / 50;
  std::printf("idle poll with text: %.2f ms cpu per poll\n", per_poll);
  figure("host: poll with text on the clipboard (reading)", per_poll, "ms CPU", "null");
  clipboard.clear();
  clipboard.shutdown();
#ifdef QUILLORY_SELECTION_REQUESTOR
  auto flooded = x11::open_x11_clipboard();
  if (flooded) {
    auto owner = std::make_unique<Clipboard>(std::move(flooded));
    // Handed over by reference to the owning pointer, so the flood can destroy the clipboard
    // itself and time that.
    request_flood(owner, smoke ? 1 : 5);
  }
#endif
  return 0;
}
