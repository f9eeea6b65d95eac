// Web process side of the host channel.
// - Binary channel: the host hands a sealed memory file to the page's process
//   with the buffer message (buffer_message.h), or ranges of files; this
//   module reads it into an ArrayBuffer of the page's main world (WebKit
//   forbids buffers over outside memory there) and gives it to the shim, then
//   answers so the host can settle the command.
// - Frame fence: the host cannot tell which frame posted a message, so every
//   sub-frame loses the channel here, before any of its scripts runs.
// - Test builds only (FW_COLLECT_GARBAGE_HOOK): the main frame gets a function
//   that runs a full collection and hands freed memory back to the system
//   (true when it could), so a memory benchmark reads what stays rather than
//   garbage in flight.
// Loaded only by the framework's own web context.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "framework/webext/buffer_message.h"

namespace {

using fw::webext::kAnswerFormat;
using fw::webext::kBufferMessage;
using fw::webext::kPartsFormat;
using fw::webext::kSealedFormat;

constexpr const char* kDeliverFunction = "__HOST_BRIDGE_BUFFER__";

std::string g_origin;   // the app origin, from the host
std::string g_handler;  // the name of the host channel's message handler

// Run in a sub-frame's window before its own scripts: the channel's
// postMessage of that realm refuses, and cannot be put back.
constexpr const char* kFenceSource = R"JS((handler) => {
  const ns = window.webkit && window.webkit.messageHandlers;
  const channel = ns && ns[handler];
  if (!channel) return;
  const refuse = () => Promise.reject(new Error("host calls are only accepted from the application's top frame"));
  const proto = Object.getPrototypeOf(channel);
  Object.defineProperty(proto, "postMessage", { value: refuse, writable: false, configurable: false });
  Object.defineProperty(channel, "postMessage", { value: refuse, writable: false, configurable: false });
}
)JS";

bool on_app_origin(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || g_origin.empty()) return false;
  const std::string u(uri);
  return u.compare(0, g_origin.size(), g_origin) == 0 && (u.size() == g_origin.size() || u[g_origin.size()] == '/');
}

void answer(WebKitUserMessage* message, const char* error) {
  GVariant* params = g_variant_new(kAnswerFormat, error ? error : "");
  webkit_user_message_send_reply(message, webkit_user_message_new(kBufferMessage, params));
}

// Reads `size` bytes at `offset` of `fd` into `out`; false when cut short.
bool read_range(int fd, guint64 offset, guint64 size, unsigned char* out) {
  for (guint64 off = 0; off < size;) {
    const ssize_t n = pread(fd, out + off, size - off, static_cast<off_t>(offset + off));
    if (n <= 0) return false;
    off += static_cast<guint64>(n);
  }
  return true;
}

// A new ArrayBuffer of the main world, `size` bytes long, filled by `fill`,
// passed to the shim; returns an error text or nullptr.
template <typename Fill>
const char* deliver(WebKitWebPage* page, guint64 token, guint64 size, const Fill& fill) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (!frame) return "no main frame";
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* deliver_fn = jsc_context_get_value(context, kDeliverFunction);
  const char* error = nullptr;
  if (!jsc_value_is_function(deliver_fn)) {
    error = "the page has no buffer receiver";
  } else {
    JSCValue* ctor = jsc_context_get_value(context, "ArrayBuffer");
    JSCValue* buffer = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);  // out of memory
    gsize length = 0;
    void* data = jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
    if (size > 0 && (!data || length != size)) {
      error = "cannot allocate the buffer";
    } else if (size > 0 && !fill(static_cast<unsigned char*>(data))) {
      error = "cannot read the buffer";
    }
    if (!error) {
      JSCValue* r = jsc_value_function_call(deliver_fn, G_TYPE_DOUBLE, static_cast<double>(token), JSC_TYPE_VALUE,
                                            buffer, G_TYPE_NONE);
      if (r) g_object_unref(r);
      if (jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        error = "the page refused the buffer";
      }
    }
    g_object_unref(buffer);
    g_object_unref(ctor);
  }
  g_object_unref(deliver_fn);
  g_object_unref(context);
  return error;
}

// The sealed memory file, whole.
const char* deliver_sealed(WebKitWebPage* page, guint64 token, int fd, guint64 size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<guint64>(st.st_size) != size) return "buffer size mismatch";
  // Sealed by the host: neither size nor bytes change while they are read.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || !(seals & F_SEAL_WRITE)) return "buffer is not sealed";
  return deliver(page, token, size, [&](unsigned char* out) { return read_range(fd, 0, size, out); });
}

