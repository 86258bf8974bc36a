#pragma once
// Stand-in for the few CoreFoundation string calls the audio-server plug-in makes: strings are created
// from UTF-8 bytes, measured in UTF-16 units, copied out as C strings and reference counted. A live
// count lets tests prove that every string handed across the plug-in interface was released.
// All calls are thread-safe; none of them is meant for a real-time thread (creation allocates).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t Boolean;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct bemlo_cf_allocator* CFAllocatorRef;
typedef const struct bemlo_cf_string* CFStringRef;
typedef const struct bemlo_cf_uuid* CFUUIDRef;
typedef const struct bemlo_cf_dictionary* CFDictionaryRef;

// The sixteen bytes of a UUID in the order it is written (byte0 is the first two hex digits).
typedef struct CFUUIDBytes {
    uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

enum {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

// A new string with a reference count of 1, or null when the bytes are not valid in `encoding`
// (UTF-8 or ASCII; any other encoding is refused), `bytes` is null with a non-zero count, or memory
// runs out. The allocator and the external-representation flag are accepted and ignored (no byte order
// mark is read).
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean is_external_representation);
// Length in UTF-16 code units (a character outside the basic plane counts 2); 0 for null.
CFIndex CFStringGetLength(CFStringRef string);
// Copies the string and a terminating NUL into `buffer`. False, leaving the buffer untouched, when an
// argument is null, the encoding is neither UTF-8 nor (for an all-ASCII string) ASCII, or the buffer
// is shorter than the encoded string plus its NUL.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);

// Reference counting of any object made here. Null is ignored (the platform would crash instead).
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

#ifdef __cplusplus
}

namespace bemlo_platform::cf {

// Objects created and not yet released to zero, process-wide. Tests check it returns to its start.
long live_objects() noexcept;
// The current reference count of `object` (0 for null); for tests.
long retain_count(CFTypeRef object) noexcept;

}  // namespace bemlo_platform::cf
#endif
