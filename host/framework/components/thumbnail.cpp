#include "framework/components/thumbnail.h"

#include <glib.h>

#include <future>
#include <memory>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/resources.h"

namespace fw {

namespace {

// Checked on the main thread; the wait for the thumbnail runs on the blocking pool.
void data_url(App& app, const InvocationPtr& call) {
  auto rid = args::u64(*call, "rid");
  if (!rid) {
    call->reject(rid.error());
    return;
  }
  auto image = app.resources().get<Image>(rid.value());
  if (!image) {
    call->reject("resource id " + std::to_string(rid.value()) + " is invalid");
    return;
  }
  if (image->rgba.size() != std::uint64_t{image->width} * image->height * 4) {
    call->reject("the image's pixels do not match its size");
    return;
  }
  if (!image->thumbnail_png.valid()) {
    call->reject("the image has no thumbnail");
    return;
  }
  // The creator may still be scaling: wait off the main thread, holding only
  // the future so closing the image frees its pixels meanwhile.
  app.spawn_blocking([call, encoded = image->thumbnail_png] {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    try {
      bytes = encoded.get();
    } catch (const std::future_error&) {
      // The creator gave up without an answer: the same as a failed thumbnail.
    }
    if (!bytes) {
      call->reject("the thumbnail could not be made");
      return;
    }
    gchar* base64 = g_base64_encode(bytes->data(), bytes->size());
    std::string url = "data:image/png;base64,";
    url += base64;
    g_free(base64);
    call->resolve(std::move(url));
  });
}

}  // namespace

ThumbnailComponent::ThumbnailComponent() : Component({{"data_url", RunsOn::Main, data_url}}) {}

}  // namespace fw
