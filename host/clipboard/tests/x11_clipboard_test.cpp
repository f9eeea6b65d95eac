// Real round trips against an X server (run under xvfb-run) with xclip as an
// independent peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "clipboard/bounded_read.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_poller.h"
#include "clipboard/fingerprint.h"
#include "clipboard/png_codec.h"
#include "clipboard/x11/x11_clipboard.h"
#include "common/app_threads.h"
#include "native/peer_process.h"
#include "test_support.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("timeout 20 " + command).c_str(), "r");
  if (!pipe) return out;
  std::array<char, 65536> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

fs::path temp_file(const std::string& name, const std::string& bytes) {
  auto path = fs::temp_directory_path() / ("quillory-clip-test-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string xclip_out(const std::string& target) {
  return run_capture("xclip -selection clipboard -t '" + target + "' -o");
}

// xclip takes the selection and forks into the background to serve it.
void xclip_in(const std::string& bytes, const std::string& target) {
  auto path = temp_file("in", bytes);
  const int rc = std::system(("timeout 20 xclip -selection clipboard -t '" + target + "' -i " + path.string()).c_str());
  fs::remove(path);
  ASSERT_EQ(rc, 0);
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

ClipboardImage known_image(std::uint32_t w, std::uint32_t h, bool noise) {
  ClipboardImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 random(42);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    image.rgba[i] =
        noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i * 7 + (i % 4 == 3 ? 100 : 0));
  }
  return image;
}

class X11Clipboard : public testing::Test {
 protected:
  void SetUp() override {
    if (!fw::testing::require_display(fw::testing::display_named())) GTEST_SKIP() << "no X display";
    auto opened = x11::open_x11_clipboard();
    ASSERT_TRUE(opened) << opened.error();
    clipboard_ = std::make_unique<Clipboard>(std::move(opened));
    ASSERT_TRUE(clipboard_->clear());
  }
  void TearDown() override {
    if (clipboard_) {
      clipboard_->clear();
      clipboard_->shutdown();
    }
  }

  // A peer's write lands asynchronously; retry reads briefly until it shows.
  template <class Read>
  auto eventually(Read read) {
    auto result = read();
    for (int i = 0; i < 100 && !result; ++i) {
      std::this_thread::sleep_for(20ms);
      result = read();
    }
    return result;
  }

  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(X11Clipboard, WrittenTextIsReadByXclip) {
  const std::string text = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93";
  ASSERT_TRUE(clipboard_->write_text(text));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), text);
  EXPECT_EQ(xclip_out("STRING"), "h\xE9llo w\xF6rld ?");
  const auto targets = xclip_out("TARGETS");
  for (const char* target : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;
  }
  EXPECT_EQ(targets.find("image/png"), std::string::npos);
  // Our own content reads back too.
  EXPECT_EQ(clipboard_->read_text().value(), text);
}

TEST_F(X11Clipboard, XclipTextIsReadAsUtf8) {
  struct Case {
    std::string written, target, read;
  } cases[] = {
      {"\xC3\xA9", "UTF8_STRING", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "UTF8_STRING",
       "a\xEF\xBF\xBD"
       "b"},                                 // repaired, as the page decodes it
      {"caf\xE9", "STRING", "caf\xC3\xA9"},  // Latin-1 only owner
  };
  for (const auto& c : cases) {
    xclip_in(c.written, c.target);
    auto text = eventually([&] {
      auto r = clipboard_->read_text();
      return r && r.value() == c.read ? r : fw::Result<std::string>::fail(r ? "got " + r.value() : r.error());
    });
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), c.read) << c.target;
    EXPECT_EQ(clipboard_->read_image().error(), clipboard_text::kContentNotAvailable);
  }
}

TEST_F(X11Clipboard, HtmlIsServedWithItsPlainTextAlternative) {
  ASSERT_TRUE(clipboard_->write_html("<b>bold</b> move", std::string("bold move")));
  EXPECT_EQ(xclip_out("text/html"), "<b>bold</b> move");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "bold move");
  ASSERT_TRUE(clipboard_->write_html("<i>only</i>", std::nullopt));
  EXPECT_EQ(xclip_out("text/html"), "<i>only</i>");
  EXPECT_EQ(clipboard_->read_text().error(), clipboard_text::kContentNotAvailable);
}

