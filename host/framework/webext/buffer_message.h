#pragma once
// The message between the host and the web module (fw_web_module.cpp) that
// hands the page a buffer, as both sides speak it.
namespace fw::webext {

// The host sends it with (token, size) and one sealed memory file, or with
// (token, size, [(file index, offset, length)]) and the files the ranges lie
// in; the module answers with the same name and (error), empty when the page
// has the buffer.
inline constexpr const char* kBufferMessage = "fw-buffer";
inline constexpr const char* kSealedFormat = "(tt)";
inline constexpr const char* kPartsFormat = "(tta(utt))";
inline constexpr const char* kAnswerFormat = "(s)";

}  // namespace fw::webext
