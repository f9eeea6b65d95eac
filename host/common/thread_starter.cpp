/*
 * Provides the production thread starter, which spawns a named thread and detaches it, so success
 * means only that the thread started, not that its body finished.
 */
#include "common/thread_starter.h"

namespace quillory {

ThreadStarter default_thread_starter() {
  return [](const std::string& name, std::function<void()> body) -> fw::Status {
    auto thread = fw::spawn_named_thread(name, fw::kDefaultThreadStack, std::move(body));
    if (!thread) return thread.error();
    thread.value().detach();
    return fw::ok_status();
  };
}

}  // namespace quillory
