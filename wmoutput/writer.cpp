// COAWriter: the writer object: profile, inputs, file open, samples in, flush and end.
#include "wmoutput/writer.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "wmoutput/codec_info.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_catalogue.h"
#include "wmoutput/wm_interface.h"

namespace lx {

namespace {

// Takes a recording from chosen codec names to a file with timed samples. ApplyProfile looks the
// names up in the catalogues, builds the profile, gives it to the writer and selects an audio and
// a video input; OpenNextFile then names and opens a file, and WriteMediaSample stamps each sample
// from running counters. The profile has to be applied before a file is opened, because the writer
// does not begin without inputs. m_writing is the shared guard: while it is set, names, frame rate
// and input choices cannot change.
constexpr uint32_t kInputAudio = 0;
// Input numbers follow the order of the profile's streams, so audio must stay the first stream and
// video the second.
constexpr uint32_t kInputVideo = 1;

// Reads the media type of props into block (size first, then the block).
HRESULT readMediaType(IWMMediaProps* props, std::vector<uint8_t>* block) {
    uint32_t size = 0;
    HRESULT hr = props->GetMediaType(nullptr, &size);
    if (failed(hr))
        return hr;
    // Guarantees that the block can hold the structure it is about to be read as.
    if (size < sizeof(WM_MEDIA_TYPE))
        return E_FAIL;
    block->assign(size, 0);
    return props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(block->data()), &size);
}

// The result points at the format that the block's header refers to and is no copy, so the block
// must outlive it. An empty or short block gives null, because the size is tested before any field
// is read.
const WAVEFORMATEX* waveOf(const std::vector<uint8_t>& block) {
    auto* t = reinterpret_cast<const WM_MEDIA_TYPE*>(block.data());
    if (block.size() < sizeof(WM_MEDIA_TYPE) || !(t->formattype == WMFORMAT_WaveFormatEx) ||
        t->cbFormat < sizeof(WAVEFORMATEX))
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(t->pbFormat);
}

// The pointer is writable on purpose: callers change the frame duration through it and then pass
// the same block to SetMediaType.
VIDEOINFOHEADER* videoOf(std::vector<uint8_t>& block) {
    auto* t = reinterpret_cast<WM_MEDIA_TYPE*>(block.data());
    if (block.size() < sizeof(WM_MEDIA_TYPE) || !(t->formattype == WMFORMAT_VideoInfo) ||
        t->cbFormat < sizeof(VIDEOINFOHEADER))
        return nullptr;
    return reinterpret_cast<VIDEOINFOHEADER*>(t->pbFormat);
}

}  // namespace

// A creation that fails leaves its pointer null instead of stopping construction; the methods test
// for that and report it through their own error codes.
COAWriter::COAWriter(const Clock* clock) : clock_(clock) {
    if (failed(WMCreateProfileManager(&m_profileManager)))
        m_profileManager = nullptr;
    m_videoCodecs = new (std::nothrow) CCodecInfo(m_profileManager, WMMEDIATYPE_Video);
    m_audioCodecs = new (std::nothrow) CCodecInfo(m_profileManager, WMMEDIATYPE_Audio);
    if (failed(WMCreateWriter(nullptr, &m_wmWriter)))
        m_wmWriter = nullptr;
}

COAWriter::~COAWriter() {
    // A file still open is flushed and ended here, so it gets finished even if nobody ended it
    // before.
    if (m_writing && m_wmWriter) {
        m_wmWriter->Flush();
        if (succeeded(m_wmWriter->EndWriting()))
            m_writing = false;
    }
    // The catalogues were given the profile manager, so they go before its reference is released.
    delete m_audioCodecs;
    delete m_videoCodecs;
    safeRelease(m_wmWriter);
    safeRelease(m_profileManager);
}

int COAWriter::SetVideoCodecName(const std::string& name) {
    if (m_writing)
        return -1;
    // Only a real change marks the profile as not applied; setting the same name again keeps it
    // valid.
    if (name != m_videoCodecName) {
        m_videoCodecName = name;
        m_profileApplied = false;
    }
    return 0;
}

int COAWriter::SetAudioFormatName(const std::string& name) {
    if (m_writing)
        return -1;
    if (name != m_audioFormatName) {
        m_audioFormatName = name;
        m_profileApplied = false;
    }
    // Set even when the name did not change, since SelectAudioInput refuses to run without it.
    m_hasAudioFormatName = true;
    return 0;
}

