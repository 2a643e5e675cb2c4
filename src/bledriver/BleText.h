#pragma once
#include <cstddef>
#include <string>

// Texts that leave the driver library: UTF-8, NUL-terminated, in the
// caller's fixed buffers.
namespace ztBleText {
// Control characters (C0, DEL, C1) become a space and bytes that are not
// valid UTF-8 become '?', so a name from the air cannot carry line breaks
// into a settings or connection file.
std::string Clean(const std::string& text);
// Copies at most size-1 bytes and a NUL into buffer, never cutting a UTF-8
// character. Returns the number of bytes copied before the NUL.
size_t CopyOut(const std::string& text, char* buffer, size_t size);
}  // namespace ztBleText