TEST_F(X11Clipboard, ImagesRoundTripExactlyBothWays) {
  struct Case {
    const char* name;
    ClipboardImage image;
  } cases[] = {
      {"small, odd width, partial alpha", known_image(5, 3, false)},
      {"several MB through INCR", known_image(1500, 1000, true)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clipboard_->write_image(c.image)) << c.name;
    const auto served = xclip_out("image/png");
    auto decoded = decode_png(reinterpret_cast<const std::uint8_t*>(served.data()), served.size());
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error() << " (" << served.size() << " bytes)";
    EXPECT_EQ(decoded.value().rgba, c.image.rgba) << c.name;
    EXPECT_NE(xclip_out("TARGETS").find("image/png"), std::string::npos);

    auto png = encode_png(c.image);
    ASSERT_TRUE(png);
    if (c.image.width > 100) ASSERT_GT(png.value().size(), 4u * 1024 * 1024) << "must take xclip's INCR path";
    ASSERT_TRUE(clipboard_->clear());  // so the read below can only succeed once xclip owns it
    xclip_in(as_string(png.value()), "image/png");
    auto read = eventually([&] { return clipboard_->read_image(); });
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(read.value().width, c.image.width);
    EXPECT_EQ(read.value().height, c.image.height);
    EXPECT_EQ(read.value().rgba, c.image.rgba) << c.name;
    // xclip answers UTF8_STRING with the PNG bytes too: that is no text.
    auto text = clipboard_->read_text();
    ASSERT_FALSE(text) << c.name << ": read " << text.value().size() << " bytes as text";
    EXPECT_TRUE(is_expected_clipboard_content_miss(text.error())) << text.error();
    // The poller's reader, asked twice (the second answer skips the decode).
    const auto expected =
        image_fingerprint_part(c.image.width, c.image.height, c.image.rgba.data(), c.image.rgba.size());
    EXPECT_EQ(read_clipboard_image_fingerprint(*clipboard_).value(), expected) << c.name;
    EXPECT_EQ(read_clipboard_image_fingerprint(*clipboard_).value(), expected) << c.name;
  }
}

TEST_F(X11Clipboard, LargeTextThroughIncrBothWays) {
  std::string text;
  std::mt19937 random(7);
  while (text.size() < 6 * 1024 * 1024) text += "line " + std::to_string(random()) + " \xC3\xA9\n";
  ASSERT_TRUE(clipboard_->write_text(text));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);

  const std::string theirs = text + "theirs";
  xclip_in(theirs, "UTF8_STRING");
  auto read = eventually([&] {
    auto r = clipboard_->read_text();
    return r && r.value() == theirs ? r : fw::Result<std::string>::fail("not yet");
  });
  ASSERT_TRUE(read) << read.error();
}

TEST_F(X11Clipboard, NoOwnerAndClearedClipboardAreNotAvailable) {
  EXPECT_EQ(clipboard_->read_text().error(), clipboard_text::kContentNotAvailable);
  EXPECT_EQ(clipboard_->read_image().error(), clipboard_text::kContentNotAvailable);
  // The page answers these itself, by their kind.
  EXPECT_EQ(clipboard_->read_text().kind(), clipboard_kind::kNoContent);
  EXPECT_EQ(clipboard_->read_image().kind(), clipboard_kind::kNoContent);
  xclip_in("something", "UTF8_STRING");
  ASSERT_TRUE(eventually([&] { return clipboard_->read_text(); }));
  ASSERT_TRUE(clipboard_->clear());
  EXPECT_EQ(clipboard_->read_text().error(), clipboard_text::kContentNotAvailable);
  EXPECT_EQ(clipboard_->read_image().error(), clipboard_text::kContentNotAvailable);
  ASSERT_TRUE(clipboard_->write_text("ours"));
  ASSERT_TRUE(clipboard_->clear());
  EXPECT_EQ(clipboard_->read_text().error(), clipboard_text::kContentNotAvailable);
}

