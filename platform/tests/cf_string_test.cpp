/*
 * Tests the CFString emulation. Creation accepts valid UTF-8 or ASCII bytes and reports length in
 * UTF-16 units, CFStringGetCString copies only into a buffer with room for the terminating NUL,
 * and reference counting frees a string at its last release, as live_objects and retain_count
 * show.
 */
#include "bemlo_platform/cf_string.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cf = bemlo_platform::cf;

// The byte length is passed explicitly, so embedded NULs are kept; the final false is the
// external-representation flag.
CFStringRef make(std::string_view bytes, CFStringEncoding encoding = kCFStringEncodingUTF8) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<CFIndex>(bytes.size()), encoding, false);
}

struct CreateCase {
    std::string_view name;
    std::string bytes;
    CFStringEncoding encoding;
    CFIndex utf16_length;  // -1: creation refused
};

TEST(CfString, CreatesValidTextAndMeasuresUtf16Units) {
    // A character beyond the basic plane counts as a surrogate pair, two units. Every malformed
    // UTF-8 case must refuse creation, as must non-ASCII bytes under the ASCII encoding and any
    // encoding other than these two.
    const std::vector<CreateCase> cases = {
        {"Ascii", "Bemlo", kCFStringEncodingUTF8, 5},
        {"Empty", "", kCFStringEncodingUTF8, 0},
        {"TwoByte", "\xC3\xA9", kCFStringEncodingUTF8, 1},
        {"ThreeByte", "\xE2\x82\xAC", kCFStringEncodingUTF8, 1},
        {"OutsideBasicPlaneIsAPair", "\xF0\x9F\x98\x80", kCFStringEncodingUTF8, 2},
        {"EmbeddedNul", std::string("a\0b", 3), kCFStringEncodingUTF8, 3},
        {"Overlong", "\xC0\x80", kCFStringEncodingUTF8, -1},
        {"Surrogate", "\xED\xA0\x80", kCFStringEncodingUTF8, -1},
        {"Truncated", "\xE2\x82", kCFStringEncodingUTF8, -1},
        {"AboveUnicode", "\xF4\x90\x80\x80", kCFStringEncodingUTF8, -1},
        {"StrayContinuation", "\x80", kCFStringEncodingUTF8, -1},
        {"AsciiEncoding", "abc", kCFStringEncodingASCII, 3},
        {"NonAsciiInAscii", "\xC3\xA9", kCFStringEncodingASCII, -1},
        {"OtherEncoding", "abc", 0x0100, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFStringRef s = make(c.bytes, c.encoding);
        if (c.utf16_length < 0) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(CFStringGetLength(s), c.utf16_length);
        CFRelease(s);
    }
    // Refused creations allocate nothing and every accepted string was released, so the count
    // returns to zero; this assumes no string was live when the test started.
    EXPECT_EQ(cf::live_objects(), 0);
}

TEST(CfString, CopiesOutOnlyIntoABufferWithRoomForTheNul) {
    CFStringRef s = make("Stereo \xE2\x82\xAC");  // 10 bytes of UTF-8
    ASSERT_NE(s, nullptr);
    // Ten bytes of text plus one for the NUL.
    char exact[11];
    ASSERT_TRUE(CFStringGetCString(s, exact, sizeof exact, kCFStringEncodingUTF8));
    EXPECT_STREQ(exact, "Stereo \xE2\x82\xAC");

    char short_by_one[10];
    std::fill(std::begin(short_by_one), std::end(short_by_one), 'x');
    EXPECT_FALSE(CFStringGetCString(s, short_by_one, sizeof short_by_one, kCFStringEncodingUTF8));
    // A refused copy must leave the buffer untouched, with no partial text and no NUL.
    EXPECT_EQ(std::string_view(short_by_one, 10), "xxxxxxxxxx");
    // The euro sign cannot be written as ASCII, so the copy is refused even though the buffer is
    // big enough.
    EXPECT_FALSE(CFStringGetCString(s, exact, sizeof exact, kCFStringEncodingASCII));
    EXPECT_FALSE(CFStringGetCString(nullptr, exact, sizeof exact, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetCString(s, nullptr, 64, kCFStringEncodingUTF8));
    CFRelease(s);
}

TEST(CfString, LivesUntilTheLastRelease) {
    // Compared against the starting count, so objects still live from other tests do not matter.
    const long before = cf::live_objects();
    CFStringRef s = make("x");
    EXPECT_EQ(cf::live_objects(), before + 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(cf::retain_count(s), 2);
    CFRelease(s);
    EXPECT_EQ(cf::live_objects(), before + 1);
    CFRelease(s);
    EXPECT_EQ(cf::live_objects(), before);
    CFRelease(nullptr);  // tolerated
    EXPECT_EQ(CFRetain(nullptr), nullptr);
    // A null string measures as length 0.
    EXPECT_EQ(CFStringGetLength(nullptr), 0);
}

}  // namespace
