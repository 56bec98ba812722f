// Media types, stream configurations, profiles and the profile manager behind the writer interface.
#include "wmoutput/wm_objects.h"

#include <algorithm>
#include <cstring>

namespace lx {

namespace {
// Defines the interface's GUIDs and the objects that carry a profile from its builder to the
// writer. A MediaType keeps its format block as raw bytes, which get() flattens into the caller's
// memory and set() reads back. A stream configuration wraps one StreamSettings, and its setters
// each change their own part without adjusting the others. A profile owns copies of the
// configurations added to it, so later edits must go through GetStreamByNumber to reach it.
// readProfile then takes a snapshot of those settings, ordered by stream number.
constexpr GUID fourccGuid(uint32_t fourcc) {
    return {fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr GUID wmGuid(uint32_t d1) {  // the 96406Bxx family
    return {d1, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
}
}  // namespace

const GUID WMMEDIATYPE_Video = fourccGuid(0x73646976);
const GUID WMMEDIATYPE_Audio = fourccGuid(0x73647561);
const GUID WMFORMAT_VideoInfo = {
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const GUID WMFORMAT_WaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// The FOURCC fills the first field of the GUID, so each video subtype differs from the others only
// there.
const GUID WMMEDIASUBTYPE_WMV1 = fourccGuid(makeFourcc('W', 'M', 'V', '1'));
const GUID WMMEDIASUBTYPE_WMV2 = fourccGuid(makeFourcc('W', 'M', 'V', '2'));
const GUID WMMEDIASUBTYPE_WMV3 = fourccGuid(makeFourcc('W', 'M', 'V', '3'));
const GUID WMMEDIASUBTYPE_YUY2 = fourccGuid(kFourccYUY2);
const GUID WMMEDIASUBTYPE_UYVY = fourccGuid(kFourccUYVY);
const GUID WMMEDIASUBTYPE_I420 = fourccGuid(makeFourcc('I', '4', '2', '0'));
// Audio subtypes put the wave format tag in that same field, here 0x0161.
const GUID WMMEDIASUBTYPE_WMAudioV8 = fourccGuid(kWaveFormatWma2);
const GUID WMMEDIASUBTYPE_PCM = fourccGuid(kWaveFormatPcm);

const GUID IID_IWMProfileManager = {
    0xD16679F2, 0x6CA0, 0x472D, {0x8D, 0x31, 0x2F, 0x5D, 0x55, 0xAE, 0xE1, 0x55}};
const GUID IID_IWMCodecInfo3 = {
    0x7E51F487, 0x4D93, 0x4F98, {0x8A, 0xB4, 0x27, 0xD0, 0x56, 0x5A, 0xDC, 0x51}};
const GUID IID_IWMProfile = wmGuid(0x96406BDB);
const GUID IID_IWMStreamConfig = wmGuid(0x96406BDC);
const GUID IID_IWMMediaProps = wmGuid(0x96406BCE);
const GUID IID_IWMVideoMediaProps = wmGuid(0x96406BCF);
const GUID IID_IWMInputMediaProps = wmGuid(0x96406BD5);
const GUID IID_IWMPropertyVault = {
    0x72995A79, 0x5090, 0x42A4, {0x9C, 0x8C, 0xD9, 0xD0, 0xB6, 0xD3, 0x4B, 0xE5}};
const GUID IID_IWMWriter = wmGuid(0x96406BD4);
const GUID IID_IWMWriterAdvanced = wmGuid(0x96406BE3);
const GUID IID_IWMWriterAdvanced2 = {
    0x962DC1EC, 0xC046, 0x4DB8, {0x9C, 0xC7, 0x26, 0xCE, 0xAE, 0x50, 0x08, 0x17}};

// --- MediaType

HRESULT MediaType::get(WM_MEDIA_TYPE* type, uint32_t* size) const {
    if (!size)
        return E_POINTER;
    // The format block can be longer than its fixed header, so the size has to be asked for each
    // media type and not assumed.
    const uint32_t needed = uint32_t(sizeof(WM_MEDIA_TYPE) + format.size());
    if (!type) {
        *size = needed;
        return S_OK;
    }
    // The structure is left untouched when the buffer is short; only *size changes, to what a
    // retry needs.
    if (*size < needed) {
        *size = needed;
        return ASF_E_BUFFERTOOSMALL;
    }
    type->majortype = majorType;
    type->subtype = subtype;
    type->bFixedSizeSamples = fixedSizeSamples;
    type->bTemporalCompression = temporalCompression;
    type->lSampleSize = sampleSize;
    type->formattype = formatType;
    type->pUnk = nullptr;
    type->cbFormat = uint32_t(format.size());
    // The format block starts right behind the structure. A caller that copies only the structure
    // still has pbFormat pointing into the first block, which must then stay allocated.
    type->pbFormat = reinterpret_cast<uint8_t*>(type + 1);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!format.empty())
        std::memcpy(type->pbFormat, format.data(), format.size());
    return S_OK;
}

// Replaces everything but the major type, which has to match: an audio stream cannot become a
// video stream this way. All checks come before the first assignment, so a refused type leaves the
// old one whole.
HRESULT MediaType::set(const WM_MEDIA_TYPE* type) {
    if (!type)
        return E_POINTER;
    if (!(type->majortype == majorType))
        return E_INVALIDARG;
    // Only the two known format types have a minimum length. Another format type is accepted even
    // with no bytes, and then both videoInfo() and waveFormat() return null.
    size_t least = type->formattype == WMFORMAT_VideoInfo      ? sizeof(VIDEOINFOHEADER)
                   : type->formattype == WMFORMAT_WaveFormatEx ? sizeof(WAVEFORMATEX)
                                                               : 0;
    if (type->cbFormat < least || (type->cbFormat && !type->pbFormat))
        return E_INVALIDARG;
    subtype = type->subtype;
    fixedSizeSamples = type->bFixedSizeSamples;
    temporalCompression = type->bTemporalCompression;
    sampleSize = type->lSampleSize;
    formatType = type->formattype;
    // Copies the whole block, with any codec bytes after the header, so the caller may free its
    // memory after the call.
    format.assign(type->pbFormat, type->pbFormat + type->cbFormat);
    return S_OK;
}

// Gives a view into the format bytes, not a copy: writing through it changes the media type, and
// assigning or resizing format makes it dangle. Null means that the block is of another type or
// too short, so callers test it.
VIDEOINFOHEADER* MediaType::videoInfo() {
    return formatType == WMFORMAT_VideoInfo && format.size() >= sizeof(VIDEOINFOHEADER)
               ? reinterpret_cast<VIDEOINFOHEADER*>(format.data())
               : nullptr;
}
// Shares the checks of the non-const version, which only reads members; the const return type
// keeps callers from writing.
const VIDEOINFOHEADER* MediaType::videoInfo() const {
    return const_cast<MediaType*>(this)->videoInfo();
}
// The audio counterpart of videoInfo(), with the same lifetime and null rules.
WAVEFORMATEX* MediaType::waveFormat() {
    return formatType == WMFORMAT_WaveFormatEx && format.size() >= sizeof(WAVEFORMATEX)
               ? reinterpret_cast<WAVEFORMATEX*>(format.data())
               : nullptr;
}
const WAVEFORMATEX* MediaType::waveFormat() const {
    return const_cast<MediaType*>(this)->waveFormat();
}

// Describes raw and compressed video alike; the FOURCC decides which, and the sample fields follow
// from that.
MediaType makeVideoType(const GUID& subtype, uint32_t fourcc, uint16_t bitCount, int width,
                        int height, int64_t frameDuration100ns, uint32_t bitsPerSecond) {
    MediaType t;
    t.majorType = WMMEDIATYPE_Video;
    t.subtype = subtype;
    t.formatType = WMFORMAT_VideoInfo;
    // The format type and a full-length block must be in place before videoInfo() is called, or it
    // would return null. Zeroing also settles the fields not set below, such as the bit error
    // rate.
    t.format.assign(sizeof(VIDEOINFOHEADER), 0);
    VIDEOINFOHEADER* v = t.videoInfo();
    v->rcSource = {0, 0, width, height};
    v->rcTarget = v->rcSource;
    v->dwBitRate = bitsPerSecond;
    v->AvgTimePerFrame = frameDuration100ns;
    v->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v->bmiHeader.biWidth = width;
    v->bmiHeader.biHeight = height;
    v->bmiHeader.biPlanes = 1;
    v->bmiHeader.biBitCount = bitCount;
    v->bmiHeader.biCompression = fourcc;
    // The size of an uncompressed picture, even for a compressed type: 720x576 at 24 bits gives
    // 1244160 bytes. Widening the width first keeps the product from overflowing an int.
    v->bmiHeader.biSizeImage = uint32_t(int64_t(width) * height * bitCount / 8);
    // These three raw formats have samples of one size; every other FOURCC counts as compressed,
    // with sample size 0. Another raw format has to be added here.
    t.fixedSizeSamples =
        fourcc == kFourccYUY2 || fourcc == kFourccUYVY || fourcc == makeFourcc('I', '4', '2', '0');
    t.temporalCompression = !t.fixedSizeSamples;
    t.sampleSize = t.fixedSizeSamples ? v->bmiHeader.biSizeImage : 0;
    return t;
}

MediaType makeAudioType(const GUID& subtype, uint16_t formatTag, int sampleRate, int channels,
                        uint16_t bitsPerSample, uint32_t avgBytesPerSecond, uint16_t blockAlign) {
    MediaType t;
    t.majorType = WMMEDIATYPE_Audio;
    t.subtype = subtype;
    t.formatType = WMFORMAT_WaveFormatEx;
    // As with video, the block must have its full length before waveFormat() is called. The zeroed
    // cbSize says that no codec bytes follow.
    t.format.assign(sizeof(WAVEFORMATEX), 0);
    WAVEFORMATEX* w = t.waveFormat();
    w->wFormatTag = formatTag;
    w->nChannels = uint16_t(channels);
    w->nSamplesPerSec = uint32_t(sampleRate);
    w->nAvgBytesPerSec = avgBytesPerSecond;
    w->nBlockAlign = blockAlign;
    w->wBitsPerSample = bitsPerSample;
    t.fixedSizeSamples = 1;
    // One block is the unit of audio data, so a 64 kbps WMA stream at 44100 Hz has samples of 380
    // bytes.
    t.sampleSize = blockAlign;
    return t;
}

// --- WmStreamConfig

HRESULT WmStreamConfig::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // Each branch casts to the interface asked for, because the bases sit at different addresses.
    // The video interface is refused for an audio stream, so callers can use this query to tell
    // the two apart.
    if (iid == IID_IUnknown || iid == IID_IWMStreamConfig)
        *out = static_cast<IWMStreamConfig*>(this);
    else if (iid == IID_IWMMediaProps)
        *out = static_cast<IWMMediaProps*>(this);
    else if (iid == IID_IWMVideoMediaProps && settings_.mediaType.majorType == WMMEDIATYPE_Video)
        *out = static_cast<IWMVideoMediaProps*>(this);
    else if (iid == IID_IWMPropertyVault)
        *out = static_cast<IWMPropertyVault*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT WmStreamConfig::SetStreamNumber(uint16_t number) {
    if (number < 1 || number > 63)
        return E_INVALIDARG;  // the numbers a file can carry
    settings_.streamNumber = number;
    return S_OK;
}
// Sets the stream's own rate only. The rate inside the format block keeps its value until
// SetMediaType replaces it.
HRESULT WmStreamConfig::SetBitrate(uint32_t bitsPerSecond) {
    settings_.bitsPerSecond = bitsPerSecond;
    return S_OK;
}
HRESULT WmStreamConfig::SetStreamName(const char* name) {
    if (!name)
        return E_POINTER;
    settings_.streamName = name;
    return S_OK;
}
HRESULT WmStreamConfig::SetConnectionName(const char* name) {
    if (!name)
        return E_POINTER;
    settings_.connectionName = name;
    return S_OK;
}
HRESULT WmStreamConfig::SetBufferWindow(uint32_t windowMs) {
    settings_.bufferWindowMs = windowMs;
    return S_OK;
}
HRESULT WmStreamConfig::GetType(GUID* majorType) {
    if (!majorType)
        return E_POINTER;
    *majorType = settings_.mediaType.majorType;
    return S_OK;
}
HRESULT WmStreamConfig::GetMediaType(WM_MEDIA_TYPE* type, uint32_t* size) {
    return settings_.mediaType.get(type, size);
}
// Leaves the codec and the stream's bit rate as they were, even when the new type has another
// subtype or rate.
HRESULT WmStreamConfig::SetMediaType(const WM_MEDIA_TYPE* type) {
    return settings_.mediaType.set(type);
}
// Zero is accepted; a refused negative value leaves the earlier spacing in place.
HRESULT WmStreamConfig::SetMaxKeyFrameSpacing(int64_t spacing100ns) {
    if (spacing100ns < 0)
        return E_INVALIDARG;
    settings_.maxKeyFrameSpacing100ns = spacing100ns;
    return S_OK;
}
HRESULT WmStreamConfig::SetQuality(uint32_t quality) {
    if (quality > 100)
        return E_INVALIDARG;
    settings_.quality = quality;
    return S_OK;
}
// Sets the flag for this one stream. It starts from the catalogue format the configuration was
// made from, and the manager's property of the same name is not affected.
HRESULT WmStreamConfig::SetProperty(const char* name, WMT_ATTR_DATATYPE type, const uint8_t* value,
                                    uint32_t size) {
    if (!name || !value)
        return E_POINTER;
    if (std::strcmp(name, "_VBRENABLED") != 0)
        return NS_E_UNSUPPORTED_PROPERTY;
    if (type != WMT_TYPE_BOOL || size != 4)
        return E_INVALIDARG;
    int32_t on = 0;
    std::memcpy(&on, value, 4);
    settings_.vbr = on != 0;
    return S_OK;
}

// --- WmInputProps

HRESULT WmInputProps::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // The three interfaces form a single inheritance chain, so one pointer serves them all.
    if (!(iid == IID_IUnknown || iid == IID_IWMMediaProps || iid == IID_IWMInputMediaProps))
        return E_NOINTERFACE;
    *out = static_cast<IWMInputMediaProps*>(this);
    AddRef();
    return S_OK;
}
HRESULT WmInputProps::GetType(GUID* majorType) {
    if (!majorType)
        return E_POINTER;
    *majorType = type_.majorType;
    return S_OK;
}
HRESULT WmInputProps::GetMediaType(WM_MEDIA_TYPE* type, uint32_t* size) {
    return type_.get(type, size);
}
HRESULT WmInputProps::SetMediaType(const WM_MEDIA_TYPE* type) {
    return type_.set(type);
}

// --- WmProfile

WmProfile::~WmProfile() {
    // Gives up only the profile's own references; a configuration that a caller still holds
    // outlives the profile.
    for (WmStreamConfig* s : streams_)
        s->Release();
}
HRESULT WmProfile::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IWMProfile))
        return E_NOINTERFACE;
    *out = static_cast<IWMProfile*>(this);
    AddRef();
    return S_OK;
}
HRESULT WmProfile::SetName(const char* name) {
    if (!name)
        return E_POINTER;
    name_ = name;
    return S_OK;
}
HRESULT WmProfile::SetDescription(const char* description) {
    if (!description)
        return E_POINTER;
    description_ = description;
    return S_OK;
}
HRESULT WmProfile::GetStreamCount(uint32_t* count) {
    if (!count)
        return E_POINTER;
    *count = uint32_t(streams_.size());
    return S_OK;
}
// Hands out the profile's own object and not a copy, so changes made through it show in the next
// streams() call.
HRESULT WmProfile::GetStreamByNumber(uint16_t number, IWMStreamConfig** config) {
    if (!config)
        return E_POINTER;
    *config = nullptr;
    for (WmStreamConfig* s : streams_) {
        if (s->settings().streamNumber == number) {
            s->AddRef();
            *config = s;
            return S_OK;
        }
    }
    return NS_E_NO_STREAM;
}
// The release uses the iterator, so it has to come before the erase. A caller that still holds the
// configuration keeps a working object that no longer belongs to the profile.
HRESULT WmProfile::RemoveStreamByNumber(uint16_t number) {
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [&](WmStreamConfig* s) { return s->settings().streamNumber == number; });
    if (it == streams_.end())
        return NS_E_NO_STREAM;
    (*it)->Release();
    streams_.erase(it);
    return S_OK;
}
HRESULT WmProfile::AddStream(IWMStreamConfig* config) {
    // Only this layer's own class can be read, so a foreign implementation is refused; a null
    // config ends here too.
    auto* source = dynamic_cast<WmStreamConfig*>(config);
    if (!source)
        return E_INVALIDARG;
    const uint16_t number = source->settings().streamNumber;
    // Zero stands for a number not yet given, so SetStreamNumber has to be called before the
    // stream is added.
    if (number == 0)
        return E_INVALIDARG;
    for (WmStreamConfig* s : streams_)
        if (s->settings().streamNumber == number)
            return E_INVALIDARG;
    // With a copy, the caller can reuse the same configuration for another stream by changing its
    // number and adding it again.
    auto* copy = new (std::nothrow) WmStreamConfig(source->settings());
    if (!copy)
        return E_OUTOFMEMORY;
    copy->AddRef();
    streams_.push_back(copy);
    return S_OK;
}

// Sorting makes the result independent of the order of adding: streams added as 2, then 1, come
// out as 1, 2.
std::vector<StreamSettings> WmProfile::streams() const {
    std::vector<StreamSettings> out;
    for (WmStreamConfig* s : streams_)
        out.push_back(s->settings());
    std::sort(out.begin(), out.end(), [](const StreamSettings& a, const StreamSettings& b) {
        return a.streamNumber < b.streamNumber;
    });
    return out;
}

// Reaches behind the interface for settings it has no getters for. On failure the caller's vector
// is untouched; on success its old contents are replaced, and later edits to the profile do not
// reach it.
HRESULT readProfile(IWMProfile* profile, std::vector<StreamSettings>* streams) {
    auto* p = dynamic_cast<WmProfile*>(profile);
    if (!p || !streams)
        return E_INVALIDARG;
    *streams = p->streams();
    return S_OK;
}

}  // namespace lx