TEST_F(X11Clipboard, AnotherOwnerReplacesOurContent) {
  ASSERT_TRUE(clipboard_->write_text("ours"));
  xclip_in("theirs", "UTF8_STRING");
  auto read = eventually([&] {
    auto r = clipboard_->read_text();
    return r && r.value() == "theirs" ? r : fw::Result<std::string>::fail("not yet");
  });
  EXPECT_TRUE(read);
  ASSERT_TRUE(clipboard_->write_text("ours again"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "ours again");
}

TEST_F(X11Clipboard, OversizedImageIsRefusedAsUnconvertible) {
  auto png = encode_png(ClipboardImage{9000, 1, std::vector<std::uint8_t>(9000 * 4, 200)});
  ASSERT_TRUE(png);
  xclip_in(as_string(png.value()), "image/png");
  auto read = clipboard_->read_image();
  for (int i = 0; i < 100 && !read && read.error() == clipboard_text::kContentNotAvailable; ++i) {
    std::this_thread::sleep_for(20ms);
    read = clipboard_->read_image();
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(clipboard_->read_image().error(), clipboard_text::kConversionFailure);
  EXPECT_EQ(clipboard_->read_image().kind(), clipboard_kind::kUnconvertible);
  EXPECT_TRUE(is_expected_clipboard_image_miss(clipboard_->read_image().error()));
}

TEST_F(X11Clipboard, SilentOwnerGivesABoundedFailure) {
  auto path = temp_file("silent", "held");
  // Foreground xclip, then stopped: it owns the selection and never answers.
  const std::string pid_text =
      run_capture("sh -c 'xclip -quiet -selection clipboard -i " + path.string() + " >/dev/null 2>&1 & echo $!'");
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return clipboard_->read_text(); })) << "xclip never took the selection";
  ::kill(pid, SIGSTOP);

  const auto begun = std::chrono::steady_clock::now();
  auto text = clipboard_->read_text();
  const auto waited = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind(clipboard_text::kUnknownPrefix, 0), 0u) << text.error();
  EXPECT_FALSE(is_expected_clipboard_content_miss(text.error()));
  EXPECT_LT(waited, 5s);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove(path);
  // The reader recovers for the next owner.
  xclip_in("after", "UTF8_STRING");
  auto after = eventually([&] {
    auto r = clipboard_->read_text();
    return r && r.value() == "after" ? r : fw::Result<std::string>::fail("not yet");
  });
  EXPECT_TRUE(after);
}

TEST_F(X11Clipboard, PollerFingerprintMatchesAnIndependentHashUntilAcknowledged) {
  const std::string bytes = "Quillory poll \xE2\x9C\x93\n";
  xclip_in(bytes, "UTF8_STRING");
  ASSERT_TRUE(eventually([&] { return clipboard_->read_text(); }));
  const auto sum = run_capture("sh -c 'printf \"%s\" \"$0\" | sha256sum' '" + bytes + "'");
  const std::string expected = "text:" + std::to_string(bytes.size()) + ":" + sum.substr(0, 64);

  static ClipboardReadGate& gate = *new ClipboardReadGate;
  ClipboardReadOptions options;
  options.gate = &gate;
  Clipboard* clipboard = clipboard_.get();
  std::vector<fw::Json> events;
  std::optional<ClipboardSourceAcknowledgement> ack;
  ClipboardPollerDeps deps;
  deps.read_text = [=] {
    return run_clipboard_read_with_timeout([=] { return read_clipboard_text(*clipboard); }, options);
  };
  deps.read_image_fingerprint = [=] {
    return run_clipboard_read_with_timeout([=] { return read_clipboard_image_fingerprint(*clipboard); }, options);
  };
  deps.emit = [&](const std::string& event, fw::Json payload) -> fw::Status {
    EXPECT_EQ(event, "clipboard-changed");
    events.push_back(std::move(payload));
    return fw::ok_status();
  };
  deps.acknowledgement = [&] { return ack; };
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  deps.next_id = [counter] { return next_clipboard_source_event_id(*counter); };
  ClipboardPollLoop loop(deps);

  loop.poll_once();
  loop.poll_once();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"eventId":1,"fingerprint":")" + expected + R"("})");
  EXPECT_EQ(events[1], events[0]);
  ack = ClipboardSourceAcknowledgement{1, expected};
  loop.poll_once();
  loop.poll_once();
  EXPECT_EQ(events.size(), 2u);
}

