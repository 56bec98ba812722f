// COAINSSBuffer: a reference-counted media sample and its one heap block.
#include "wmoutput/sample_buffer.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavutil/buffer.h>
}

namespace lx {

// Manages the memory behind a media sample and answers the writer's buffer interface for it. A
// sample starts empty from CreateSampleBuffer and gets its own heap block from AllocateBlock, or
// CreatePictureSample makes it around a pooled picture; dropBlock picks the matching release for
// either kind. The block and its lengths change under m_lock, while SetProperty only records
// values outside that lock. Both factories return a reference count of 0, so the caller must take
// the first reference.
const GUID IID_INSSBuffer = {
    0xE1CD3524, 0x03D7, 0x11D2, {0x9E, 0xED, 0x00, 0x60, 0x97, 0xD2, 0xD7, 0xCF}};
const GUID IID_INSSBuffer2 = {
    0x4F528693, 0x1035, 0x43FE, {0xB4, 0x28, 0x75, 0x75, 0x61, 0xAD, 0x3A, 0x68}};
const GUID IID_INSSBuffer3 = {
    0xC87CEAAF, 0x75BE, 0x4BC4, {0x84, 0xEB, 0xAC, 0x27, 0x98, 0x50, 0x76, 0x72}};

namespace {

// The sample extensions a buffer records.
const GUID kExtContentType = {
    0xD590DC20, 0x07BC, 0x436C, {0x9C, 0xF7, 0xF3, 0xBB, 0xFB, 0xF1, 0xA4, 0xDC}};
const GUID kExtPixelAspectRatio = {
    0x1B1EE554, 0xF9EA, 0x4BC8, {0x82, 0x1A, 0x37, 0x6B, 0x74, 0xE4, 0xC4, 0xB8}};
const GUID kExtSampleDuration = {
    0xC6BD9450, 0x867F, 0x4907, {0x83, 0xA3, 0xC7, 0x79, 0x21, 0xB7, 0x33, 0xAD}};
const GUID kExtTimecode = {
    0x399595EC, 0x8667, 0x4E2D, {0x8F, 0xDB, 0x98, 0x81, 0x4C, 0xE7, 0x6C, 0x1E}};
const GUID kExtOutputCleanPoint = {
    0xF72A3C6F, 0x6EB4, 0x4EBC, {0xB1, 0x92, 0x09, 0xAD, 0x97, 0x59, 0xE8, 0x28}};
const GUID kExtChromaLocation = {
    0x4C5ACCA0, 0x9276, 0x4B2C, {0x9E, 0x4C, 0xA0, 0xED, 0xEF, 0xDD, 0x21, 0x7E}};
const GUID kExtColorSpaceInfo = {
    0xF79ADA56, 0x30EB, 0x4F2B, {0x9F, 0x7A, 0xF2, 0x4B, 0x13, 0x9A, 0x11, 0x57}};
const GUID kExtFileName = {
    0xE165EC0E, 0x19ED, 0x45D7, {0xB4, 0xA7, 0x25, 0xCB, 0xD1, 0xE2, 0x8E, 0x9B}};

}  // namespace

// The guard is released at the end of this body, before the mutex itself is destroyed as a member.
COAINSSBuffer::~COAINSSBuffer() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    dropBlock();
}

// m_picture decides who owns m_data: a picture's bytes belong to its AVBufferRef and must never
// reach delete[]. av_buffer_unref also nulls m_picture, so a block allocated afterwards is treated
// as our own. The lengths are left for the caller to set.
void COAINSSBuffer::dropBlock() {
    if (m_picture)
        av_buffer_unref(&m_picture);  // back to its pool once the encoder holds it no more
    else
        delete[] m_data;
    m_data = nullptr;
    m_planes = {};
}

HRESULT CreateSampleBuffer(COAINSSBuffer** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    COAINSSBuffer* buffer = nullptr;
    // Constructing the recursive mutex can throw as well as the allocation; catching here turns
    // both into an error code.
    try {
        buffer = new COAINSSBuffer();
    } catch (...) {  // the allocation or the lock could not be set up
        return E_OUTOFMEMORY;
    }
    *out = buffer;
    return S_OK;
}

HRESULT CreatePictureSample(AVBufferRef* block, const PicturePlanes& planes, COAINSSBuffer** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // Lengths are 32-bit: without this test a block of 4 GiB + 16 bytes would be recorded as 16
    // bytes long.
    if (!block || block->size > UINT32_MAX)
        return E_INVALIDARG;
    COAINSSBuffer* buffer = nullptr;
    HRESULT hr = CreateSampleBuffer(&buffer);
    if (failed(hr))
        return hr;
    // Ownership of the reference passes here, after the last possible failure. No lock is taken
    // because no one else has the new buffer yet.
    buffer->m_picture = block;
    buffer->m_planes = planes;
    buffer->m_data = block->data;
    buffer->m_maxLength = uint32_t(block->size);
    buffer->m_length = uint32_t(block->size);
    *out = buffer;
    return S_OK;
}

