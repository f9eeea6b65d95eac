#pragma once

namespace fw {

// The kinds a store's failures carry to the page (Status::kind), for the
// failures it tells the user apart or answers itself.
inline constexpr const char* kStoreNoSpace = "no-space";       // ENOSPC, EDQUOT
inline constexpr const char* kStoreReadOnly = "read-only";     // EROFS, EACCES, EPERM on a write
inline constexpr const char* kStoreTooLarge = "too-large";     // past the bound, saving or reading
inline constexpr const char* kStoreUnreadable = "unreadable";  // a store file that cannot be read or parsed
// The bytes a held text lies in changed: the page sends what it holds whole.
inline constexpr const char* kStoreSourceChanged = "source-changed";

}  // namespace fw
