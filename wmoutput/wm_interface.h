// The Windows Media writer interface the output code calls: profile manager, codec catalogue,
// profile, stream configuration, media properties, property vault and writer. Only the calls the
// catalogue, profile builder and writer make exist here. Built on FFmpeg (see wm_objects.h for
// the objects, asf_file.h for the encoding and muxing).
//
// Objects are reference counted; a creating call (WMCreate*, CreateEmptyProfile,
// GetCodecFormatDesc, GetStreamByNumber, GetInputFormat, GetInputProps, QueryInterface) hands
// the caller one reference, which the caller releases. Texts are UTF-8; a text read into a
// caller's buffer is sized in characters with its terminating zero.
#pragma once

#include <cstdint>

#include "media/records.h"
#include "platform/com.h"

namespace lx {

class INSSBuffer3;

// Result codes of this layer.
constexpr HRESULT NS_E_INVALID_REQUEST = static_cast<HRESULT>(0xC00D002B);
constexpr HRESULT NS_E_NO_STREAM = static_cast<HRESULT>(0xC00D0032);
constexpr HRESULT NS_E_INVALID_INPUT_FORMAT = static_cast<HRESULT>(0xC00D0BB8);
constexpr HRESULT NS_E_FILE_OPEN_FAILED = static_cast<HRESULT>(0xC00D001D);
constexpr HRESULT NS_E_FILE_WRITE = static_cast<HRESULT>(0xC00D0010);
constexpr HRESULT NS_E_INVALID_NAME = static_cast<HRESULT>(0xC00D0BC4);
constexpr HRESULT ASF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D07F0);

enum WMT_ATTR_DATATYPE : uint32_t {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,  // a 4-byte value, 0 or 1
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
};

enum WMT_VERSION : uint32_t { WMT_VER_9_0 = 0x00090000 };

// Major types, format types and the subtypes this layer knows.
extern const GUID WMMEDIATYPE_Video;
extern const GUID WMMEDIATYPE_Audio;
extern const GUID WMFORMAT_VideoInfo;
extern const GUID WMFORMAT_WaveFormatEx;
extern const GUID WMMEDIASUBTYPE_WMV1;
extern const GUID WMMEDIASUBTYPE_WMV2;
extern const GUID WMMEDIASUBTYPE_WMV3;
extern const GUID WMMEDIASUBTYPE_YUY2;
extern const GUID WMMEDIASUBTYPE_UYVY;
extern const GUID WMMEDIASUBTYPE_I420;
extern const GUID WMMEDIASUBTYPE_WMAudioV8;
extern const GUID WMMEDIASUBTYPE_PCM;

extern const GUID IID_IWMProfileManager;
extern const GUID IID_IWMCodecInfo3;
extern const GUID IID_IWMProfile;
extern const GUID IID_IWMStreamConfig;
extern const GUID IID_IWMMediaProps;
extern const GUID IID_IWMVideoMediaProps;
extern const GUID IID_IWMInputMediaProps;
extern const GUID IID_IWMPropertyVault;
extern const GUID IID_IWMWriter;
extern const GUID IID_IWMWriterAdvanced;
extern const GUID IID_IWMWriterAdvanced2;

constexpr uint16_t kWaveFormatWma2 = 0x0161;

struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    uint32_t dwBitRate;
    uint32_t dwBitErrorRate;
    int64_t AvgTimePerFrame;  // 100-ns units
    BITMAPINFOHEADER bmiHeader;
};

// A media type. GetMediaType writes it followed by its format block (VIDEOINFOHEADER or
// WAVEFORMATEX and any codec bytes after it) into one block and points pbFormat into that block.
struct WM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    int32_t bFixedSizeSamples;
    int32_t bTemporalCompression;
    uint32_t lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    uint32_t cbFormat;
    uint8_t* pbFormat;
};

class IWMMediaProps : public IUnknown {
public:
    virtual HRESULT GetType(GUID* majorType) = 0;
    // type null: *size receives the bytes needed. Otherwise *size must be at least that
    // (ASF_E_BUFFERTOOSMALL otherwise).
    virtual HRESULT GetMediaType(WM_MEDIA_TYPE* type, uint32_t* size) = 0;
    // E_INVALIDARG for a type of another major type or a format block that is too short.
    virtual HRESULT SetMediaType(const WM_MEDIA_TYPE* type) = 0;
};

class IWMVideoMediaProps : public IWMMediaProps {
public:
    virtual HRESULT SetMaxKeyFrameSpacing(int64_t spacing100ns) = 0;
    virtual HRESULT SetQuality(uint32_t quality) = 0;
};

class IWMInputMediaProps : public IWMMediaProps {};

class IWMPropertyVault : public IUnknown {
public:
    virtual HRESULT SetProperty(const char* name, WMT_ATTR_DATATYPE type, const uint8_t* value,
                                uint32_t size) = 0;
};

class IWMStreamConfig : public IUnknown {
public:
    virtual HRESULT SetStreamNumber(uint16_t number) = 0;
    virtual HRESULT SetBitrate(uint32_t bitsPerSecond) = 0;
    virtual HRESULT SetStreamName(const char* name) = 0;
    virtual HRESULT SetConnectionName(const char* name) = 0;
    virtual HRESULT SetBufferWindow(uint32_t windowMs) = 0;
};