// The page reads a picture right after the poller announced it: that read
// takes the pixels the poll decoded instead of asking the owner again, once.
TEST_F(X11Clipboard, ThePagesReadAfterAnAnnouncementTakesThePollsPixels) {
  const auto image = known_image(640, 360, true);
  const auto png = encode_png(image).value();
  nativetest::Peer peer({"--own-png", temp_file("p.png", as_string(png)).string()});
  ASSERT_TRUE(peer.ready());
  auto served = [&] {
    int count = 0;
    for (auto line = peer.next_line(100ms); !line.empty(); line = peer.next_line(100ms))
      if (line == "SERVED image/png") ++count;
    return count;
  };
  ASSERT_TRUE(clipboard_->owner_changes().value());
  ASSERT_TRUE(clipboard_->read_image_fingerprint());
  EXPECT_EQ(served(), 1);

  auto first = clipboard_->read_image();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value().rgba, image.rgba);
  ASSERT_TRUE(first.value().png);
  EXPECT_EQ(*first.value().png, png);  // the owner's file, not a new encode
  EXPECT_EQ(first.value().rgba_sha256, sha256_hex(image.rgba.data(), image.rgba.size()));  // the poll's digest
  EXPECT_EQ(served(), 0);

  // Taken once: the next read asks the owner, and hashes the pixels as it decodes them.
  auto second = clipboard_->read_image();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().rgba_sha256, first.value().rgba_sha256);
  EXPECT_EQ(served(), 1);

  // The owner re-owning between the poll and the read: read anew.
  ASSERT_TRUE(clipboard_->owner_changes().value());
  ASSERT_TRUE(peer.send("REOWN"));
  ASSERT_EQ(peer.wait_for("REOWNED", 5s), "REOWNED");
  ASSERT_TRUE(clipboard_->read_image_fingerprint());  // same bytes: the kept fingerprint, no decode
  EXPECT_EQ(served(), 1);
  auto after = clipboard_->read_image();
  ASSERT_TRUE(after);
  EXPECT_EQ(after.value().rgba, image.rgba);
  EXPECT_EQ(served(), 1);
}

// The page's text read after the picture's takes the poll's answer (no text)
// while the owner has not changed, once; the owner re-owning sends it anew.
TEST_F(X11Clipboard, ThePagesTextReadAfterAnAnnouncementTakesThePollsAnswer) {
  const auto png = encode_png(known_image(64, 32, false)).value();
  nativetest::Peer peer({"--own-png", temp_file("p.png", as_string(png)).string()});
  ASSERT_TRUE(peer.ready());
  auto served = [&] {
    int count = 0;
    for (auto line = peer.next_line(100ms); !line.empty(); line = peer.next_line(100ms))
      if (line.rfind("SERVED ", 0) == 0 && line != "SERVED image/png") ++count;
    return count;
  };
  auto no_text = [&] {
    auto text = clipboard_->read_text();
    return !text && text.error() == clipboard_text::kContentNotAvailable;
  };
  ASSERT_TRUE(clipboard_->owner_changes().value());
  EXPECT_TRUE(no_text());  // the poll's read asks the owner
  ASSERT_TRUE(clipboard_->read_image_fingerprint());
  const int asked = served();
  EXPECT_GT(asked, 0);

  ASSERT_TRUE(clipboard_->read_image());
  EXPECT_TRUE(no_text());  // the page's: the poll's answer
  EXPECT_EQ(served(), 0);
  EXPECT_TRUE(no_text());  // taken once: asked again
  EXPECT_EQ(served(), asked);
  // Read twice in a row without the poll's image read between: both ask.
  EXPECT_TRUE(no_text());
  EXPECT_EQ(served(), asked);

  // The next poll, then the owner re-owns before the page reads.
  EXPECT_TRUE(no_text());
  ASSERT_TRUE(clipboard_->read_image_fingerprint());
  EXPECT_EQ(served(), asked);
  ASSERT_TRUE(peer.send("REOWN"));
  ASSERT_EQ(peer.wait_for("REOWNED", 5s), "REOWNED");
  EXPECT_TRUE(no_text());  // kept from before the owner re-owned: asked again
  EXPECT_EQ(served(), asked);

  // Our own text replaces the picture: never an answer kept from the old owner.
  ASSERT_TRUE(clipboard_->write_text("ours"));
  auto ours = clipboard_->read_text();
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours.value(), "ours");
}

