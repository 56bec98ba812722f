// COAINSSBuffer: one reference-counted media sample (a captured frame or a block of audio) on
// its way from a capture callback to the writer. One heap block per sample, never reused; or,
// for a frame the capture callback has already converted, a yuv420p picture from the
// encoder's pool (encoder_frames.h), which the writer hands to the encoder by reference.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "wmoutput/encoder_frames.h"

namespace lx {

extern const GUID IID_INSSBuffer;
extern const GUID IID_INSSBuffer2;
extern const GUID IID_INSSBuffer3;

// The writer's buffer interface.
class INSSBuffer3 : public IUnknown {
public:
    virtual HRESULT GetLength(uint32_t* length) = 0;
    virtual HRESULT SetLength(uint32_t length) = 0;
    virtual HRESULT GetMaxLength(uint32_t* length) = 0;
    virtual HRESULT GetBuffer(uint8_t** buffer) = 0;
    virtual HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) = 0;
    virtual HRESULT GetSampleProperties(uint32_t size, uint8_t* properties) = 0;
    virtual HRESULT SetSampleProperties(uint32_t size, const uint8_t* properties) = 0;
    virtual HRESULT SetProperty(const GUID& id, const void* value, uint32_t size) = 0;
    virtual HRESULT GetProperty(const GUID& id, void* value, uint32_t* size) = 0;
};

class COAINSSBuffer final : public RefCounted<INSSBuffer3> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    HRESULT GetLength(uint32_t* length) override;
    HRESULT SetLength(uint32_t length) override;
    HRESULT GetMaxLength(uint32_t* length) override;
    HRESULT GetBuffer(uint8_t** buffer) override;
    HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override;
    HRESULT GetSampleProperties(uint32_t size, uint8_t* properties) override;
    HRESULT SetSampleProperties(uint32_t size, const uint8_t* properties) override;
    HRESULT SetProperty(const GUID& id, const void* value, uint32_t size) override;
    HRESULT GetProperty(const GUID& id, void* value, uint32_t* size) override;

    uint32_t refCount() const { return refs_.load(); }

    // A picture sample's pooled block and where its planes lie; null for any other sample.
    // Fixed from its creation on.
    AVBufferRef* pictureBlock() const { return m_picture; }
    const PicturePlanes& picturePlanes() const { return m_planes; }

private:
    friend HRESULT CreateSampleBuffer(COAINSSBuffer** out);
    friend HRESULT CreatePictureSample(AVBufferRef* block, const PicturePlanes& planes,
                                       COAINSSBuffer** out);
    friend HRESULT AllocateBlock(COAINSSBuffer* buffer, uint32_t size);
    COAINSSBuffer() = default;
    ~COAINSSBuffer() override;
    void dropBlock();  // under m_lock

    std::recursive_mutex m_lock;  // guards m_data, m_maxLength, m_length
    uint8_t* m_data = nullptr;    // m_picture's data when there is one, else our own block
    AVBufferRef* m_picture = nullptr;
    PicturePlanes m_planes;
    uint32_t m_maxLength = 0;
    uint32_t m_length = 0;

    // The last value given through SetProperty for each known sample extension (never read).
    struct SampleProperties {
        uint8_t contentType = 0;
        uint8_t pixelAspectRatio[2] = {4, 3};
        uint16_t sampleDuration = 0;
        uint8_t timecode[4] = {};
        bool timecodeSet = false;
        uint8_t outputCleanPoint[4] = {};
        uint8_t chromaLocation = 0;
        uint8_t colorSpaceInfo[3] = {};
        std::u16string fileName;
    } m_sampleProperties;
};

// Creates one empty buffer with reference count 0 (the caller's AddRef takes the first
// reference). E_POINTER for a null out, E_OUTOFMEMORY when it cannot be made; *out is null on
// failure.
HRESULT CreateSampleBuffer(COAINSSBuffer** out);
// Creates a buffer (reference count 0) whose block is the picture `block`, a yuv420p picture laid
// out as `planes`; the buffer takes over that reference. Its length is the block's size. *out
// is null on failure, and the reference stays the caller's then.
HRESULT CreatePictureSample(AVBufferRef* block, const PicturePlanes& planes, COAINSSBuffer** out);
// Replaces the buffer's block with a new one of size bytes (contents undefined); length and
// maximum length become size. E_FAIL when it cannot be allocated: the buffer then has no block.
HRESULT AllocateBlock(COAINSSBuffer* buffer, uint32_t size);

}  // namespace lx