class IWMProfile : public IUnknown {
public:
    virtual HRESULT SetName(const char* name) = 0;
    virtual HRESULT SetDescription(const char* description) = 0;
    virtual HRESULT GetStreamCount(uint32_t* count) = 0;
    // NS_E_NO_STREAM when the profile has no stream of that number.
    virtual HRESULT GetStreamByNumber(uint16_t number, IWMStreamConfig** config) = 0;
    virtual HRESULT RemoveStreamByNumber(uint16_t number) = 0;
    // Adds a copy of the configuration. E_INVALIDARG for a stream number 0 or one already held.
    virtual HRESULT AddStream(IWMStreamConfig* config) = 0;
};

class IWMCodecInfo3 : public IUnknown {
public:
    virtual HRESULT GetCodecInfoCount(const GUID& majorType, uint32_t* count) = 0;
    // Only "_VBRENABLED" (WMT_TYPE_BOOL) is known.
    virtual HRESULT SetCodecEnumerationSetting(const GUID& majorType, uint32_t codec,
                                               const char* name, WMT_ATTR_DATATYPE type,
                                               const uint8_t* value, uint32_t size) = 0;
    // name null: *chars receives the length with its terminator.
    virtual HRESULT GetCodecName(const GUID& majorType, uint32_t codec, char* name,
                                 uint32_t* chars) = 0;
    virtual HRESULT GetCodecFormatCount(const GUID& majorType, uint32_t codec, uint32_t* count) = 0;
    // A new stream configuration for the format, and its description (desc null: length only).
    virtual HRESULT GetCodecFormatDesc(const GUID& majorType, uint32_t codec, uint32_t format,
                                       IWMStreamConfig** config, char* desc, uint32_t* chars) = 0;
};

class IWMProfileManager : public IUnknown {
public:
    virtual HRESULT CreateEmptyProfile(WMT_VERSION version, IWMProfile** profile) = 0;
};

class IWMWriter : public IUnknown {
public:
    // Takes a copy of the profile's streams. Refused while writing.
    virtual HRESULT SetProfile(IWMProfile* profile) = 0;
    virtual HRESULT GetInputCount(uint32_t* count) = 0;
    virtual HRESULT GetInputFormatCount(uint32_t input, uint32_t* count) = 0;
    virtual HRESULT GetInputFormat(uint32_t input, uint32_t format, IWMInputMediaProps** props) = 0;
    virtual HRESULT GetInputProps(uint32_t input, IWMInputMediaProps** props) = 0;
    // NS_E_INVALID_INPUT_FORMAT for a format the input cannot take.
    virtual HRESULT SetInputProps(uint32_t input, IWMInputMediaProps* props) = 0;
    virtual HRESULT SetOutputFilename(const char* path) = 0;
    // Creates the file (never over an existing one) and writes its header.
    virtual HRESULT BeginWriting() = 0;
    // Encodes and writes one sample at time100ns on the calling thread. The writer does not
    // keep the buffer after returning. A negative result: the sample was not written.
    virtual HRESULT WriteSample(uint32_t input, int64_t time100ns, uint32_t flags,
                                INSSBuffer3* sample) = 0;
    // Puts everything written so far on the disk.
    virtual HRESULT Flush() = 0;
    // Drains the encoders, finalises header and index, closes the file.
    virtual HRESULT EndWriting() = 0;
};

// What one stream of the open file has carried so far.
struct WM_WRITER_STATISTICS {
    uint64_t qwSampleCount = 0;      // samples encoded
    uint64_t qwByteCount = 0;        // encoded bytes
    uint32_t dwExpectedBitrate = 0;  // the rate the stream was set to, bits per second
    uint32_t dwAverageBitrate = 0;   // what it carried over its time so far, bits per second
};

class IWMWriterAdvanced : public IUnknown {
public:
    virtual HRESULT SetLiveSource(int32_t isLiveSource) = 0;
    // For profile stream streamNumber of the open file; NS_E_INVALID_REQUEST when no file is
    // open, E_INVALIDARG for a stream the profile does not have.
    virtual HRESULT GetStatistics(uint16_t streamNumber, WM_WRITER_STATISTICS* stats) = 0;
};

class IWMWriterAdvanced2 : public IWMWriterAdvanced {
public:
    virtual HRESULT SetInputSetting(uint32_t input, const char* name, WMT_ATTR_DATATYPE type,
                                    const uint8_t* value, uint32_t size) = 0;
    // This platform's own: a read-only descriptor of the file the last EndWriting closed, for
    // the caller to close, that names the bytes written whatever the path names now; -1 when
    // there is none. Once per file.
    virtual int TakeWrittenFile() = 0;
};

// Each hands the caller one reference. E_POINTER for a null out, E_OUTOFMEMORY.
HRESULT WMCreateProfileManager(IWMProfileManager** out);
HRESULT WMCreateWriter(IUnknown* certificate, IWMWriter** out);

}  // namespace lx
