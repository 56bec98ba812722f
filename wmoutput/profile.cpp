// CProfile: the output profile's audio and video streams, adjusted to the capture and settings.
#include "wmoutput/profile.h"

#include "wmoutput/wm_interface.h"

namespace lx {

// A failure cannot be returned from here, so it shows as a null m_profile: both stream setters
// then answer E_POINTER. When only the profile could not be created, the manager is still held
// until the destructor releases it.
CProfile::CProfile() {
    if (failed(WMCreateProfileManager(&m_profileManager)))
        m_profileManager = nullptr;
    if (!m_profileManager)
        return;
    if (failed(m_profileManager->CreateEmptyProfile(WMT_VER_9_0, &m_profile)))
        m_profile = nullptr;
    if (!m_profile)
        return;
    m_profile->SetName("Cindermast Profile Name");
    m_profile->SetDescription("Cindermast Profile Description");
}

// Lets go of the held stream configurations first, then takes the streams out of the profile
// before releasing the profile itself.
CProfile::~CProfile() {
    m_videoMediaType.clear();
    m_audioMediaType.clear();
    safeRelease(m_videoStream);
    safeRelease(m_audioStream);
    safeRelease(m_profileManager);
    if (m_profile) {
        uint32_t count = 0;
        m_profile->GetStreamCount(&count);
        // Stream numbers start at 1, not 0. The reference that the lookup hands out is separate
        // from the one in m_videoStream or m_audioStream and has to be released on its own.
        for (uint32_t k = 1; k <= count; ++k) {
            IWMStreamConfig* config = nullptr;
            m_profile->GetStreamByNumber(uint16_t(k), &config);
            m_profile->RemoveStreamByNumber(uint16_t(k));
            safeRelease(config);
        }
        safeRelease(m_profile);
    }
}

// Fills the stream's byte copy from its configuration. The result is 0 even if the media type
// could not be fetched; the copy is then empty, which callers must test. The early returns leave
// the copy untouched, so both setters clear it beforehand.
int CProfile::readMediaType(bool video) {
    IWMStreamConfig* config = video ? m_videoStream : m_audioStream;
    std::vector<uint8_t>& copy = video ? m_videoMediaType : m_audioMediaType;
    if (!config)
        return -1;
    IWMMediaProps* props = nullptr;
    const GUID& iid = video ? IID_IWMVideoMediaProps : IID_IWMMediaProps;
    if (failed(config->QueryInterface(iid, reinterpret_cast<void**>(&props))))
        return -2;
    uint32_t size = 0;
    // The first call, without a buffer, only asks for the size; the second fills the buffer. A
    // size below the fixed structure is refused and a failed second call clears the copy, so a
    // non-empty copy can be read as a WM_MEDIA_TYPE.
    if (succeeded(props->GetMediaType(nullptr, &size)) && size >= sizeof(WM_MEDIA_TYPE)) {
        copy.assign(size, 0);
        if (failed(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(copy.data()), &size)))
            copy.clear();
    }
    props->Release();
    return 0;
}

// The counterpart of readMediaType: hands the edited copy back to the configuration, or skips that
// when the copy is empty. The key frame spacing and quality apply to video only; audio ignores
// them.
int CProfile::writeMediaType(bool video, int64_t maxKeyFrameSpacing100ns, uint32_t quality) {
    IWMStreamConfig* config = video ? m_videoStream : m_audioStream;
    std::vector<uint8_t>& copy = video ? m_videoMediaType : m_audioMediaType;
    if (!config)
        return -1;
    if (video) {
        IWMVideoMediaProps* props = nullptr;
        if (failed(
                config->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&props))))
            return -2;
        props->SetMaxKeyFrameSpacing(maxKeyFrameSpacing100ns);
        props->SetQuality(quality);
        if (!copy.empty())
            props->SetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(copy.data()));
        props->Release();
    } else {
        IWMMediaProps* props = nullptr;
        if (failed(config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props))))
            return -2;
        if (!copy.empty())
            props->SetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(copy.data()));
        props->Release();
    }
    return 0;
}

