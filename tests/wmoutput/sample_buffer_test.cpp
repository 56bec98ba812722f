// Tests of COAINSSBuffer: lengths, properties and reference counting at their edges.
#include "wmoutput/sample_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace lx {
namespace {

// Checks one buffer class through its public calls, as a table of independent cases run in order
// by a single test. Cases that work on a buffer create their own, hold it by reference count and
// end by giving up the last reference, so no state passes from one case to the next. A leak or a
// write past a block breaks no expectation here; it takes a sanitizer build to show it.
const GUID kSampleDuration = {
    0xC6BD9450, 0x867F, 0x4907, {0x83, 0xA3, 0xC7, 0x79, 0x21, 0xB7, 0x33, 0xAD}};
const GUID kTimecode = {
    0x399595EC, 0x8667, 0x4E2D, {0x8F, 0xDB, 0x98, 0x81, 0x4C, 0xE7, 0x6C, 0x1E}};
const GUID kFileName = {
    0xE165EC0E, 0x19ED, 0x45D7, {0xB4, 0xA7, 0x25, 0xCB, 0xD1, 0xE2, 0x8E, 0x9B}};
const GUID kUnknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Creation leaves the count at 0, so the AddRef here makes the caller the one owner, who must end
// with a matching Release. The check is an EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value.
COAINSSBuffer* makeBuffer() {
    COAINSSBuffer* b = nullptr;
    EXPECT_EQ(CreateSampleBuffer(&b), S_OK);
    b->AddRef();
    return b;
}

struct Case {
    const char* name;
    std::function<void()> run;
};

TEST(SampleBuffer, EdgeCases) {
    const Case cases[] = {
        {"null output gives E_POINTER", [] { EXPECT_EQ(CreateSampleBuffer(nullptr), E_POINTER); }},
        {"new buffer: count 0, lengths 0, no block",
         [] {
             COAINSSBuffer* b = nullptr;
             ASSERT_EQ(CreateSampleBuffer(&b), S_OK);
             EXPECT_EQ(b->refCount(), 0u);
             b->AddRef();
             // The outputs start at values other than the expected ones, so a getter that writes
             // nothing fails the checks below.
             uint32_t len = 1, max = 1;
             uint8_t* data = reinterpret_cast<uint8_t*>(1);
             b->GetLength(&len);
             b->GetMaxLength(&max);
             b->GetBuffer(&data);
             EXPECT_EQ(len, 0u);
             EXPECT_EQ(max, 0u);
             EXPECT_EQ(data, nullptr);
             // The single reference goes from 1 to 0 here, so the pointer is dead afterwards.
             EXPECT_EQ(b->Release(), 0u);
         }},
        {"second AllocateBlock replaces the first; lengths are the second size",
         [] {
             COAINSSBuffer* b = makeBuffer();
             ASSERT_EQ(AllocateBlock(b, 100), S_OK);
             // The second size is larger on purpose: index 7055, written below, would lie far
             // outside the first block of 100 bytes.
             ASSERT_EQ(AllocateBlock(b, 7056), S_OK);
             uint8_t* data = nullptr;
             uint32_t len = 0, max = 0;
             b->GetBufferAndLength(&data, &len);
             b->GetMaxLength(&max);
             EXPECT_NE(data, nullptr);
             EXPECT_EQ(len, 7056u);
             EXPECT_EQ(max, 7056u);
             data[7055] = 1;  // the whole block is usable (checked by the sanitizer build)
             b->Release();
         }},
        {"AllocateBlock of 0 bytes gives an empty block",
         [] {
             COAINSSBuffer* b = makeBuffer();
             EXPECT_EQ(AllocateBlock(b, 0), S_OK);
             uint8_t* data = nullptr;
             // Starting at 9 proves that the call stores the 0. The data pointer is left
             // unchecked, so either null or non-null is accepted for an empty block.
             uint32_t len = 9;
             b->GetBufferAndLength(&data, &len);
             EXPECT_EQ(len, 0u);
             b->Release();
         }},
        {"SetLength within the block is kept; beyond it is refused",
         [] {
             COAINSSBuffer* b = makeBuffer();
             AllocateBlock(b, 64);
             EXPECT_EQ(b->SetLength(10), S_OK);
             // One byte past the block of 64. The length read back below shows that the refused
             // call leaves the earlier 10 in place.
             EXPECT_EQ(b->SetLength(65), E_INVALIDARG);
             uint32_t len = 0;
             b->GetLength(&len);
             EXPECT_EQ(len, 10u);
             b->Release();
         }},
        {"sample properties are not implemented",
         [] {
             COAINSSBuffer* b = makeBuffer();
             uint8_t bytes[4] = {};
             EXPECT_EQ(b->GetSampleProperties(4, bytes), E_NOTIMPL);
             EXPECT_EQ(b->SetSampleProperties(4, bytes), E_NOTIMPL);
             b->Release();
         }},
        {"known extensions are kept, never reported back; unknown or short ones refused",
         [] {
             COAINSSBuffer* b = makeBuffer();
             uint16_t duration = 400;
             EXPECT_EQ(b->SetProperty(kSampleDuration, &duration, 2), S_OK);
             uint8_t out[8] = {};
             uint32_t size = sizeof out;
             // The property was set just above and 8 bytes are offered for its 2, so lack of room
             // can't explain the refusal.
             EXPECT_EQ(b->GetProperty(kSampleDuration, out, &size), NS_E_UNSUPPORTED_PROPERTY);
             EXPECT_EQ(b->SetProperty(kUnknown, &duration, 2), NS_E_UNSUPPORTED_PROPERTY);
             uint8_t timecode[6] = {0, 0, 1, 2, 3, 4};
             EXPECT_EQ(b->SetProperty(kTimecode, timecode, 6), S_OK);
             EXPECT_EQ(b->SetProperty(kTimecode, timecode, 5), E_INVALIDARG);
             EXPECT_EQ(b->SetProperty(kSampleDuration, nullptr, 2), E_INVALIDARG);
             const char16_t name[] = u"a.wmv";
             // The size counts bytes, not characters: 4 of the array's 12 bytes cover "a." and no
             // terminator.
             EXPECT_EQ(b->SetProperty(kFileName, name, 4), S_OK);  // cut at the size
             b->Release();
         }},
        {"QueryInterface: the four buffer identities raise the count; others refused",
         [] {
             COAINSSBuffer* b = makeBuffer();
             for (const GUID* iid :
                  {&IID_IUnknown, &IID_INSSBuffer, &IID_INSSBuffer2, &IID_INSSBuffer3}) {
                 void* p = nullptr;
                 uint32_t before = b->refCount();
                 EXPECT_EQ(b->QueryInterface(*iid, &p), S_OK);
                 // The cast picks the address of the interface part of the object, since a void
                 // pointer is compared by plain address and the object's own address could differ.
                 EXPECT_EQ(p, static_cast<INSSBuffer3*>(b));
                 EXPECT_EQ(b->refCount(), before + 1);
                 // Gives back the reference that QueryInterface took, so each round starts from
                 // the same count.
                 b->Release();
             }
             void* p = reinterpret_cast<void*>(1);
             EXPECT_EQ(b->QueryInterface(kUnknown, &p), E_NOINTERFACE);
             EXPECT_EQ(p, nullptr);
             EXPECT_EQ(b->QueryInterface(IID_INSSBuffer, nullptr), E_POINTER);
             b->Release();
         }},
        {"the last Release on another thread frees the buffer and returns 0",
         [] {
             COAINSSBuffer* b = makeBuffer();
             AllocateBlock(b, 1 << 20);
             b->AddRef();
             EXPECT_EQ(b->Release(), 1u);
             uint32_t left = 99;
             // The result is captured by reference, so it may be read only after join, which also
             // orders the write before the read.
             std::thread t([&] { left = b->Release(); });
             t.join();
             EXPECT_EQ(left, 0u);  // the leak checker of the sanitizer build sees the block freed
         }},
    };
    // A failing ASSERT leaves only its own lambda, so the later cases still run; the trace puts
    // the case name into the failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

}  // namespace
}  // namespace lx