// Results: 0 applied; -1 a name is empty; -2 no video format; -4 / -5 video codec / audio
// format not in the catalogue (also when a catalogue or the writer could not be made); -6 / -7
// no writer input matches the audio / video format (-6 also while writing); any other negative
// value is the failing HRESULT of a profile step or of the live-source settings.
int COAWriter::ApplyProfile() {
    if (m_videoCodecName.empty() || m_audioFormatName.empty())
        return -1;
    if (!m_hasVideoFormat)
        return -2;
    IWMStreamConfig* video = nullptr;
    IWMStreamConfig* audio = nullptr;
    // The lookup's result is not tested; a pointer that is still null covers both a missing
    // catalogue and an unknown name.
    if (m_videoCodecs)
        m_videoCodecs->FindStreamConfig(m_videoCodecName, &video);
    if (!video)
        return -4;
    if (m_audioCodecs)
        m_audioCodecs->FindStreamConfig(m_audioFormatName, &audio);
    // From here on two references may be held, and each early return has to release the ones
    // already obtained.
    if (!audio) {
        video->Release();
        return -5;
    }
    HRESULT hr = m_profile.SetAudioStream(audio);
    if (hr < 0) {
        audio->Release();
        video->Release();
        return hr;
    }
    // Variable bit rate is switched off on the configuration before it goes into the profile. A
    // configuration without a property vault is used as it is.
    IWMPropertyVault* vault = nullptr;
    if (succeeded(video->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&vault)))) {
        const int32_t off = 0;
        vault->SetProperty("_VBRENABLED", WMT_TYPE_BOOL, reinterpret_cast<const uint8_t*>(&off), 4);
        vault->Release();
    }
    hr = m_profile.SetVideoStream(video, m_videoFormat, m_videoBitrate, m_keyFrameSpacing,
                                  m_videoQuality, m_frameDuration);
    // Both local references end before hr is examined, so success and failure release alike.
    audio->Release();
    video->Release();
    if (hr < 0)
        return hr;
    if (!m_wmWriter)
        return -6;
    // Must come before the input selection: the writer rebuilds its inputs from the profile and
    // puts each back to its first offered format.
    m_wmWriter->SetProfile(m_profile.m_profile);
    if (SelectAudioInput() != 0)
        return -6;
    if (SelectVideoInput() != 0)
        return -7;

    // Both settings come after SetProfile because the fixed frame rate is stored per input and
    // would be lost when the inputs are rebuilt. The second is tried only if the first succeeded.
    IWMWriterAdvanced* advanced = nullptr;
    hr = m_wmWriter->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&advanced));
    if (succeeded(hr)) {
        hr = advanced->SetLiveSource(1);
        advanced->Release();
    }
    if (succeeded(hr)) {
        IWMWriterAdvanced2* advanced2 = nullptr;
        hr = m_wmWriter->QueryInterface(IID_IWMWriterAdvanced2,
                                        reinterpret_cast<void**>(&advanced2));
        if (succeeded(hr)) {
            const int32_t on = 1;
            hr = advanced2->SetInputSetting(kInputVideo, "FixedFrameRate", WMT_TYPE_BOOL,
                                            reinterpret_cast<const uint8_t*>(&on), 4);
            advanced2->Release();
        }
    }
    m_profileApplied = true;
    return hr;
}

namespace {

// Walks the writer's inputs and their formats until take() selects one: a format of another
// media type ends that input, one whose type cannot be read is skipped. take() gets the
// format's media type block (empty when it cannot be read). True when a format was selected.
bool SelectInputFormat(
    IWMWriter* writer, uint32_t inputs, const GUID& majorType,
    const std::function<bool(IWMInputMediaProps*, std::vector<uint8_t>&)>& take) {
    bool selected = false;
    // Both loops also test selected, so the first accepted format ends the whole search.
    for (uint32_t i = 0; i < inputs && !selected; ++i) {
        uint32_t formats = 0;
        if (failed(writer->GetInputFormatCount(i, &formats)))
            continue;
        for (uint32_t j = 0; j < formats && !selected; ++j) {
            IWMInputMediaProps* props = nullptr;
            if (failed(writer->GetInputFormat(i, j, &props)) || !props)
                continue;
            GUID type{};
            if (failed(props->GetType(&type))) {
                props->Release();
                continue;
            }
            if (!(type == majorType)) {
                props->Release();
                break;  // the next input
            }
            std::vector<uint8_t> block;
            if (failed(readMediaType(props, &block)))
                block.clear();
            selected = take(props, block);
            // Released whether or not it was taken; the writer copies the type in SetInputProps
            // and does not need this object later.
            props->Release();
        }
    }
    return selected;
}

}  // namespace

