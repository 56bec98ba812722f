// The objects behind the writer interface's profile side: media types, stream configurations,
// profiles and the profile manager with its codec catalogue. Internal to wmoutput/.
#pragma once

#include <string>
#include <vector>

#include "wmoutput/wm_interface.h"

namespace lx {

// A media type held by value: the WM_MEDIA_TYPE members and its format block.
struct MediaType {
    GUID majorType{};
    GUID subtype{};
    int32_t fixedSizeSamples = 0;
    int32_t temporalCompression = 0;
    uint32_t sampleSize = 0;
    GUID formatType{};
    std::vector<uint8_t> format;

    HRESULT get(WM_MEDIA_TYPE* type, uint32_t* size) const;
    // Refuses another major type or a format block shorter than its format type needs.
    HRESULT set(const WM_MEDIA_TYPE* type);

    // The format block read as its record (null when it is too short or of another type).
    VIDEOINFOHEADER* videoInfo();
    const VIDEOINFOHEADER* videoInfo() const;
    WAVEFORMATEX* waveFormat();
    const WAVEFORMATEX* waveFormat() const;
};

MediaType makeVideoType(const GUID& subtype, uint32_t fourcc, uint16_t bitCount, int width,
                        int height, int64_t frameDuration100ns, uint32_t bitsPerSecond);
MediaType makeAudioType(const GUID& subtype, uint16_t formatTag, int sampleRate, int channels,
                        uint16_t bitsPerSample, uint32_t avgBytesPerSecond, uint16_t blockAlign);

// The contents of one stream configuration.
struct StreamSettings {
    MediaType mediaType;
    uint16_t streamNumber = 0;
    uint32_t bitsPerSecond = 0;
    uint32_t bufferWindowMs = 0;
    std::string streamName;
    std::string connectionName;
    int64_t maxKeyFrameSpacing100ns = 0;
    uint32_t quality = 0;
    bool vbr = false;
    int32_t codec = 0;  // the FFmpeg encoder (AVCodecID)
};

// One stream configuration; also answers IWMMediaProps, IWMVideoMediaProps, IWMPropertyVault.
class WmStreamConfig final : public RefCounted<IWMStreamConfig>,
                             public IWMVideoMediaProps,
                             public IWMPropertyVault {
public:
    explicit WmStreamConfig(StreamSettings settings) : settings_(std::move(settings)) {}
    uint32_t AddRef() override { return RefCounted::AddRef(); }
    uint32_t Release() override { return RefCounted::Release(); }
    HRESULT QueryInterface(const GUID& iid, void** out) override;

    HRESULT SetStreamNumber(uint16_t number) override;
    HRESULT SetBitrate(uint32_t bitsPerSecond) override;
    HRESULT SetStreamName(const char* name) override;
    HRESULT SetConnectionName(const char* name) override;
    HRESULT SetBufferWindow(uint32_t windowMs) override;

    HRESULT GetType(GUID* majorType) override;
    HRESULT GetMediaType(WM_MEDIA_TYPE* type, uint32_t* size) override;
    HRESULT SetMediaType(const WM_MEDIA_TYPE* type) override;
    HRESULT SetMaxKeyFrameSpacing(int64_t spacing100ns) override;
    HRESULT SetQuality(uint32_t quality) override;

    HRESULT SetProperty(const char* name, WMT_ATTR_DATATYPE type, const uint8_t* value,
                        uint32_t size) override;

    const StreamSettings& settings() const { return settings_; }

private:
    StreamSettings settings_;
};

// The input properties the writer offers and takes.
class WmInputProps final : public RefCounted<IWMInputMediaProps> {
public:
    explicit WmInputProps(MediaType type) : type_(std::move(type)) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    HRESULT GetType(GUID* majorType) override;
    HRESULT GetMediaType(WM_MEDIA_TYPE* type, uint32_t* size) override;
    HRESULT SetMediaType(const WM_MEDIA_TYPE* type) override;
    const MediaType& mediaType() const { return type_; }

private:
    MediaType type_;
};

class WmProfile final : public RefCounted<IWMProfile> {
public:
    ~WmProfile() override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    HRESULT SetName(const char* name) override;
    HRESULT SetDescription(const char* description) override;
    HRESULT GetStreamCount(uint32_t* count) override;
    HRESULT GetStreamByNumber(uint16_t number, IWMStreamConfig** config) override;
    HRESULT RemoveStreamByNumber(uint16_t number) override;
    HRESULT AddStream(IWMStreamConfig* config) override;

    // The streams' settings in stream number order.
    std::vector<StreamSettings> streams() const;

private:
    std::string name_;
    std::string description_;
    std::vector<WmStreamConfig*> streams_;  // one reference each
};

// Reads a profile handed to the writer: E_INVALIDARG for an object not made here.
HRESULT readProfile(IWMProfile* profile, std::vector<StreamSettings>* streams);

}  // namespace lx
