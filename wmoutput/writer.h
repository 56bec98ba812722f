// COAWriter: one Windows Media writer per output file. Prepared ahead (catalogues enumerated,
// profile applied, frame rate set), then opened, written with audio and video samples, flushed,
// ended and deleted. Deleting a writer whose file is open ends the file first.
#pragma once

#include <cstdint>
#include <string>

#include "media/records.h"
#include "platform/com.h"
#include "wmoutput/profile.h"

namespace lx {

class Clock;
class CCodecInfo;
class COAINSSBuffer;
class IWMProfileManager;
class IWMWriter;

constexpr int kSampleAudio = 0;
constexpr int kSampleVideo = 1;

class COAWriter {
public:
    // clock gives the local time that names the file; it must outlive the writer.
    explicit COAWriter(const Clock* clock);
    virtual ~COAWriter();
    COAWriter(const COAWriter&) = delete;
    COAWriter& operator=(const COAWriter&) = delete;

    // -1 while writing (nothing changed), else 0.
    int SetVideoCodecName(const std::string& name);
    int SetAudioFormatName(const std::string& name);
    // 0, or -1 / -2 / -4 / -5 / -6 / -7 / a failing HRESULT (see writer.cpp).
    int ApplyProfile();
    // -1 while writing, else the HRESULT of setting the video input's frame duration.
    HRESULT SetWriterFrameRate(float framesPerSecond);
    // Opens the file numbered n in m_folder. true at once when a file is open already. false
    // when the file cannot be made; nothing half-written is left behind then.
    bool OpenNextFile(int32_t n);
    // m_folder + "%.5d-%d%.2d%.2d%.2d%.2d%.2d.wmv" with the local time now.
    std::string BuildFileName(int32_t n) const;
    // Writes one sample (kSampleAudio into input 0, kSampleVideo into input 1) at the next
    // time of its clock. 0, or -1 when the buffer cannot be read or the write fails. Other
    // kinds write nothing and return 0. The caller keeps its reference.
    int WriteMediaSample(COAINSSBuffer* buffer, int kind);

    // Fields the writer preparation sets directly while m_writing is false.
    std::string m_fileName;
    bool m_hasVideoFormat = false;
    std::string m_videoCodecName;
    std::string m_audioFormatName;
    float m_framesPerSecond = 25.0f;
    int64_t m_keyFrameSpacing = 120'000'000;
    uint32_t m_videoQuality = 90;
    bool m_hasAudioFormatName = false;
    bool m_profileApplied = false;
    uint32_t m_frameDuration = 400'000;
    uint32_t m_videoBitrate = 524'288;
    WAVEFORMATEX m_audioFormat{};
    FormatBlock m_videoFormat{};
    std::string m_folder;  // ends with '/'
    int64_t m_videoTime = 0;
    uint64_t m_audioBytesWritten = 0;
    bool m_writing = false;
    // The result of the last failed SetOutputFilename, BeginWriting or WriteSample: why the file
    // could not be made or written (HresultFromErrno when the system gave a reason).
    HRESULT m_lastError = S_OK;

    IWMProfileManager* m_profileManager = nullptr;
    CCodecInfo* m_audioCodecs = nullptr;
    CCodecInfo* m_videoCodecs = nullptr;
    CProfile m_profile;
    IWMWriter* m_wmWriter = nullptr;

private:
    int SelectAudioInput();
    int SelectVideoInput();
    const Clock* clock_;
};

// The video codec `requested` stands for: requested itself when the catalogue lists it,
// otherwise the best (highest version) Windows Media video codec the catalogue lists, Windows
// Media Video 9. Empty when there is none. What a recording's files carry also depends on the
// picture (ChooseVideoCodec).
std::string ResolveVideoCodecName(const std::string& requested);

}  // namespace lx