int COAWriter::SelectAudioInput() {
    if (m_writing)
        return -1;
    if (!m_hasAudioFormatName)
        return -2;
    uint32_t inputs = 0;
    if (!m_wmWriter || failed(m_wmWriter->GetInputCount(&inputs)))
        return -3;

    // The profile's audio format (stream 1).
    std::vector<uint8_t> profileType;
    // Points into profileType, which is declared at function level so that it is still alive when
    // the lambda below compares against it.
    const WAVEFORMATEX* wanted = nullptr;
    IWMStreamConfig* stream = nullptr;
    if (m_profile.m_profile && succeeded(m_profile.m_profile->GetStreamByNumber(1, &stream))) {
        IWMMediaProps* props = nullptr;
        if (succeeded(
                stream->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)))) {
            if (succeeded(readMediaType(props, &profileType)))
                wanted = waveOf(profileType);
            props->Release();
        }
        stream->Release();
    }

    return SelectInputFormat(m_wmWriter, inputs, WMMEDIATYPE_Audio,
                             [&](IWMInputMediaProps* props, std::vector<uint8_t>& block) {
                                 const WAVEFORMATEX* offered = waveOf(block);
                                 // Channels, rate and sample size must all match. The writer
                                 // offers only 16-bit PCM, so a profile stream with another sample
                                 // size finds no input.
                                 if (!wanted || !offered ||
                                     offered->nChannels != wanted->nChannels ||
                                     offered->nSamplesPerSec != wanted->nSamplesPerSec ||
                                     offered->wBitsPerSample != wanted->wBitsPerSample)
                                     return false;
                                 m_wmWriter->SetInputProps(kInputAudio, props);
                                 // Keeps a copy because the block is gone after this call. Its
                                 // nAvgBytesPerSec becomes the audio clock in WriteMediaSample.
                                 std::memcpy(&m_audioFormat, offered, sizeof(WAVEFORMATEX));
                                 return true;
                             })
               ? 0
               : -3;
}

int COAWriter::SelectVideoInput() {
    if (m_writing)
        return -1;
    uint32_t inputs = 0;
    if (!m_wmWriter || failed(m_wmWriter->GetInputCount(&inputs)))
        return -3;
    return SelectInputFormat(
               m_wmWriter, inputs, WMMEDIATYPE_Video,
               [&](IWMInputMediaProps* props, std::vector<uint8_t>& block) {
                   // Only the FourCC and bit count are compared, so of the offered YUY2, UYVY and
                   // I420 the one equal to the stored video format is taken. The frame size plays
                   // no part.
                   VIDEOINFOHEADER* info = videoOf(block);
                   if (!info ||
                       info->bmiHeader.biCompression != m_videoFormat.header.biCompression ||
                       info->bmiHeader.biBitCount != m_videoFormat.header.biBitCount)
                       return false;
                   // The offered type carries the profile's duration; the current one replaces it
                   // in the block, which then goes to props and from there to the writer.
                   info->AvgTimePerFrame = int64_t(uint64_t(m_frameDuration));
                   if (succeeded(
                           props->SetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(block.data()))))
                       m_wmWriter->SetInputProps(kInputVideo, props);
                   return true;
               })
               ? 0
               : -3;
}

