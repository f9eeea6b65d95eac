#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillory {

inline constexpr const char* kNativeSetupClosedText = "Native setup is closed during application shutdown";

// Serialises every test of NATIVE_SETUP_CLOSED with the action it admits.
// Lock order: NATIVE_SETUP_LOCK before SELECTION_CAPTURE_GATE.
extern std::mutex& NATIVE_SETUP_LOCK;
// Read and written only under NATIVE_SETUP_LOCK; set once by the shutdown
// quiesce and never cleared.
extern bool NATIVE_SETUP_CLOSED;

struct SelectionCaptureGateState {
  std::uint64_t pending_renderer_acks = 0;  // captures emitted and not yet acknowledged
  bool accepting = true;                    // cleared for good by the quiesce
  bool in_flight = false;                   // a capture worker is running
};

struct SelectionCaptureGate {
  std::mutex mutex;
  SelectionCaptureGateState state;  // guarded by mutex
};

extern SelectionCaptureGate& SELECTION_CAPTURE_GATE;
// Notified whenever in_flight is cleared or pending_renderer_acks is lowered.
extern std::condition_variable& SELECTION_CAPTURE_GATE_DRAIN;

}  // namespace quillory
