#include "common/native_setup.h"

namespace quillory {

// Never destroyed: detached workers may still take them while the process exits.
std::mutex& NATIVE_SETUP_LOCK = *new std::mutex;
bool NATIVE_SETUP_CLOSED = false;
SelectionCaptureGate& SELECTION_CAPTURE_GATE = *new SelectionCaptureGate;
std::condition_variable& SELECTION_CAPTURE_GATE_DRAIN = *new std::condition_variable;

}  // namespace quillory
