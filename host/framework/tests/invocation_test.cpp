/*
 * Checks the life of one invocation from its answer to the text sent to the page. A callback
 * records each reply, and the recorded pairs are then turned into reply envelopes and compared as
 * exact strings. An invocation replies once: the first answer counts, and one destroyed without an
 * answer rejects itself. For that reason the tests let invocations go out of scope before counting
 * replies.
 */
#include "framework/invocation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Collects replies as (ok, value) pairs. The callback holds a pointer to this object, so it must
// outlive the invocations that use it.
struct Replies {
  std::vector<std::pair<bool, fw::Json>> got;
  fw::Invocation::Reply reply() {
    return [this](bool ok, fw::Json v) { got.emplace_back(ok, std::move(v)); };
  }
};

TEST(Invocation, FirstAnswerWins) {
  Replies r;
  {
    // The inner scope runs the destructor before the count below, so an extra reply sent on
    // destruction would be caught too.
    fw::Invocation inv("cmd", fw::Json::object(), "main", "app://localhost", r.reply());
    inv.resolve(fw::Json(1));
    inv.resolve(fw::Json(2));
    inv.reject("late");
    EXPECT_TRUE(inv.answered());
  }
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_TRUE(r.got[0].first);
  EXPECT_EQ(r.got[0].second, 1);
}

TEST(Invocation, RejectCarriesPlainText) {
  Replies r;
  {
    fw::Invocation inv("cmd", fw::Json::object(), "main", "app://localhost", r.reply());
    inv.reject("Failed to get main window");
  }
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_FALSE(r.got[0].first);
  EXPECT_EQ(r.got[0].second, "Failed to get main window");
}

// A failure with a kind carries it beside its text; without one, the
// envelope is as it always was.
TEST(Invocation, AFailureKindTravelsBesideItsText) {
  Replies r;
  {
    fw::Invocation plain("cmd", fw::Json::object(), "main", "app://localhost", r.reply());
    plain.reject("no window");
    fw::Invocation kinded("cmd", fw::Json::object(), "main", "app://localhost", r.reply());
    kinded.reject("Failed to save store: No space left on device", "no-space");
    fw::Invocation ok("cmd", fw::Json::object(), "main", "app://localhost", r.reply());
    // A resolved value with error and kind keys must stay under value in the envelope: success is
    // decided by the outcome, not by the shape of the JSON.
    ok.resolve(fw::Json({{"error", "a value, not a failure"}, {"kind", "x"}}));
  }
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(fw::reply_envelope(r.got[0].first, r.got[0].second), R"({"ok":false,"error":"no window"})");
  EXPECT_EQ(fw::reply_envelope(r.got[1].first, r.got[1].second),
            R"({"ok":false,"error":"Failed to save store: No space left on device","kind":"no-space"})");
  EXPECT_EQ(fw::reply_envelope(r.got[2].first, r.got[2].second),
            R"({"ok":true,"value":{"error":"a value, not a failure","kind":"x"}})");
  // The recorded failure holds both text and kind; a failure without a kind gives an empty string
  // here.
  EXPECT_EQ(fw::failure_kind(r.got[0].second), "");
  EXPECT_EQ(fw::failure_text(r.got[1].second), "Failed to save store: No space left on device");
}

// Only the host says a reply's bytes travel apart: a plain value of the same
// shape stays a value.
TEST(Invocation, BytesTravellingApartAreSaidBesideTheValue) {
  std::vector<std::string> wire;
  auto reply = [&](fw::Invocation::Outcome how, fw::Json v) { wire.push_back(fw::reply_envelope(how, std::move(v))); };
  {
    fw::Invocation text("cmd", fw::Json::object(), "main", "app://localhost", reply);
    // The null in slot 0 is a placeholder, and "at" names that slot as the place for the bytes
    // once they arrive.
    text.resolve_bytes({{"token", 3}, {"text", true}, {"at", 0}}, fw::Json::array({nullptr, true}));
    fw::Invocation whole("cmd", fw::Json::object(), "main", "app://localhost", reply);
    // Without a second argument the value is null and the descriptor has no slot.
    whole.resolve_bytes({{"token", 4}});
    fw::Invocation lookalike("cmd", fw::Json::object(), "main", "app://localhost", reply);
    lookalike.resolve(fw::Json({{"value", 1}, {"bytes", {{"token", 5}}}}));
  }
  EXPECT_EQ(wire, (std::vector<std::string>{
                      R"({"ok":true,"value":[null,true],"bytes":{"token":3,"text":true,"at":0}})",
                      R"({"ok":true,"value":null,"bytes":{"token":4}})",
                      R"({"ok":true,"value":{"value":1,"bytes":{"token":5}}})",
                  }));
}

TEST(Invocation, DroppedUnansweredRejects) {
  Replies r;
  { fw::Invocation inv("forgotten_cmd", fw::Json::object(), "main", "app://localhost", r.reply()); }
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_FALSE(r.got[0].first);
  // The error must name the command, otherwise a forgotten reply could not be traced to its
  // handler.
  EXPECT_NE(r.got[0].second.get<std::string>().find("forgotten_cmd"), std::string::npos);
}

}  // namespace
