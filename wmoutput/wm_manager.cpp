// The profile manager and the codec catalogue it answers for.
#include <cstring>
#include <map>
#include <new>

#include "wmoutput/wm_catalogue.h"
#include "wmoutput/wm_objects.h"

namespace lx {

namespace {

// Serves the usual two-call pattern: a null buffer asks for the size, and a buffer that is too
// small gets an error plus the size it needed. Sizes count the terminating zero, so "Windows Media
// Video 9" (21 characters) needs 22. On success *chars stays as the caller set it.
HRESULT copyText(const std::string& text, char* buffer, uint32_t* chars) {
    if (!chars)
        return E_POINTER;
    const uint32_t needed = uint32_t(text.size() + 1);
    if (!buffer) {
        *chars = needed;
        return S_OK;
    }
    if (*chars < needed) {
        *chars = needed;
        return ASF_E_BUFFERTOOSMALL;
    }
    std::memcpy(buffer, text.c_str(), needed);
    return S_OK;
}

// wmav2 packs each 2048-sample frame into a fixed number of bytes.
uint16_t wmaBlockAlign(uint32_t bitsPerSecond, int sampleRate) {
    // At 128 kbps: 131072 * 2048 / (44100 * 8) = 760.9, cut to 760 bytes. The product is taken in
    // 64 bits because in 32 it would wrap from 2097152 bits per second up. sampleRate must not be
    // 0.
    return uint16_t(uint64_t(bitsPerSecond) * 2048 / (uint64_t(sampleRate) * 8));
}

// The stream number stays 0, which AddStream refuses, so the caller has to set one before adding
// the stream to a profile.
StreamSettings formatSettings(const GUID& majorType, const CatalogueCodec& codec,
                              const CatalogueFormat& f) {
    StreamSettings s;
    s.codec = codec.codec;
    s.bitsPerSecond = f.bitsPerSecond;
    s.vbr = f.vbr;
    if (majorType == WMMEDIATYPE_Video) {
        // Any video codec other than WMV1 and WMV3 falls through to the WMV2 subtype, so a new
        // catalogue entry needs its own case here.
        const GUID subtype = codec.codec == AV_CODEC_ID_WMV1   ? WMMEDIASUBTYPE_WMV1
                             : codec.codec == AV_CODEC_ID_WMV3 ? WMMEDIASUBTYPE_WMV3
                                                               : WMMEDIASUBTYPE_WMV2;
        // 400'000 units of 100 ns are 40 ms a frame, or 25 frames per second; the key frame
        // spacing below is 8 s in the same units.
        s.mediaType =
            makeVideoType(subtype, codec.fourcc, 24, f.width, f.height, 400'000, f.bitsPerSecond);
        s.bufferWindowMs = 5000;
        s.quality = 75;
        s.maxKeyFrameSpacing100ns = 80'000'000;
    } else {
        s.mediaType =
            makeAudioType(WMMEDIASUBTYPE_WMAudioV8, kWaveFormatWma2, f.sampleRate, f.channels, 16,
                          f.bitsPerSecond / 8, wmaBlockAlign(f.bitsPerSecond, f.sampleRate));
        s.bufferWindowMs = 3000;
        s.quality = uint32_t(f.quality);  // the VBR formats: our encoder's quality
    }
    return s;
}

class WmProfileManager final : public RefCounted<IWMProfileManager>, public IWMCodecInfo3 {
public:
    // Both bases declare the reference calls; these overrides send them to one count, whichever
    // interface the caller holds.
    uint32_t AddRef() override { return RefCounted::AddRef(); }
    uint32_t Release() override { return RefCounted::Release(); }

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // IUnknown is reached through two bases, so it is answered from the same one each time,
        // keeping the pointer comparable. The casts matter: void** would otherwise receive an
        // address not adjusted to the interface asked for.
        if (iid == IID_IUnknown || iid == IID_IWMProfileManager)
            *out = static_cast<IWMProfileManager*>(this);
        else if (iid == IID_IWMCodecInfo3)
            *out = static_cast<IWMCodecInfo3*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    HRESULT CreateEmptyProfile(WMT_VERSION version, IWMProfile** profile) override {
        if (!profile)
            return E_POINTER;
        *profile = nullptr;
        if (version != WMT_VER_9_0)
            return E_INVALIDARG;
        auto* p = new (std::nothrow) WmProfile();
        if (!p)
            return E_OUTOFMEMORY;
        p->AddRef();
        *profile = p;
        return S_OK;
    }

    HRESULT GetCodecInfoCount(const GUID& majorType, uint32_t* count) override {
        if (!count)
            return E_POINTER;
        *count = uint32_t(catalogueCodecs(majorType).size());
        return S_OK;
    }

    HRESULT SetCodecEnumerationSetting(const GUID& majorType, uint32_t codec, const char* name,
                                       WMT_ATTR_DATATYPE type, const uint8_t* value,
                                       uint32_t size) override {
        if (!name || !value)
            return E_POINTER;
        // An unknown major type has an empty codec list, so every index fails here. That is why a
        // plain video/audio flag is enough as the key below.
        if (codec >= catalogueCodecs(majorType).size())
            return E_INVALIDARG;
        if (std::strcmp(name, "_VBRENABLED") != 0)
            return NS_E_UNSUPPORTED_PROPERTY;
        if (type != WMT_TYPE_BOOL || size != 4)
            return E_INVALIDARG;
        int32_t on = 0;
        std::memcpy(&on, value, 4);
        vbr_[{majorType == WMMEDIATYPE_Video, codec}] = on != 0;
        return S_OK;
    }

    HRESULT GetCodecName(const GUID& majorType, uint32_t codec, char* name,
                         uint32_t* chars) override {
        const auto& codecs = catalogueCodecs(majorType);
        if (codec >= codecs.size())
            return E_INVALIDARG;
        return copyText(codecs[codec].name, name, chars);
    }

    HRESULT GetCodecFormatCount(const GUID& majorType, uint32_t codec, uint32_t* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        // This check must come before listed(), which dereferences the result of find() untested.
        const CatalogueCodec* c = find(majorType, codec);
        if (!c)
            return E_INVALIDARG;
        *count = uint32_t(listed(majorType, codec).size());
        return S_OK;
    }

    HRESULT GetCodecFormatDesc(const GUID& majorType, uint32_t codec, uint32_t format,
                               IWMStreamConfig** config, char* desc, uint32_t* chars) override {
        if (config)
            *config = nullptr;
        const CatalogueCodec* c = find(majorType, codec);
        if (!c)
            return E_INVALIDARG;
        std::vector<const CatalogueFormat*> formats = listed(majorType, codec);
        if (format >= formats.size())
            return E_INVALIDARG;
        // The text comes first, so a short buffer fails before any object is made. A length query
        // with a non-null config still creates one, which the caller must release.
        HRESULT hr = copyText(formats[format]->description, desc, chars);
        if (failed(hr) || !config)
            return hr;
        auto* s =
            new (std::nothrow) WmStreamConfig(formatSettings(majorType, *c, *formats[format]));
        if (!s)
            return E_OUTOFMEMORY;
        s->AddRef();
        *config = s;
        return S_OK;
    }

private:
    const CatalogueCodec* find(const GUID& majorType, uint32_t codec) const {
        const auto& codecs = catalogueCodecs(majorType);
        return codec < codecs.size() ? &codecs[codec] : nullptr;
    }

    // Video codecs list all their formats; the audio codec its VBR or its CBR formats.
    std::vector<const CatalogueFormat*> listed(const GUID& majorType, uint32_t codec) const {
        // Without a stored setting the audio codec lists its constant-rate formats. Format indexes
        // count within this filtered list, so changing "_VBRENABLED" changes what an index means:
        // audio format 0 can go from 128 kbps CBR to VBR Quality 50. Count and fetch under the
        // same setting.
        std::vector<const CatalogueFormat*> out;
        const bool video = majorType == WMMEDIATYPE_Video;
        auto it = vbr_.find({video, codec});
        const bool vbr = it != vbr_.end() && it->second;
        for (const CatalogueFormat& f : find(majorType, codec)->formats)
            if (video || f.vbr == vbr)
                out.push_back(&f);
        return out;
    }

    std::map<std::pair<bool, uint32_t>, bool> vbr_;  // (video?, codec) -> "_VBRENABLED"
};

}  // namespace

HRESULT WMCreateProfileManager(IWMProfileManager** out) {
    if (!out)
        return E_POINTER;
    auto* m = new (std::nothrow) WmProfileManager();
    *out = m;
    if (!m)
        return E_OUTOFMEMORY;
    m->AddRef();
    return S_OK;
}

}  // namespace lx