// Served requests of an owner holding a 4K image, counted while a poll loop
// on a fake clock polls it.
TEST_F(X11Clipboard, UnchangedOwnerIsReadOnlyAfterReowningOrAtTheSafetyInterval) {
  const auto image = known_image(3840, 2160, false);
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  const auto path = temp_file("4k.png", as_string(png.value()));
  nativetest::Peer peer({"--own-png", path.string()});
  ASSERT_TRUE(peer.ready());
  const auto expected = image_fingerprint_part(image.width, image.height, image.rgba.data(), image.rgba.size());
  // What the owner served since the last call: image requests, all requests.
  auto served = [&] {
    std::pair<int, int> count{0, 0};
    for (auto line = peer.next_line(100ms); !line.empty(); line = peer.next_line(100ms)) {
      if (line == "SERVED image/png") ++count.first;
      if (line.rfind("SERVED ", 0) == 0) ++count.second;
    }
    return count;
  };

  static ClipboardReadGate& gate = *new ClipboardReadGate;
  cliptest::FakeClock clock;
  std::vector<fw::Json> events;
  std::optional<ClipboardSourceAcknowledgement> ack;
  auto make_deps = [&](Clipboard* clipboard) {
    // Reads are counted here, not timed: a sanitizer build decodes 4K slowly.
    auto deps = clipboard_poller_deps(std::shared_ptr<Clipboard>(clipboard, [](Clipboard*) {}), gate, 60s);
    deps.emit = [&](const std::string&, fw::Json payload) -> fw::Status {
      events.push_back(std::move(payload));
      return fw::ok_status();
    };
    deps.acknowledgement = [&] { return ack; };
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    deps.next_id = [counter] { return next_clipboard_source_event_id(*counter); };
    deps.clock = &clock;
    return deps;
  };
  auto fingerprint_of = [](const fw::Json& event) { return event["fingerprint"].get<std::string>(); };
  ClipboardPollLoop loop(make_deps(clipboard_.get()));
  auto poll = [&] {
    loop.poll_once();
    clock.sleep_for(2s);
  };

  poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fingerprint_of(events[0]), expected);
  EXPECT_EQ(served().first, 1);
  // 20 unchanged polls: unacknowledged ones re-send from what was read.
  for (int i = 0; i < 20; ++i) {
    if (i == 10) ack = ClipboardSourceAcknowledgement{1, expected};
    poll();
  }
  EXPECT_EQ(events.size(), 11u);
  EXPECT_EQ(events.back(), events[0]);
  EXPECT_EQ(served(), std::make_pair(0, 0));

  ASSERT_TRUE(peer.send("REOWN"));
  ASSERT_EQ(peer.wait_for("REOWNED", 5s), "REOWNED");
  poll();
  poll();
  EXPECT_EQ(served().first, 1);
  EXPECT_EQ(events.size(), 11u);  // same picture, already confirmed

  clock.sleep_for(kClipboardFullReadInterval);
  poll();
  poll();
  EXPECT_EQ(served().first, 1);

  // Our own write is seen at once, and so is the owner taking it back.
  ASSERT_TRUE(clipboard_->write_text("ours"));
  poll();
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(fingerprint_of(events.back()), text_fingerprint_part("ours"));
  ASSERT_TRUE(peer.send("REOWN"));
  ASSERT_EQ(peer.wait_for("REOWNED", 5s), "REOWNED");
  poll();
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(fingerprint_of(events.back()), expected);
  EXPECT_EQ(served().first, 1);

  // Without ownership watching every poll reads.
  x11::X11ClipboardOptions unwatched;
  unwatched.watch_owner = false;
  auto opened = x11::open_x11_clipboard(unwatched);
  ASSERT_TRUE(opened) << opened.error();
  Clipboard blind(std::move(opened));
  ClipboardPollLoop blind_loop(make_deps(&blind));
  for (int i = 0; i < 3; ++i) blind_loop.poll_once();
  EXPECT_EQ(served().first, 3);
  blind.shutdown();
  fs::remove(path);
}

