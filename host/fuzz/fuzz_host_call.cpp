// The page channel: one message text as the page posts it, then the
// framework's argument decoders and the reply envelope over what it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/args.h"
#include "framework/invocation.h"
#include "framework/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = fw::decode_host_call(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  std::string reply;
  auto inv = std::make_shared<fw::Invocation>(call.value().command, std::move(call.value().args), "main",
                                              "app://localhost", [&reply](bool ok, fw::Json value) {
                                                fw::Json env = {{"ok", ok}, {"value", std::move(value)}};
                                                reply = env.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
                                              });
  for (const char* key : {"rid", "key", "path", "value", "bytes", "title", "options"}) {
    (void)fw::args::boolean(*inv, key);
    (void)fw::args::text(*inv, key);
    (void)fw::args::u64(*inv, key);
    (void)fw::args::optional_u64(*inv, key);
    (void)fw::args::optional_text(*inv, key);
    (void)fw::args::bytes(*inv, key);
  }
  // The value goes back the way the host answers it (the echo of a command).
  inv->resolve(inv->args());
  return 0;
}
