/*
 * Implements the string calls over a heap object holding the UTF-8 bytes and their UTF-16 length,
 * worked out once at creation so length queries do no decoding. Creation checks and measures the
 * bytes, then copies them. Retain and release adjust an atomic count, and the release that drops
 * it to zero deletes the object and lowers the process-wide live count that tests read.
 */
#include "bemlo_platform/cf_string.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

// Retain, release and retain_count cast every object they get to this type.
struct bemlo_cf_string {
    mutable std::atomic<long> refs{1};  // callers hold const references
    std::string utf8;
    CFIndex utf16_length = 0;
};

namespace {

// Objects created and not yet released to zero. Relaxed order is enough because this count guards
// no other data.
std::atomic<long> live{0};

// Counts UTF-16 units of valid UTF-8, or -1 when the bytes are not valid UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF included).
CFIndex utf16_length_of(const uint8_t* s, size_t n) noexcept {
    CFIndex units = 0;
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        // Sequence length comes from the lead byte. A continuation byte (10xxxxxx) or a byte of
        // 0xF8 and above gives 0 and is refused.
        const size_t len = b < 0x80                ? 1
                           : (b & 0xE0) == 0xC0 ? 2
                           : (b & 0xF0) == 0xE0 ? 3
                           : (b & 0xF8) == 0xF0 ? 4
                                                : 0;
        if (len == 0 || n - i < len) return -1;
        // The mask is 0x1F for a 2-byte sequence, 0x0F for 3 bytes and 0x07 for 4 bytes.
        uint32_t cp = len == 1 ? b : b & (0x7Fu >> len);  // the lead byte's payload bits
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return -1;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Catches overlong forms: C0 80 decodes to 0, which is below the 0x80 minimum for two
        // bytes.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        // Code points from U+10000 up take a surrogate pair, so F0 9F 98 80 (U+1F600) counts 2.
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

bool all_ascii(const std::string& s) noexcept {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t* bytes, CFIndex num_bytes,
                                               CFStringEncoding encoding, Boolean) {
    // A null pointer is accepted only with a zero count, which gives an empty string.
    if (num_bytes < 0 || (bytes == nullptr && num_bytes != 0)) return nullptr;
    if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return nullptr;
    const auto n = static_cast<size_t>(num_bytes);
    // Skipping the scan when there are no bytes means a null pointer is never read.
    const CFIndex units = n == 0 ? 0 : utf16_length_of(bytes, n);
    if (units < 0) return nullptr;
    // Every multi-byte sequence gives fewer units than bytes, so units equal bytes only when every
    // byte is ASCII.
    if (encoding == kCFStringEncodingASCII && units != num_bytes) return nullptr;
    auto* string = new (std::nothrow) bemlo_cf_string;
    if (string == nullptr) return nullptr;
    try {
        // Copying may throw. The error becomes a null result instead of an exception crossing the
        // C interface.
        string->utf8.assign(reinterpret_cast<const char*>(bytes), n);
    } catch (...) {
        delete string;
        return nullptr;
    }
    string->utf16_length = units;
    // Counted only once the object is complete, so a failed creation leaves the live count
    // unchanged.
    live.fetch_add(1, std::memory_order_relaxed);
    return string;
}

extern "C" CFIndex CFStringGetLength(CFStringRef string) {
    return string == nullptr ? 0 : string->utf16_length;
}

extern "C" Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                                      CFStringEncoding encoding) {
    if (string == nullptr || buffer == nullptr || buffer_size <= 0) return false;
    // ASCII output is allowed only when the stored bytes are all ASCII.
    if (encoding != kCFStringEncodingUTF8 && !(encoding == kCFStringEncodingASCII && all_ascii(string->utf8)))
        return false;
    // The NUL takes one more byte, so "abc" needs a buffer of at least 4.
    if (static_cast<size_t>(buffer_size) < string->utf8.size() + 1) return false;
    std::memcpy(buffer, string->utf8.data(), string->utf8.size());
    buffer[string->utf8.size()] = '\0';
    return true;
}

extern "C" CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr) static_cast<const bemlo_cf_string*>(object)->refs.fetch_add(1);
    return object;
}

extern "C" void CFRelease(CFTypeRef object) {
    if (object == nullptr) return;
    auto* string = const_cast<bemlo_cf_string*>(static_cast<const bemlo_cf_string*>(object));
    // fetch_sub returns the previous count, so 1 means this was the last reference.
    if (string->refs.fetch_sub(1) != 1) return;
    delete string;
    live.fetch_sub(1, std::memory_order_relaxed);
}

namespace bemlo_platform::cf {

long live_objects() noexcept { return live.load(std::memory_order_relaxed); }

long retain_count(CFTypeRef object) noexcept {
    return object == nullptr ? 0 : static_cast<const bemlo_cf_string*>(object)->refs.load();
}

}  // namespace bemlo_platform::cf
