// The shared text handle: reference counting, the empty text, and handles
// that cross from one module to another.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/host.h"
#include "pbxdriver.h"
#include "text_peer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <malloc.h>
#endif

// These tests read a count right after a release that leaves references
// behind; the compiler cannot know that the release did not free.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

namespace {

int32_t Refs(PbxText text)
{
    return PbxTextHeaderOf(text)->refs;
}

// True when the block of `text` comes from the allocator this module frees with.
bool FromSharedAllocator(PbxText text)
{
    void *block = PbxTextHeaderOf(text);
#ifdef _WIN32
    return HeapValidate(GetProcessHeap(), 0, block) != 0;
#else
    return malloc_usable_size(block) >= sizeof(PbxTextHeader) + PbxTextLength(text) + 1;
#endif
}

TEST(TextHandle, CreateHoldsBytesLengthAndOneReference)
{
    PbxText t = PbxTextCreate("Horvat");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Horvat");
    EXPECT_EQ(PbxTextLength(t), 6);
    EXPECT_EQ(PbxTextHeaderOf(t)->capacity, 6);
    EXPECT_EQ(Refs(t), 1);
    PbxTextRelease(t);
}

TEST(TextHandle, CreateNKeepsBytesAfterAZero)
{
    PbxText t = PbxTextCreateN("a\0b", 3);
    EXPECT_EQ(PbxTextLength(t), 3);
    EXPECT_EQ(std::memcmp(t, "a\0b", 4), 0);
    PbxTextRelease(t);
}

TEST(TextHandle, EmptyTextIsSharedAndNeverFreed)
{
    PbxText a = PbxTextCreate("");
    PbxText b = PbxTextCreate(nullptr);
    EXPECT_EQ(a, PbxTextEmpty());
    EXPECT_EQ(b, PbxTextEmpty());
    EXPECT_STREQ(a, "");
    EXPECT_LT(Refs(a), 0);
    PbxTextAddRef(a);
    PbxTextRelease(a);
    PbxTextRelease(a);
    PbxTextRelease(a);
    EXPECT_LT(Refs(a), 0);
    EXPECT_STREQ(PbxTextEmpty(), "");
}

TEST(TextHandle, AddRefAndReleaseCount)
{
    PbxText t = PbxTextCreate("101");
    EXPECT_EQ(PbxTextAddRef(t), t);
    EXPECT_EQ(Refs(t), 2);
    PbxTextRelease(t);
    EXPECT_EQ(Refs(t), 1);
    EXPECT_STREQ(t, "101");
    PbxTextRelease(t);
}

TEST(TextHandle, AssignReleasesTheOldText)
{
    PbxText field = PbxTextCreate("old");
    PbxText kept = PbxTextAddRef(field);
    ASSERT_EQ(PbxTextAssign(&field, "new value"), 0);
    EXPECT_STREQ(field, "new value");
    EXPECT_EQ(Refs(kept), 1);
    EXPECT_STREQ(kept, "old");
    PbxTextRelease(kept);
    ASSERT_EQ(PbxTextAssign(&field, ""), 0);
    EXPECT_EQ(field, PbxTextEmpty());
}

TEST(TextHandle, ReleasedByTheOtherModule)
{
    // Created by the peer module, kept and released here.
    PbxText fromPeer = PeerCreateText("\x8Aime \xD0uri\xE6");
    ASSERT_NE(fromPeer, nullptr);
    EXPECT_TRUE(FromSharedAllocator(fromPeer));
    EXPECT_STREQ(fromPeer, "\x8Aime \xD0uri\xE6");
    PbxTextAddRef(fromPeer);
    PeerRelease(fromPeer);
    EXPECT_EQ(Refs(fromPeer), 1);
    PbxTextRelease(fromPeer);

    // Created here, released by the peer.
    PbxText fromHere = PbxTextCreate("205");
    PeerAddRef(fromHere);
    EXPECT_EQ(Refs(fromHere), 2);
    PeerRelease(fromHere);
    PeerRelease(fromHere);

    // A field of this module assigned by the peer, then released here.
    PbxText field = PbxTextEmpty();
    ASSERT_EQ(PeerAssign(&field, "hrvatski"), 0);
    EXPECT_TRUE(FromSharedAllocator(field));
    PbxTextRelease(field);
}

TEST(TextHandle, EmptyTextOfEitherModuleIsSafeEverywhere)
{
    PbxText peerEmpty = PeerEmptyText();
    EXPECT_STREQ(peerEmpty, "");
    EXPECT_LT(Refs(peerEmpty), 0);
    PbxTextRelease(peerEmpty);
    PeerRelease(PbxTextEmpty());
    EXPECT_LT(Refs(peerEmpty), 0);
    EXPECT_LT(Refs(PbxTextEmpty()), 0);
}

// The driver reads a host's text to its length and no further: over
// generated texts whose blocks end right after their bytes (no NUL after
// them, so that a sanitizer catches a read past the length), with NULs
// here and there, the text read is the bytes up to the first NUL within
// the length.
TEST(TextHandle, TheDriverReadsATextToItsLengthAndNoFurther)
{
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const int32_t length = static_cast<int32_t>(random() % 40);
        PbxTextHeader *header = static_cast<PbxTextHeader *>(std::malloc(sizeof(PbxTextHeader) + length));
        header->refs = 1;
        header->length = length;
        header->capacity = length;
        char *bytes = reinterpret_cast<char *>(header + 1);
        for (int32_t k = 0; k < length; ++k) bytes[k] = random() % 10 == 0 ? '\0' : static_cast<char>('a' + random() % 26);
        const std::string whole(bytes, static_cast<size_t>(length));
        EXPECT_EQ(TextOf(bytes), std::string_view(whole).substr(0, whole.find('\0')));
        std::free(header);
    }
    EXPECT_TRUE(TextOf(PbxTextEmpty()).empty());
    EXPECT_TRUE(TextOf(nullptr).empty());
}

}  // namespace