HRESULT AllocateBlock(COAINSSBuffer* buffer, uint32_t size) {
    if (!buffer)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(buffer->m_lock);
    // The old block goes first, so its contents are lost even if the allocation fails, and
    // pointers obtained from GetBuffer become invalid. A picture sample turns into an ordinary
    // one.
    buffer->dropBlock();
    // A size of 0 still yields a non-null pointer, so it succeeds with both lengths 0.
    buffer->m_data = new (std::nothrow) uint8_t[size];
    if (!buffer->m_data) {
        buffer->m_maxLength = 0;
        buffer->m_length = 0;
        return E_FAIL;
    }
    buffer->m_maxLength = size;
    buffer->m_length = size;
    return S_OK;
}

HRESULT COAINSSBuffer::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    // The four identifiers share one pointer because the interface is a single inheritance chain.
    // The added reference belongs to the caller, who must release it.
    if (iid == IID_IUnknown || iid == IID_INSSBuffer || iid == IID_INSSBuffer2 ||
        iid == IID_INSSBuffer3) {
        *out = static_cast<INSSBuffer3*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT COAINSSBuffer::GetLength(uint32_t* length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    *length = m_length;
    return S_OK;
}

// A length beyond the block would let a reader run past its end: refused.
HRESULT COAINSSBuffer::SetLength(uint32_t length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (length > m_maxLength)
        return E_INVALIDARG;
    // Only the count of used bytes changes, so a shortened sample can be lengthened again up to
    // m_maxLength with its data intact.
    m_length = length;
    return S_OK;
}

HRESULT COAINSSBuffer::GetMaxLength(uint32_t* length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    *length = m_maxLength;
    return S_OK;
}

// The lock covers only the fetching of the pointer, not its later use: the caller must keep a
// reference and not reallocate the block meanwhile.
HRESULT COAINSSBuffer::GetBuffer(uint8_t** buffer) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    *buffer = m_data;
    return S_OK;
}

// Reads both under one lock, so the pair belongs to the same block even if AllocateBlock runs
// between separate calls.
HRESULT COAINSSBuffer::GetBufferAndLength(uint8_t** buffer, uint32_t* length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    *buffer = m_data;
    *length = m_length;
    return S_OK;
}

HRESULT COAINSSBuffer::GetSampleProperties(uint32_t, uint8_t*) {
    return E_NOTIMPL;
}
HRESULT COAINSSBuffer::SetSampleProperties(uint32_t, const uint8_t*) {
    return E_NOTIMPL;
}

// Each known extension keeps a fixed number of bytes of the value; a value shorter than that
// (or none at all) is refused with E_INVALIDARG rather than read past its end.
HRESULT COAINSSBuffer::SetProperty(const GUID& id, const void* value, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    // Copies width bytes starting at from, and leaves the slot as it was when the value is too
    // short. Extra bytes are ignored.
    auto keep = [&](uint8_t* slot, uint32_t width, uint32_t from = 0) -> HRESULT {
        if (!bytes || size < from + width)
            return E_INVALIDARG;
        std::copy(bytes + from, bytes + from + width, slot);
        return S_OK;
    };
    SampleProperties& p = m_sampleProperties;
    if (id == kExtContentType)
        return keep(&p.contentType, 1);
    if (id == kExtPixelAspectRatio)
        return keep(p.pixelAspectRatio, 2);
    // Copied byte for byte, so the value must arrive in the machine's own byte order.
    if (id == kExtSampleDuration)
        return keep(reinterpret_cast<uint8_t*>(&p.sampleDuration), 2);
    if (id == kExtTimecode) {
        // Needs 6 bytes and keeps bytes 2 to 5; with 5 bytes it is refused and timecodeSet stays
        // unchanged.
        HRESULT hr = keep(p.timecode, 4, 2);  // the 32-bit timecode after the 16-bit range
        if (succeeded(hr))
            p.timecodeSet = true;
        return hr;
    }
    if (id == kExtOutputCleanPoint)
        return keep(p.outputCleanPoint, 4);
    if (id == kExtChromaLocation)
        return keep(&p.chromaLocation, 1);
    if (id == kExtColorSpaceInfo)
        return keep(p.colorSpaceInfo, 3);
    if (id == kExtFileName) {
        if (!bytes)
            return E_INVALIDARG;
        // Up to the terminating zero, and never past the given size.
        std::u16string name;
        // Takes two bytes at a time, low byte first, which needs no alignment of the value. An odd
        // last byte is dropped: 5 bytes give at most two characters, and a size of 0 gives an
        // empty name.
        for (uint32_t i = 0; i + 1 < size; i += 2) {
            char16_t c = char16_t(bytes[i] | bytes[i + 1] << 8);
            if (c == 0)
                break;
            name.push_back(c);
        }
        p.fileName = std::move(name);
        return S_OK;
    }
    return NS_E_UNSUPPORTED_PROPERTY;
}

// Answers the same for every identifier, including those SetProperty has recorded.
HRESULT COAINSSBuffer::GetProperty(const GUID&, void*, uint32_t*) {
    return NS_E_UNSUPPORTED_PROPERTY;
}

}  // namespace lx
