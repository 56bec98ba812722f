// CProfile: builds the profile of an output file, audio as stream 1 and video as stream 2, each
// from a catalogue stream configuration adjusted to the capture and the settings.
#pragma once

#include <cstdint>
#include <vector>

#include "media/records.h"
#include "platform/com.h"

namespace lx {

class IWMProfile;
class IWMProfileManager;
class IWMStreamConfig;

class CProfile {
public:
    // Creates its own profile manager and an empty profile named "Cindermast Profile Name".
    CProfile();
    virtual ~CProfile();
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;

    // Install (or replace) stream 1 / stream 2. The first failing step's HRESULT, or -1 / -2
    // when the configuration's media type cannot be read or written; the configuration is then
    // held but the stream may be missing from the profile.
    HRESULT SetAudioStream(IWMStreamConfig* config);
    HRESULT SetVideoStream(IWMStreamConfig* config, const FormatBlock& format,
                           uint32_t bitsPerSecond, int64_t maxKeyFrameSpacing100ns,
                           uint32_t quality, uint32_t frameDuration100ns);

    // Copies of the streams' media types: WM_MEDIA_TYPE followed by its format block (empty
    // until the stream is set).
    std::vector<uint8_t> m_videoMediaType;
    std::vector<uint8_t> m_audioMediaType;
    IWMStreamConfig* m_videoStream = nullptr;
    IWMStreamConfig* m_audioStream = nullptr;
    IWMProfile* m_profile = nullptr;
    IWMProfileManager* m_profileManager = nullptr;

private:
    int readMediaType(bool video);
    int writeMediaType(bool video, int64_t maxKeyFrameSpacing100ns, uint32_t quality);
};

}  // namespace lx