// Takes the old stream 1 out before adding config under the same number, so a failure in a later
// step leaves the profile without an audio stream.
HRESULT CProfile::SetAudioStream(IWMStreamConfig* config) {
    if (!m_profile || !config)
        return E_POINTER;
    IWMStreamConfig* old = nullptr;
    if (m_profile->GetStreamByNumber(1, &old) == S_OK) {
        m_profile->RemoveStreamByNumber(1);
        safeRelease(old);
    }
    // The caller must hold its own reference to config: it may be the very object released here,
    // before AddRef is reached.
    safeRelease(m_audioStream);
    config->AddRef();
    m_audioStream = config;
    m_audioMediaType.clear();
    readMediaType(false);
    HRESULT hr = config->SetStreamNumber(1);
    if (failed(hr))
        return hr;
    // A copy whose format block is missing or short is left as it is.
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(m_audioMediaType.data());
    // The emptiness test has to come first, as type points at no structure when the copy is empty.
    if (!m_audioMediaType.empty() && type->cbFormat >= sizeof(WAVEFORMATEX)) {
        const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
        type->lSampleSize = wave->wBitsPerSample / 8;
    }
    int written = writeMediaType(false, 0, 0);
    // The codes -1 and -2 are negative, as failing HRESULTs are, so they can be passed on
    // unchanged.
    if (written < 0)
        return written;
    if (failed(hr = config->SetStreamName("Cindermast Audio Stream")))
        return hr;
    if (failed(hr = config->SetConnectionName("Cindermast Audio Connection Name")))
        return hr;
    if (failed(hr = config->SetBufferWindow(0xFFFFFFFF)))
        return hr;
    return m_profile->AddStream(config);
}

// Follows the same order as SetAudioStream, for stream 2, and also sets the picture size, bit rate
// and frame time.
HRESULT CProfile::SetVideoStream(IWMStreamConfig* config, const FormatBlock& format,
                                 uint32_t bitsPerSecond, int64_t maxKeyFrameSpacing100ns,
                                 uint32_t quality, uint32_t frameDuration100ns) {
    if (!m_profile || !config)
        return E_POINTER;
    IWMStreamConfig* old = nullptr;
    if (m_profile->GetStreamByNumber(2, &old) == S_OK) {
        m_profile->RemoveStreamByNumber(2);
        safeRelease(old);
    }
    safeRelease(m_videoStream);
    config->AddRef();
    m_videoStream = config;
    m_videoMediaType.clear();
    readMediaType(true);
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(m_videoMediaType.data());
    if (!m_videoMediaType.empty() && type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        // Only the size, rate and frame time are replaced; the rest of the codec's format block,
        // such as its compression and bit depth, stays as the catalogue gave it. A 1280x720
        // capture sets right to 1280 and bottom to 720.
        info->rcSource.right = format.header.biWidth;
        info->rcSource.bottom = format.header.biHeight;
        info->rcTarget = info->rcSource;
        info->dwBitRate = bitsPerSecond;
        // In units of 100 ns: 30 frames a second is about 333333.
        info->AvgTimePerFrame = int64_t(uint64_t(frameDuration100ns));
        info->bmiHeader.biWidth = format.header.biWidth;
        info->bmiHeader.biHeight = format.header.biHeight;
    }
    HRESULT hr = config->SetStreamNumber(2);
    if (failed(hr))
        return hr;
    // The rate goes into the configuration as well as into dwBitRate above; keep the two equal.
    if (failed(hr = config->SetBitrate(bitsPerSecond)))
        return hr;
    // The edits above changed only the byte copy; this call passes them to the configuration, so
    // it must come after them and before AddStream.
    int written = writeMediaType(true, maxKeyFrameSpacing100ns, quality);
    if (written < 0)
        return written;
    if (failed(hr = config->SetStreamName("Cindermast Video Stream")))
        return hr;
    if (failed(hr = config->SetConnectionName("Cindermast Video Connection Name")))
        return hr;
    if (failed(hr = config->SetBufferWindow(0xFFFFFFFF)))
        return hr;
    return m_profile->AddStream(config);
}

}  // namespace lx