HRESULT COAWriter::SetWriterFrameRate(float framesPerSecond) {
    if (m_writing)
        return -1;
    m_framesPerSecond = framesPerSecond;
    // Duration in 100 ns units with the fraction cut off: 25 frames per second give 400,000 and 30
    // give 333,333.
    m_frameDuration = uint32_t(10'000'000.0 / framesPerSecond);
    // The rate and duration are already stored at this point, so they serve a later ApplyProfile
    // even when this call fails because the writer has no video input yet.
    if (!m_wmWriter)
        return E_FAIL;
    IWMInputMediaProps* props = nullptr;
    HRESULT hr = m_wmWriter->GetInputProps(kInputVideo, &props);
    if (failed(hr))
        return hr;
    std::vector<uint8_t> block;
    hr = readMediaType(props, &block);
    if (succeeded(hr)) {
        // The props object is a copy of the writer's format, so the edit needs both steps: back
        // into props, then into the writer.
        if (VIDEOINFOHEADER* info = videoOf(block)) {
            info->AvgTimePerFrame = int64_t(uint64_t(m_frameDuration));
            hr = props->SetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(block.data()));
            if (succeeded(hr))
                hr = m_wmWriter->SetInputProps(kInputVideo, props);
        } else {
            hr = E_FAIL;
        }
    }
    props->Release();
    return hr;
}

bool COAWriter::OpenNextFile(int32_t n) {
    // An open file is kept and counts as success; its name and time counters stay untouched.
    if (m_writing)
        return true;
    // Both counters restart, so the stamps in every file begin at zero.
    m_videoTime = 0;
    m_audioBytesWritten = 0;
    m_fileName = BuildFileName(n);
    if (!m_wmWriter)
        return false;
    // The result is stored inside the test so that m_lastError tells the caller which failure made
    // this return false.
    if (failed(m_lastError = m_wmWriter->SetOutputFilename(m_fileName.c_str())))
        return false;
    if (failed(m_lastError = m_wmWriter->BeginWriting()))
        return false;
    m_writing = true;
    return true;
}

std::string COAWriter::BuildFileName(int32_t n) const {
    LocalTime t = clock_ ? clock_->localTime() : LocalTime{};
    char name[64];
    // Number 7 at 14:07:09 on 5 March 2024 gives 00007-20240305140709.wmv.
    std::snprintf(name, sizeof name, "%.5d-%d%.2d%.2d%.2d%.2d%.2d.wmv", n, t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    // No separator is added, so m_folder must already end with one for the file to land inside it.
    return m_folder + name;
}

int COAWriter::WriteMediaSample(COAINSSBuffer* buffer, int kind) {
    if (!buffer)
        return -1;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (failed(buffer->GetBufferAndLength(&data, &length)))
        return -1;
    if (!m_wmWriter)
        return -1;
    HRESULT hr = S_OK;
    if (kind == kSampleAudio) {
        // No audio input selected: there is no clock to stamp the sample with.
        if (m_audioFormat.nAvgBytesPerSec == 0)
            return -1;
        // The stamp is the playing time of the bytes before this sample, hence its start: at
        // 176,400 bytes per second, 88,200 earlier bytes give 5,000,000, half a second.
        const uint64_t time = m_audioBytesWritten * 10'000'000ull / m_audioFormat.nAvgBytesPerSec;
        hr = m_wmWriter->WriteSample(kInputAudio, int64_t(time), 0, buffer);
        // Counted even when the write failed, so later samples keep their place in time.
        m_audioBytesWritten += length;
    } else if (kind == kSampleVideo) {
        hr = m_wmWriter->WriteSample(kInputVideo, m_videoTime, 0, buffer);
        // Video time advances by one frame per call, whatever the real arrival time: 400,000 at 25
        // frames per second.
        m_videoTime += int64_t(1000.0 / m_framesPerSecond * 10'000);
    } else {
        return 0;
    }
    // Success does not clear an earlier error, so m_lastError holds the latest failure.
    if (failed(hr))
        m_lastError = hr;
    return failed(hr) ? -1 : 0;
}

// Returns the requested name when the catalogue has it, otherwise the name with the highest
// version. An empty catalogue gives an empty string, which ApplyProfile answers with -1 if it is
// set as the codec name.
std::string ResolveVideoCodecName(const std::string& requested) {
    const auto& codecs = catalogueCodecs(WMMEDIATYPE_Video);
    const CatalogueCodec* best = nullptr;
    for (const CatalogueCodec& c : codecs) {
        if (c.name == requested)
            return requested;
        // The strict comparison keeps the earlier entry when two versions are equal.
        if (!best || c.version > best->version)
            best = &c;
    }
    return best ? best->name : std::string();
}

}  // namespace lx