// A poll loop on threads of its own and the real clock, over the real reads
// of `clipboard`, counting the events it sends.
struct LivePoller {
  AppThreads threads;
  std::atomic<int> events{0};
  std::shared_ptr<ClipboardPollLoop> loop;

  LivePoller(Clipboard& clipboard, std::uint64_t interval_ms) {
    static ClipboardReadGate& gate = *new ClipboardReadGate;
    auto deps = clipboard_poller_deps(std::shared_ptr<Clipboard>(&clipboard, [](Clipboard*) {}), gate);
    deps.emit = [this](const std::string& event, fw::Json) -> fw::Status {
      if (event == kClipboardChangedEvent) ++events;
      return fw::ok_status();
    };
    deps.acknowledgement = [] { return std::optional<ClipboardSourceAcknowledgement>(); };
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    deps.next_id = [counter] { return next_clipboard_source_event_id(*counter); };
    deps.polling = std::make_shared<PollingState>(interval_ms);
    deps.threads = &threads;
    loop = std::make_shared<ClipboardPollLoop>(std::move(deps));
    EXPECT_TRUE(threads.start("test-poller", [loop = loop] { loop->run(); }));
  }
  ~LivePoller() { threads.stop_and_join(); }
};

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// With polls 50 s apart, a copy is still seen at once: the owner change
// ends the wait.
TEST_F(X11Clipboard, AnOwnerChangeIsSeenWithoutWaitingForThePoll) {
  nativetest::Peer peer({"--own", "first"});
  ASSERT_TRUE(peer.ready());
  LivePoller poller(*clipboard_, kMaxPollingIntervalMs);
  ASSERT_TRUE(within(10s, [&] { return poller.events.load() == 1; }));
  ASSERT_TRUE(peer.send("OWN second"));
  EXPECT_TRUE(within(10s, [&] { return poller.events.load() == 2; })) << "the copy waited for the next poll";
  ASSERT_TRUE(clipboard_->write_text("ours"));
  EXPECT_TRUE(within(10s, [&] { return poller.events.load() == 3; })) << "our own write waited for the next poll";
}

// An Xvfb of the test's own, to be frozen with SIGSTOP.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The whole line: Xvfb gives up when its newline finds the pipe closed.
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty() && c == '\n') display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }
  void freeze() { ::kill(pid_, SIGSTOP); }
  void thaw() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The X server stops answering (hung, or stopped): polls go on, a command
// answers with a failure of its own rather than "busy", and the poller's
// thread still ends when the app exits.
TEST_F(X11Clipboard, AServerThatStopsAnsweringHoldsUpNeitherPollsNorCommandsNorTheExit) {
  PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  x11::X11ClipboardOptions options;
  options.display = server.display();
  auto opened = x11::open_x11_clipboard(options);
  ASSERT_TRUE(opened) << opened.error();
  Clipboard clipboard(std::move(opened));
  std::future<fw::Status> written;
  std::future<void> exited;
  {
    auto poller = std::make_unique<LivePoller>(clipboard, kMinPollingIntervalMs);
    ASSERT_TRUE(within(10s, [&] { return poller->loop->poll_count() >= 2; }));
    server.freeze();
    const auto frozen_at = poller->loop->poll_count();
    EXPECT_TRUE(within(20s, [&] { return poller->loop->poll_count() >= frozen_at + 3; })) << "polling stopped";

    written = std::async(std::launch::async, [&] { return clipboard.write_text("while frozen"); });
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready) << "the write hung";
    const auto status = written.get();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error(), kClipboardBusyText);

    auto* threads = &poller->threads;
    exited = std::async(std::launch::async, [threads] { threads->stop_and_join(); });
    EXPECT_EQ(exited.wait_for(10s), std::future_status::ready) << "the exit join hung";
    server.thaw();  // whatever hung goes on now, so the test can end
    exited.wait();
  }
  clipboard.shutdown();
}

}  // namespace
}  // namespace quillory
