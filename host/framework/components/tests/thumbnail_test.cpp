/*
 * Tests the thumbnail component through its "data_url" command, with images put in the resource
 * table of a fake app. An image carries a shared future of PNG bytes; the tests leave it unset,
 * pending, null, filled or broken, then look at the answer. The command finds the image by its
 * "rid" and replies with a base64 data URL or an error.
 */
#include "framework/components/thumbnail.h"

#include <gtest/gtest.h>

#include <future>

#include "framework/resources.h"
#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"

namespace fw {
namespace {

using testing::call;
using testing::error_of;

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The byte count is separate from the size so that a case can make the two disagree: 2 by 2 pixels
// need 16 RGBA bytes, and 8 do not fit.
std::shared_ptr<Image> image_of(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
  auto image = std::make_shared<Image>();
  image->width = w;
  image->height = h;
  image->rgba.assign(bytes, 7);
  return image;
}

// The promise may go once its value is set, since the shared future keeps the result.
std::shared_future<Bytes> ready(Bytes bytes) {
  std::promise<Bytes> p;
  p.set_value(std::move(bytes));
  return p.get_future().share();
}

TEST(ThumbnailComponent, AnswersTheCreatorsThumbnailAsADataUrl) {
  testing::FakeApp app{testing::Tasks::Threads};
  ThumbnailComponent component;
  EXPECT_EQ(component.name(), "thumbnail");

  auto image = image_of(2, 1, 8);
  std::promise<Bytes> pending;
  image->thumbnail_png = pending.get_future().share();
  const auto rid = app.resources().add(image);
  // Still being made when asked: the answer waits for it.
  std::thread maker([&] {
    pending.set_value(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'P', 'N', 'G'}));
  });
  auto answer = call(component, app, "data_url", {{"rid", rid}});
  maker.join();
  ASSERT_TRUE(answer.ok) << error_of(answer);
  // "UE5H" is the base64 of the three bytes P, N and G.
  EXPECT_EQ(answer.value, "data:image/png;base64,UE5H");
}

TEST(ThumbnailComponent, RefusesWhatItCannotAnswer) {
  testing::FakeApp app{testing::Tasks::Threads};
  ThumbnailComponent component;
  auto none = app.resources().add(image_of(2, 1, 8));
  auto failed = image_of(2, 1, 8);
  failed->thumbnail_png = ready(nullptr);
  auto short_pixels = image_of(2, 2, 8);
  short_pixels->thumbnail_png = ready(std::make_shared<const std::vector<std::uint8_t>>(3, 1));
  auto abandoned = image_of(1, 1, 4);
  abandoned->thumbnail_png = std::promise<Bytes>().get_future().share();  // broken promise

  struct Case {
    Json args;
    // Null accepts any error text; the case then checks only that the call fails.
    const char* error;
  };
  const Case cases[] = {
      {{{"rid", none}}, "the image has no thumbnail"},
      {{{"rid", app.resources().add(failed)}}, "the thumbnail could not be made"},
      {{{"rid", app.resources().add(short_pixels)}}, "the image's pixels do not match its size"},
      {{{"rid", app.resources().add(abandoned)}}, "the thumbnail could not be made"},
      {{{"rid", 999}}, "resource id 999 is invalid"},
      {{{"rid", app.resources().add(std::make_shared<int>(1))}}, nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    auto answer = call(component, app, "data_url", c.args);
    EXPECT_FALSE(answer.ok) << c.args.dump();
    if (c.error) EXPECT_EQ(error_of(answer), c.error) << c.args.dump();
  }
  // An unknown command is left unhandled, which differs from a handled command that fails.
  EXPECT_FALSE(call(component, app, "png", {{"rid", none}}).handled);
}

}  // namespace
}  // namespace fw
