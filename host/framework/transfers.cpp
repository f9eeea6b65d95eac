// Handing bytes to the page: sealed shared memory sent over the web module's
// channel, and the image encodings and digests made off the main thread.
#include "framework/app.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "framework/app_impl.h"
#include "framework/components/log.h"
#include "framework/webext/buffer_message.h"

namespace fw::detail {
namespace {

std::shared_ptr<spdlog::logger> log() { return fw::log::logger("fw"); }

using webext::kAnswerFormat;
using webext::kBufferMessage;
using webext::kPartsFormat;
using webext::kSealedFormat;

// A sealed memory file holding `bytes`: the page's process maps it read-only.
int sealed_memory_file(const std::vector<std::uint8_t>& bytes) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
  const int fd = memfd_create("fw-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // pwrite may write less than asked, so the loop goes on from off. Empty input skips it and gives
  // a sealed file of size 0.
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = pwrite(fd, bytes.data() + off, bytes.size() - off, static_cast<off_t>(off));
    if (n <= 0) {
      close(fd);
      return -1;
    }
    off += static_cast<std::size_t>(n);
  }
  // Sealed only after the last write, which F_SEAL_WRITE would refuse. The web module rejects a
  // file that lacks the shrink or write seal, and F_SEAL_SEAL fixes the set.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Sends the buffer message; done() gets the token once the page took it.
void post_buffer_message(WebKitWebView* view, std::uint64_t token, WebKitUserMessage* message,
                         std::function<void(std::optional<std::uint64_t>)> done) {
  // Carries the token and done through the single pointer of the C callback, which takes ownership
  // and frees it.
  struct Pending {
    std::uint64_t token;
    std::function<void(std::optional<std::uint64_t>)> done;
  };
  webkit_web_view_send_message_to_page(
      view, message, nullptr,
      [](GObject* from, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(from), result, &error);
        // Stays empty only if the module answered with an empty error text, which means that the
        // page has the buffer.
        std::string refusal;
        if (!reply) {
          refusal = error ? error->message : "no reply";
          g_clear_error(&error);
        } else {
          GVariant* params = webkit_user_message_get_parameters(reply);
          if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kAnswerFormat))) refusal = "malformed reply";
          else {
            const char* text = nullptr;
            // "&s" borrows the text from the reply's parameters, so it is copied into refusal
            // before the reply is released.
            g_variant_get(params, "(&s)", &text);
            refusal = text ? text : "";
          }
          g_object_unref(reply);
        }
        if (!refusal.empty()) log()->warn("binary transfer failed: {}", refusal);
        pending->done(refusal.empty() ? std::optional<std::uint64_t>(pending->token) : std::nullopt);
      },
      new Pending{token, std::move(done)});
}

// Parts may share a descriptor, and closing it twice could hit a file opened meanwhile under the
// same number. For descriptors 7, 9, 7 it closes 7 and 9 once each.
void close_parts(const std::vector<BufferPart>& parts) {
  std::vector<int> closed;
  for (const auto& part : parts) {
    if (part.fd < 0 || std::find(closed.begin(), closed.end(), part.fd) != closed.end()) continue;
    close(part.fd);
    closed.push_back(part.fd);
  }
}

}  // namespace

// A worker task fills the memory file, then the main thread finds the window and sends the
// message. done gets the token after the page's reply, or nullopt on failure; if the web module is
// not ready, it is called before this returns.
void AppImpl::send_buffer(const std::string& window_label, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                          std::function<void(std::optional<std::uint64_t> token)> done) {
  if (!web_module_ready_) {
    done(std::nullopt);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The copy into shared memory runs off the main thread; a closed fd and
  // done() are owed even when the App is gone.
  spawn_task([this, alive, window_label, bytes = std::move(bytes), done = std::move(done)]() mutable {
    const int fd = sealed_memory_file(*bytes);
    // Lets go of the source bytes once they are copied, rather than holding them until the main
    // thread gets to the message.
    bytes.reset();
    invoke_on_main([this, alive, window_label, fd, done = std::move(done)]() mutable {
      auto a = alive.lock();
      // The App may have gone or the window closed during the copy, so this is touched only after
      // alive is checked, and the window is looked up by label only now.
      auto* w = a && *a ? static_cast<WindowImpl*>(window(window_label)) : nullptr;
      if (fd < 0 || !w || !w->on_app_origin()) {
        if (fd >= 0) close(fd);
        done(std::nullopt);
        return;
      }
      struct stat st {};
      // The size sent is that of the file itself; the module compares it with its own fstat and
      // refuses a mismatch.
      fstat(fd, &st);
      // Drawn on the main thread here and in send_buffer_parts, so the two cannot hand out the
      // same token.
      const std::uint64_t token = next_buffer_token_++;
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // owns fd now
      WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
          kBufferMessage, g_variant_new(kSealedFormat, static_cast<guint64>(token), static_cast<guint64>(st.st_size)),
          fds);
      g_object_unref(fds);
      post_buffer_message(w->web_view(), token, message, std::move(done));
    });
  });
}