// Ranges of the files in `fds`, in order: (index in fds, offset, length).
const char* deliver_parts(WebKitWebPage* page, guint64 token, guint64 size, GVariant* parts, GUnixFDList* fds) {
  guint64 total = 0;
  GVariantIter iter;
  guint32 index = 0;
  guint64 offset = 0, length = 0;
  g_variant_iter_init(&iter, parts);
  while (g_variant_iter_next(&iter, "(utt)", &index, &offset, &length)) {
    if (index >= static_cast<guint32>(g_unix_fd_list_get_length(fds)) || length > size - total)
      return "malformed buffer parts";
    total += length;
  }
  if (total != size) return "buffer size mismatch";
  const gint count = g_unix_fd_list_get_length(fds);
  const int* listed = g_unix_fd_list_peek_fds(fds, nullptr);
  return deliver(page, token, size, [&](unsigned char* out) {
    GVariantIter each;
    g_variant_iter_init(&each, parts);
    guint64 at = 0;
    while (g_variant_iter_next(&each, "(utt)", &index, &offset, &length)) {
      if (static_cast<gint>(index) >= count || !read_range(listed[index], offset, length, out + at)) return false;
      at += length;
    }
    return true;
  });
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kBufferMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  // One sealed memory file, or ranges of files.
  const bool whole = params && g_variant_is_of_type(params, G_VARIANT_TYPE(kSealedFormat));
  const bool in_parts = params && g_variant_is_of_type(params, G_VARIANT_TYPE(kPartsFormat));
  if ((!whole && !in_parts) || !fds || (whole && g_unix_fd_list_get_length(fds) != 1)) {
    answer(message, "malformed buffer message");
    return TRUE;
  }
  if (!on_app_origin(page)) {
    answer(message, "the page is not the application's own");
    return TRUE;
  }
  guint64 token = 0, size = 0;
  if (in_parts) {
    GVariant* parts = nullptr;
    g_variant_get(params, "(tt@a(utt))", &token, &size, &parts);
    answer(message, deliver_parts(page, token, size, parts, fds));
    g_variant_unref(parts);
    return TRUE;
  }
  g_variant_get(params, "(tt)", &token, &size);
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) {
    answer(message, "no buffer descriptor");
    return TRUE;
  }
  const char* error = deliver_sealed(page, token, fd, size);
  close(fd);
  answer(message, error);
  return TRUE;
}

#ifdef FW_COLLECT_GARBAGE_HOOK
constexpr const char* kCollectGarbageFunction = "__FW_COLLECT_GARBAGE__";

// The engine's own entry points, looked up when called: a build of WebKit
// without them makes the function answer false rather than the module unloadable.
gboolean collect_garbage(gpointer global_context) {
  using Collect = void (*)(const void*);
  using Release = void (*)();
  auto collect = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  auto release = reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "_ZN3WTF27releaseFastMallocFreeMemoryEv"));
  if (!collect || !release) return FALSE;
  collect(global_context);
  release();
  // What the engine freed through the system allocator, as its own memory-pressure release does.
  malloc_trim(0);
  return TRUE;
}

void add_collect_garbage_hook(WebKitScriptWorld* world, WebKitFrame* frame) {
  if (world != webkit_script_world_get_default()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  gpointer global_context =
      const_cast<void*>(static_cast<const void*>(webkit_frame_get_javascript_global_context(frame)));
#pragma GCC diagnostic pop
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* hook = jsc_value_new_function(context, kCollectGarbageFunction, G_CALLBACK(collect_garbage), global_context,
                                          nullptr, G_TYPE_BOOLEAN, 0);
  jsc_context_set_value(context, kCollectGarbageFunction, hook);
  g_object_unref(hook);
  g_object_unref(context);
}
#endif

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
#ifdef FW_COLLECT_GARBAGE_HOOK
  if (webkit_frame_is_main_frame(frame)) add_collect_garbage_hook(world, frame);
#endif
  if (webkit_frame_is_main_frame(frame) || g_handler.empty()) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fence = jsc_context_evaluate(context, kFenceSource, -1);
  if (jsc_value_is_function(fence)) {
    JSCValue* r = jsc_value_function_call(fence, G_TYPE_STRING, g_handler.c_str(), G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("could not fence the host channel in a sub-frame: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
  g_object_unref(fence);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) {
    const char* origin = nullptr;
    const char* handler = nullptr;
    g_variant_get(data, "(&s&s)", &origin, &handler);
    g_origin = origin;
    g_handler = handler;
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
