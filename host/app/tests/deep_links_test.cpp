/*
 * Checks what becomes of links handed to the host by the desktop or by a second launch. A link
 * either waits in a bounded queue until take_pending_deep_links drains it, or goes straight to the
 * page as a "deep-link" event once a drain has marked the handler ready. The page first calls
 * prepare_deep_link_handler for a generation number and then drains with it; a started load of the
 * main window withdraws readiness and raises that number, so an older page is refused. Queue,
 * readiness and generation belong to the process and not to a HostApp, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "app/deep_links.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

class DeepLinksTest : public ::testing::Test {
 protected:
  // A new HostApp does not clear the process-wide queue, readiness or generation. Without this
  // reset, tests that expect generation 1 or an empty queue would depend on which test ran before
  // them.
  void SetUp() override { reset_host_state(); }
  void TearDown() override { reset_host_state(); }

  // The defaults stand for a reload of the main page, the combination that rearms the queue.
  // Passing Finished or another label gives a load that must leave the link state alone.
  void page_load(fw::PageLoad load = fw::PageLoad::Started, const std::string& label = "main") {
    FakeWindow window(app, label);
    handle_page_load(window, load, "app://localhost/index.html");
  }

  // Keeps the order of emission and skips other events, so comparing with a vector checks both the
  // links and their order.
  std::vector<std::string> emitted_links() const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.event == "deep-link") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }

  HostApp app;
  // Built before SetUp runs, so lines logged by the reset would land here too. The test that
  // expects no log lines at all relies on the reset being silent.
  LogCapture logs{kHostLoggers};
};

TEST_F(DeepLinksTest, QueueKeepsTheLast32WithOneWarning) {
  // False means the link was stored, as no drain has made the handler ready yet. Links 0 to 31
  // fill the queue; the 33rd, code=32, pushes out code=0, which leaves 1 to 32.
  for (int i = 0; i < 33; ++i) EXPECT_FALSE(queue_deep_link("quillory://auth/callback?code=" + std::to_string(i)));
  // Passing nullopt drains without any generation check, so no prepare call is needed first.
  auto links = take_pending_deep_links(std::nullopt);
  ASSERT_TRUE(links);
  ASSERT_EQ(links.value().size(), 32u);
  EXPECT_EQ(links.value().front(), "quillory://auth/callback?code=1");
  EXPECT_EQ(links.value().back(), "quillory://auth/callback?code=32");
  EXPECT_EQ(logs.count("Pending callback queue reached its bound; dropping the oldest callback"), 1);
}

TEST_F(DeepLinksTest, DrainWithTheCurrentGenerationMakesLaterLinksEvents) {
  queue_deep_link("quillory://auth/callback?code=a");
  auto generation = prepare_deep_link_handler();
  ASSERT_TRUE(generation);
  EXPECT_EQ(generation.value(), 1u);
  // A drain with the matching generation does two things: it hands over the waiting links and
  // switches the handler to ready, so the next link becomes an event.
  auto links = take_pending_deep_links(generation.value());
  ASSERT_TRUE(links);
  EXPECT_EQ(links.value(), std::vector<std::string>{"quillory://auth/callback?code=a"});
  EXPECT_TRUE(DEEP_LINK_HANDLER_READY.load());

  handle_open_url(app, fw::Json::array({"quillory://auth/otp?token=t"}));
  EXPECT_EQ(emitted_links(), std::vector<std::string>{"quillory://auth/otp?token=t"});
  // An empty queue here shows that the emitted link was not stored as well; otherwise the page
  // would handle it twice.
  EXPECT_TRUE(take_pending_deep_links(std::nullopt).value().empty());
}

TEST_F(DeepLinksTest, AReloadBetweenPrepareAndDrainMakesTheOldPageStale) {
  queue_deep_link("quillory://auth/callback?code=a");
  const auto old_generation = prepare_deep_link_handler().value();
  // The reload moves the generation from 1 to 2, so the number held in old_generation no longer
  // matches.
  page_load();
  EXPECT_TRUE(logs.contains("info|[DEEP_LINK] Main renderer page load started; rearmed callback queue generation 2"));

  auto stale = take_pending_deep_links(old_generation);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Deep-link renderer generation is stale");
  EXPECT_FALSE(DEEP_LINK_HANDLER_READY.load());

  // The refused drain must leave the queue untouched: the link queued at the start is still there
  // for the new page, which asks for its own generation first.
  auto fresh = take_pending_deep_links(prepare_deep_link_handler().value());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh.value().size(), 1u);
}

TEST_F(DeepLinksTest, ALoadStartWithdrawsReadinessButKeepsTheQueue) {
  // Draining an empty queue still makes the handler ready.
  ASSERT_TRUE(take_pending_deep_links(std::nullopt));
  EXPECT_TRUE(queue_deep_link("quillory://x"));  // ready: the caller sends it
  // Neither the end of a main page load nor the start of a load in another window may disturb a
  // ready page, so readiness holds and the generation stays 1.
  page_load(fw::PageLoad::Finished);
  page_load(fw::PageLoad::Started, "other");
  EXPECT_TRUE(DEEP_LINK_HANDLER_READY.load());
  EXPECT_EQ(prepare_deep_link_handler().value(), 1u);

  page_load();
  EXPECT_FALSE(queue_deep_link("quillory://y"));
  // The load start raised the generation from 1 to 2, and the link that came after it was queued
  // because readiness was gone.
  EXPECT_EQ(take_pending_deep_links(2).value(), std::vector<std::string>{"quillory://y"});
}

TEST_F(DeepLinksTest, GenerationWrapsToOneNeverZero) {
  // Adding one to the largest 64-bit value gives 0 in unsigned arithmetic, so the reload has to
  // step over 0 and land on 1.
  set_deep_link_generation_for_test(std::numeric_limits<std::uint64_t>::max());
  page_load();
  EXPECT_EQ(prepare_deep_link_handler().value(), 1u);
}

TEST_F(DeepLinksTest, SecondLaunchTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Compared with the window's visibility on a fresh app. A launch with only --hidden skips the
    // show step, so the false case depends on the fake window starting out hidden.
    bool shows;
    // Empty means that no event may be emitted at all, not merely no link.
    std::optional<std::string> forwarded;
  };
  const std::string prog = "/usr/bin/quillory";
  // A link outweighs --hidden, since the user has to see its result. Of two links only the first
  // is forwarded, a foreign scheme shows the window but forwards nothing, and an upper-case scheme
  // is matched and sent on in lower case.
  const std::vector<Case> cases = {
      {"hidden only", {prog, "--hidden"}, false, std::nullopt},
      {"hidden and a link",
       {prog, "--hidden", "quillory://auth/callback?code=x"},
       true,
       "quillory://auth/callback?code=x"},
      {"two links", {prog, "quillory://first", "quillory://second"}, true, "quillory://first"},
      {"another scheme", {prog, "https://example.test/"}, true, std::nullopt},
      {"upper-case scheme", {prog, "QUILLORY://auth/callback"}, true, "quillory://auth/callback"},
      {"nothing", {prog}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The previous case left the handler ready and its app holding events and a visible window, so
    // both the process state and the app start anew for each row.
    reset_host_state();
    HostApp fresh;
    ASSERT_TRUE(take_pending_deep_links(std::nullopt));  // ready: forwarded links are sent at once
    // A capture per case keeps the hidden-launch message of one row from satisfying another.
    LogCapture case_logs{kHostLoggers};
    handle_single_instance_launch(fresh, c.args, "/");
    EXPECT_EQ(fresh.main_window->visible, c.shows) << c.name;
    std::vector<std::string> sent;
    for (const auto& e : fresh.emitted()) sent.push_back(e.payload.get<std::string>());
    EXPECT_EQ(sent, c.forwarded ? std::vector<std::string>{*c.forwarded} : std::vector<std::string>{}) << c.name;
    if (!c.shows) {
      EXPECT_TRUE(
          case_logs.contains("info|[STARTUP] Autostart single-instance launch requested hidden window; "
                             "skipping show/focus."))
          << c.name;
    }
  }
}

TEST_F(DeepLinksTest, SecondLaunchLinkWaitsInTheQueueBeforeThePageIsReady) {
  // No drain has happened, so the forwarded link goes to the queue while the window is shown at
  // once. The log line gives only a summary with flags, whereas the queue keeps the link whole,
  // code included.
  handle_single_instance_launch(app, {"/usr/bin/quillory", "quillory://auth/callback?code=x"}, "/");
  EXPECT_TRUE(app.main_window->visible);
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(
      logs.contains("info|[DEEP_LINK] Forwarding deep link from single-instance launch: "
                    "quillory://auth/callback [token:false, refresh:false, code:true]"));
  EXPECT_EQ(take_pending_deep_links(std::nullopt).value(), std::vector<std::string>{"quillory://auth/callback?code=x"});
}

// Host and path appear in the summary only when they are ones the page routes. Otherwise the host
// becomes [host] and the path its length in bytes, leading slash included: "/sk-live-4f9a" counts
// 13, while "quillory:sk-live-4f9a" has no slash and counts 12. User info and fragment are left
// out.
TEST_F(DeepLinksTest, SanitiserShowsWhichSecretsArePresentButNeverTheirValues) {
  // The flags report whether token, refreshToken and code occur as exact query keys. Pairs are
  // split before unescaping, so "%74oken" counts as token, but "code%3D1" is one key reading
  // "code=1" and sets nothing. A key without a value still counts, and a name found only as a
  // value does not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quillory://auth/callback?code=s3cr3t", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"quillory://auth/otp?token=abc&refreshToken=def", "quillory://auth/otp [token:true, refresh:true, code:false]"},
      {"quillory://auth/otp?%74oken=abc", "quillory://auth/otp [token:true, refresh:false, code:false]"},
      {"quillory://auth/" + std::string(128u << 10, 's'),
       "quillory://auth/[131073 bytes] [token:false, refresh:false, code:false]"},
      {"quillory://auth/callback/s3cr3t.value", "quillory://auth/[22 bytes] [token:false, refresh:false, code:false]"},
      {"quillory://auth/otp?tok+en=abc&codes=1", "quillory://auth/otp [token:false, refresh:false, code:false]"},
      {"quillory:auth/callback?code=1", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"QUILLORY://user:pw@auth/callback?code=1#frag",
       "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"quillory://auth/callback/?code=1", "quillory://auth/callback/ [token:false, refresh:false, code:true]"},
      {"quillory:auth/otp/", "quillory://auth/otp/ [token:false, refresh:false, code:false]"},
      {"quillory://auth/jwt", "quillory://auth/jwt [token:false, refresh:false, code:false]"},
      {"quillory://auth/", "quillory://auth/ [token:false, refresh:false, code:false]"},
      // Anything the page does not route may be data: short paths and hosts too.
      {"quillory://auth/sk-live-4f9a", "quillory://auth/[13 bytes] [token:false, refresh:false, code:false]"},
      {"quillory://Auth/callback", "quillory://[host]/[9 bytes] [token:false, refresh:false, code:false]"},
      {"quillory://4f9a2c1e.example/x", "quillory://[host]/[2 bytes] [token:false, refresh:false, code:false]"},
      {"quillory:sk-live-4f9a", "quillory://[12 bytes] [token:false, refresh:false, code:false]"},
      {"https://example.com/callback", "[scheme]://[host]/[9 bytes] [token:false, refresh:false, code:false]"},
      // A malformed piece of the query hides none of the others.
      {"quillory://auth/callback?state=%zz&code=1", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"quillory://auth/callback?code=1&&state=2", "quillory://auth/callback [token:false, refresh:false, code:true]"},
      {"quillory://auth/otp?&&token", "quillory://auth/otp [token:true, refresh:false, code:false]"},
      {"quillory://auth/otp?%zz&refresh%54oken=1&%", "quillory://auth/otp [token:false, refresh:true, code:false]"},
      {"quillory://auth/callback?code%3D1", "quillory://auth/callback [token:false, refresh:false, code:false]"},
      {"quillory://auth/callback?x=code", "quillory://auth/callback [token:false, refresh:false, code:false]"},
      {"not a url", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
      {"", "invalid://invalidinvalid [token:false, refresh:false, code:false]"},
  };
  for (const auto& [link, summary] : cases) EXPECT_EQ(sanitize_deep_link(link), summary) << link;
  // A broken escape stays as it came in the link that is delivered.
  handle_open_url(app, fw::Json::array({"quillory://auth/callback?state=%zz&code=1"}));
  // The summary may tidy and mask, but delivery may not: "%zz" reaches the page byte for byte.
  EXPECT_EQ(take_pending_deep_links(std::nullopt).value(),
            std::vector<std::string>{"quillory://auth/callback?state=%zz&code=1"});
  // An entry that does not parse keeps its place in the list as the invalid placeholder, so the
  // log shows as many entries as were received.
  EXPECT_EQ(format_deep_links_for_log({"quillory://auth/otp?code=1", "x"}),
            "[\"quillory://auth/otp [token:false, refresh:false, code:true]\", "
            "\"invalid://invalidinvalid [token:false, refresh:false, code:false]\"]");
}

TEST_F(DeepLinksTest, DesktopLinksShowTheWindowOnceAndIgnoreBadPayloads) {
  handle_open_url(app, fw::Json("not a list"));
  handle_open_url(app, fw::Json::array({1, 2}));
  // A payload that is not a list, or a list holding only numbers, is dropped before the window is
  // touched or anything is logged.
  EXPECT_TRUE(app.main_window->ops.empty());
  EXPECT_TRUE(logs.lines().empty());

  // An empty list is a valid payload, unlike the two above: the window is still shown and the
  // receipt logged.
  handle_open_url(app, fw::Json::array());
  EXPECT_EQ(std::count(app.main_window->ops.begin(), app.main_window->ops.end(), "show"), 1);
  EXPECT_TRUE(logs.contains("info|[DEEP_LINK] Received deep link URLs: []"));

  // Cleared so that the count below covers the next call alone; two links in one payload must
  // still give one show.
  app.main_window->ops.clear();
  handle_open_url(app, fw::Json::array({"quillory://a", "quillory://b"}));
  EXPECT_EQ(std::count(app.main_window->ops.begin(), app.main_window->ops.end(), "show"), 1);
  EXPECT_EQ(take_pending_deep_links(std::nullopt).value(), (std::vector<std::string>{"quillory://a", "quillory://b"}));
}

TEST_F(DeepLinksTest, DesktopEntriesThatAreNotUrlsAreRefused) {
  handle_open_url(app, fw::Json::array({"not a url", "", "QUILLORY://auth/callback?code=x", "/tmp/file"}));
  // Entries are judged one by one, so three refused ones do not cost the valid link beside them,
  // whose scheme arrives in lower case.
  EXPECT_EQ(take_pending_deep_links(std::nullopt).value(), std::vector<std::string>{"quillory://auth/callback?code=x"});
  EXPECT_TRUE(logs.contains("warning|[DEEP_LINK] Refused a deep link entry that is not a URL"));
}

// A producer's link must go one of two ways: stored before the drain and returned by it, or
// refused storage after it and left to the caller to send. Checking readiness and storing the link
// therefore have to be one step with respect to the drain.
TEST_F(DeepLinksTest, LinksRacingWithTheDrainAreNeitherLostNorDuplicated) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 6;  // below the bound: nothing may be dropped
  std::mutex sent_mutex;
  std::vector<std::string> sent;
  std::vector<std::thread> producers;
  // Holds the producers back until all threads exist, so that their pushes overlap with the drain
  // instead of finishing before it.
  std::atomic<bool> go{false};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerProducer; ++i) {
        // Producer and index make each link unique, so a repeated string can only come from a
        // double delivery.
        std::string link = "quillory://p" + std::to_string(p) + "/" + std::to_string(i);
        if (queue_deep_link(link)) {
          std::lock_guard lock(sent_mutex);
          sent.push_back(link);
        }
      }
    });
  }
  go.store(true);
  auto drained = take_pending_deep_links(std::nullopt).value();
  // After the joins no thread writes to sent, so it can be read below without the mutex.
  for (auto& t : producers) t.join();

  // A multiset keeps repeats, so the total of 24 reveals a lost link. The comparison with a set is
  // needed too, as one loss and one repeat would still add up to 24.
  std::multiset<std::string> all(drained.begin(), drained.end());
  all.insert(sent.begin(), sent.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  // A link stored after the drain had set readiness would be stranded here, with no event to
  // announce it.
  EXPECT_TRUE(take_pending_deep_links(std::nullopt).value().empty());
}

}  // namespace
}  // namespace quillory::testing