// Like send_buffer, but the page's process reads ranges straight from files. make runs in the
// worker task and returns nullopt on failure; the descriptors it returns belong to this method,
// which closes them on each path of the main-thread step.
void AppImpl::send_buffer_parts(const std::string& window_label,
                                std::function<std::optional<std::vector<BufferPart>>()> make,
                                std::function<void(std::optional<std::uint64_t> token)> done) {
  if (!web_module_ready_) {
    done(std::nullopt);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  spawn_task([this, alive, window_label, make = std::move(make), done = std::move(done)]() mutable {
    auto parts = make();
    // Destroys what make captured here in the task, before the main thread takes over.
    make = nullptr;
    invoke_on_main([this, alive, window_label, parts = std::move(parts), done = std::move(done)]() mutable {
      auto a = alive.lock();
      auto* w = a && *a ? static_cast<WindowImpl*>(window(window_label)) : nullptr;
      if (!parts || !w || !w->on_app_origin()) {
        if (parts) close_parts(*parts);
        done(std::nullopt);
        return;
      }
      // Each file once in the list; the page's process reads the parts in order.
      GUnixFDList* fds = g_unix_fd_list_new();
      // Maps a descriptor to its place in the list. Parts on descriptors 7, 9, 7 give a list of
      // two files and ranges with indexes 0, 1, 0.
      std::vector<std::pair<int, gint>> index_of;
      GVariantBuilder ranges;
      g_variant_builder_init(&ranges, G_VARIANT_TYPE("a(utt)"));
      std::uint64_t size = 0;
      bool listed = true;
      for (const auto& part : *parts) {
        auto it = std::find_if(index_of.begin(), index_of.end(), [&](const auto& p) { return p.first == part.fd; });
        if (it == index_of.end()) {
          const gint index = g_unix_fd_list_append(fds, part.fd, nullptr);
          // The loop goes on after a failed append so that the builder is ended in one place; the
          // index of -1 is never sent, because listed stops the message below.
          if (index < 0) listed = false;
          it = index_of.insert(index_of.end(), {part.fd, index});
        }
        g_variant_builder_add(&ranges, "(utt)", static_cast<guint32>(it->second), static_cast<guint64>(part.offset),
                              static_cast<guint64>(part.length));
        size += part.length;
      }
      close_parts(*parts);  // the list holds copies
      GVariant* ranges_value = g_variant_builder_end(&ranges);
      if (!listed) {
        // The built value is still floating and no message will consume it, so it is sunk first
        // and then released.
        g_variant_unref(g_variant_ref_sink(ranges_value));
        g_object_unref(fds);
        done(std::nullopt);
        return;
      }
      const std::uint64_t token = next_buffer_token_++;
      WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
          kBufferMessage,
          g_variant_new("(tt@a(utt))", static_cast<guint64>(token), static_cast<guint64>(size), ranges_value), fds);
      g_object_unref(fds);
      post_buffer_message(w->web_view(), token, message, std::move(done));
    });
  });
}

void AppImpl::send_rgba_digest(const InvocationPtr& call, std::shared_future<std::string> digest) {
  if (!digest.valid()) {
    call->reject("the image has no digest");
    return;
  }
  // get() blocks until the creator has finished, so it runs on a blocking thread; the answer goes
  // through post_if_alive.
  spawn_blocking([this, call, digest = std::move(digest)]() mutable {
    std::string hex;
    try {
      hex = digest.get();
    } catch (const std::future_error&) {
      // The creator gave up without an answer: the same as a failed digest.
    }
    post_if_alive([call, hex = std::move(hex)] {
      // An empty string stands for failure, since a broken promise leaves hex untouched.
      if (hex.empty()) call->reject("the image digest could not be made");
      else call->resolve(hex);
    });
  });
}

void AppImpl::send_encoded_png(const InvocationPtr& call, Image::Encoded encoded) {
  if (!encoded.valid()) {
    call->reject("the image has no PNG form");
    return;
  }
  // The creator may still be encoding: the wait runs off the main thread, and
  // only the future is held, so closing the image frees its pixels meanwhile.
  spawn_blocking([this, call, encoded = std::move(encoded)]() mutable {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    try {
      bytes = encoded.get();
    } catch (const std::future_error&) {
      // The creator gave up without an answer: the same as a failed encode.
    }
    // Drops the future's shared state now; bytes alone keeps the encoded data alive until it is
    // sent.
    encoded = {};
    post_if_alive([this, call, bytes = std::move(bytes)]() mutable {
      if (!bytes) {
        call->reject("the image could not be encoded as PNG");
        return;
      }
      // The call is settled only after the page has replied. The module gave the page's receiver
      // this same token along with the buffer, so the page can match the two.
      send_buffer(call->window_label(), std::move(bytes), [call](std::optional<std::uint64_t> token) {
        if (token) call->resolve_bytes({{"token", *token}});
        else call->reject("the PNG could not be handed to the page");
      });
    });
  });
}

}  // namespace fw::detail
