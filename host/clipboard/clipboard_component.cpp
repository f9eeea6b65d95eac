#include "clipboard/clipboard_component.h"

#include <exception>
#include <future>
#include <optional>

#include "clipboard/fingerprint.h"
#include "clipboard/png_codec.h"
#include "clipboard/thumbnail.h"
#include "clipboard/x11/x11_clipboard.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/resources.h"

namespace quillory {
namespace {

using PixelFile = fw::Result<std::vector<std::uint8_t>> (*)(const std::uint8_t*, std::size_t, std::uint32_t,
                                                            std::uint32_t);

// A file made from the image's pixels on a blocking worker. Null once ready
// when it failed (out of memory too): the page then makes it from the pixels.
fw::Image::Encoded made_on_worker(fw::App& app, std::shared_ptr<const fw::Image> image, PixelFile make) {
  auto made = std::make_shared<std::promise<std::shared_ptr<const std::vector<std::uint8_t>>>>();
  fw::Image::Encoded file = made->get_future().share();
  app.spawn_blocking([image = std::move(image), made, make] {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    try {
      auto out = make(image->rgba.data(), image->rgba.size(), image->width, image->height);
      if (out) bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(out.value()));
    } catch (const std::exception&) {
    }
    made->set_value(std::move(bytes));
  });
  return file;
}

void read_image(fw::App& app, Clipboard& clipboard, const fw::InvocationPtr& call) {
  auto image = clipboard.read_image(ReadKind::Page);
  if (!image) {
    call->reject(image.error(), image.kind());
    return;
  }
  auto resource = std::make_shared<fw::Image>();
  resource->width = image.value().width;
  resource->height = image.value().height;
  resource->rgba = std::move(image.value().rgba);
  // The digest is made here at native speed while the pixels travel (the
  // page's own would copy them once more first), unless the read brought it.
  auto digest = std::make_shared<std::promise<std::string>>();
  resource->rgba_sha256 = digest->get_future().share();
  if (!image.value().rgba_sha256.empty()) {
    digest->set_value(std::move(image.value().rgba_sha256));
  } else {
    app.spawn_blocking([resource, digest] {
      std::string hex;
      try {
        hex = sha256_hex(resource->rgba.data(), resource->rgba.size());
      } catch (const std::exception&) {
        // The page hashes the pixels itself.
      }
      digest->set_value(std::move(hex));
    });
  }
  // The preview is scaled at once, so it is ready when the page asks: a page
  // that gets it, the PNG and the digest never takes the full-size pixels.
  resource->thumbnail_png = made_on_worker(app, resource, thumbnail_png);
  if (image.value().png) {
    std::promise<std::shared_ptr<const std::vector<std::uint8_t>>> owners;
    owners.set_value(std::move(image.value().png));
    resource->png = owners.get_future().share();
  } else {
    // Encoded while the page fetches the pixels.
    resource->png = made_on_worker(app, resource, encode_png);
  }
  call->resolve(app.resources().add(std::move(resource)));
}

void write_text(fw::App&, Clipboard& clipboard, const fw::InvocationPtr& call) {
  auto text = fw::args::text(*call, "text");
  if (!text) return call->reject(text.error());
  fw::answer(call, clipboard.write_text(text.value()));  // `label` is accepted and has no effect
}

void write_html(fw::App&, Clipboard& clipboard, const fw::InvocationPtr& call) {
  auto html = fw::args::text(*call, "html");
  if (!html) return call->reject(html.error());
  auto alt = fw::args::optional_text(*call, "altText");
  if (!alt) return call->reject(alt.error());
  fw::answer(call, clipboard.write_html(html.value(), alt.value()));
}

void write_image(fw::App&, Clipboard& clipboard, const fw::InvocationPtr& call) {
  auto bytes = fw::args::bytes(*call, "image");
  if (!bytes) return call->reject(bytes.error());
  auto image = decode_png(bytes.value());
  if (!image) return call->reject(kImageProcessingErrorPrefix + image.error());
  fw::answer(call, clipboard.write_image(image.value()));
}

}  // namespace

ClipboardComponent::ClipboardComponent() : ClipboardComponent([] { return x11::open_x11_clipboard(); }) {}

ClipboardComponent::ClipboardComponent(Opener opener, Clock& clock) : opener_(std::move(opener)), clock_(clock) {
  set_commands({
      {"clear", fw::RunsOn::Worker, guarded([](fw::App&, Clipboard& clipboard, const fw::InvocationPtr& call) {
         fw::answer(call, clipboard.clear());
       })},
      {"read_text", fw::RunsOn::Worker, guarded([](fw::App&, Clipboard& clipboard, const fw::InvocationPtr& call) {
         auto text = clipboard.read_text(ReadKind::Page);
         if (text) {
           call->resolve(std::move(text.value()));
         } else {
           call->reject(text.error(), text.kind());
         }
       })},
      {"read_image", fw::RunsOn::Worker, guarded(read_image)},
      {"write_text", fw::RunsOn::Worker, guarded(write_text)},
      {"write_html", fw::RunsOn::Worker, guarded(write_html)},
      {"write_image", fw::RunsOn::Worker, guarded(write_image)},
  });
}

void ClipboardComponent::setup(fw::App& app) {
  clipboard_ = std::make_shared<Clipboard>(opener_(), clock_);
  app.manage(clipboard_);
}

fw::CommandHandler ClipboardComponent::guarded(Run run) {
  return [this, run](fw::App& app, const fw::InvocationPtr& call) {
    try {
      if (!clipboard_) {
        call->reject(clipboard_text::unknown("the clipboard component is not set up"));
        return;
      }
      run(app, *clipboard_, call);
    } catch (const std::exception& e) {
      call->reject(clipboard_text::unknown(e.what()));
    } catch (...) {
      call->reject(clipboard_text::unknown("unexpected failure"));
    }
  };
}

void ClipboardComponent::on_run_event(fw::App&, fw::RunEvent& event) {
  if (event.kind == fw::RunEvent::Kind::Exit && clipboard_) clipboard_->shutdown();
}

}  // namespace quillory
