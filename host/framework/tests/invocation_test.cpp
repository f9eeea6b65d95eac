#include "framework/invocation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Replies {
  std::vector<std::pair<bool, fw::Json>> got;
  fw::Invocation::Reply reply() {
    return [this](bool ok, fw::Json v) { got.emplace_back(ok, std::move(v)); };
  }
};

TEST(Invocation, FirstAnswerWins) {
  Replies r;
  {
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

TEST(Invocation, DroppedUnansweredRejects) {
  Replies r;
  { fw::Invocation inv("forgotten_cmd", fw::Json::object(), "main", "app://localhost", r.reply()); }
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_FALSE(r.got[0].first);
  EXPECT_NE(r.got[0].second.get<std::string>().find("forgotten_cmd"), std::string::npos);
}

}  // namespace
