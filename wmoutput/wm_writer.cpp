// The writer object: takes a profile, offers and takes input formats, and writes one file
// through AsfFile. Not thread-safe: its user serialises the calls (the recorder holds its
// writer lock around every write).
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "wmoutput/asf_file.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_objects.h"

namespace lx {

namespace {

// Turns a stream profile into a list of inputs, each with the raw formats it takes and the one in
// force, and passes timed samples to an open file. A profile and a path must be set before writing
// begins, and input formats are chosen in between. While the file is open, calls that would change
// the profile, formats or path are refused, because the file was planned from them. An input's
// position in the list is also its stream index in the file. Ending the file leaves a descriptor
// that can be taken once.
constexpr uint32_t kFourccI420 = makeFourcc('I', '4', '2', '0');

// AV_PIX_FMT_NONE doubles as the "not supported" answer that acceptable() tests for, so a format
// added here also needs its bit count handled there.
AVPixelFormat pixelFormatOf(uint32_t fourcc) {
    switch (fourcc) {
        case kFourccYUY2:
            return AV_PIX_FMT_YUYV422;
        case kFourccUYVY:
            return AV_PIX_FMT_UYVY422;
        case kFourccI420:
            return AV_PIX_FMT_YUV420P;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// One stream of the profile: stream describes what is coded into the file, current the raw samples
// the caller delivers. The two may differ in picture size and frame time.
struct Input {
    StreamSettings stream;
    std::vector<MediaType> offered;
    MediaType current;
    bool fixedFrameRate = false;
};

// The raw formats an input of this stream takes: 16-bit PCM at the stream's rate and channel
// count; YUY2, UYVY and I420 frames of the stream's size.
std::vector<MediaType> offeredFormats(const StreamSettings& s) {
    // Stays empty when the stream is neither sound with a wave format nor video with a picture
    // header; SetProfile refuses the whole profile then.
    std::vector<MediaType> out;
    if (const WAVEFORMATEX* wave = s.mediaType.waveFormat()) {
        // Bytes of one 16-bit sample for every channel: stereo gives 4, so at 44100 Hz the byte
        // rate below is 176400.
        const uint16_t align = uint16_t(wave->nChannels * 2);
        out.push_back(makeAudioType(WMMEDIASUBTYPE_PCM, kWaveFormatPcm, int(wave->nSamplesPerSec),
                                    wave->nChannels, 16, wave->nSamplesPerSec * align, align));
    } else if (const VIDEOINFOHEADER* v = s.mediaType.videoInfo()) {
        // A negative height only marks the row order, so the offered formats carry its magnitude.
        const int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
        out.push_back(
            makeVideoType(WMMEDIASUBTYPE_YUY2, kFourccYUY2, 16, w, h, v->AvgTimePerFrame, 0));
        out.push_back(
            makeVideoType(WMMEDIASUBTYPE_UYVY, kFourccUYVY, 16, w, h, v->AvgTimePerFrame, 0));
        out.push_back(
            makeVideoType(WMMEDIASUBTYPE_I420, kFourccI420, 12, w, h, v->AvgTimePerFrame, 0));
    }
    return out;
}

// Decides whether the caller's format can feed this input. Sound must match the stream's rate and
// channels exactly; a picture may have another size than the stream, since planOf passes both
// sizes on.
bool acceptable(const Input& in, const MediaType& t) {
    if (!(t.majorType == in.stream.mediaType.majorType))
        return false;
    if (const WAVEFORMATEX* s = in.stream.mediaType.waveFormat()) {
        const WAVEFORMATEX* w = t.waveFormat();
        // The derived fields must agree with the basic ones: 48000 Hz stereo needs a block of 4
        // bytes and 192000 bytes a second, or the format is refused.
        return w && w->wFormatTag == kWaveFormatPcm && w->wBitsPerSample == 16 &&
               w->nChannels == s->nChannels && w->nSamplesPerSec == s->nSamplesPerSec &&
               w->nBlockAlign == w->nChannels * 2 &&
               w->nAvgBytesPerSec == w->nSamplesPerSec * w->nBlockAlign;
    }
    const VIDEOINFOHEADER* v = t.videoInfo();
    if (!v)
        return false;
    const BITMAPINFOHEADER& b = v->bmiHeader;
    // I420 keeps a quarter-size sample of each chroma per pixel, 8 + 2 + 2 = 12 bits; the packed
    // 4:2:2 formats take 16. An unknown code gets 16 here too, but the pixel format test rejects
    // it.
    const uint16_t bits = b.biCompression == kFourccI420 ? 12 : 16;
    // Width and height must be even because chroma is shared between neighbouring pixels. The
    // height may be negative, so its size limit is tested on the magnitude.
    return pixelFormatOf(b.biCompression) != AV_PIX_FMT_NONE && b.biBitCount == bits &&
           b.biWidth > 0 && b.biWidth % 2 == 0 && b.biHeight != 0 && b.biHeight % 2 == 0 &&
           b.biWidth <= 8192 && std::abs(b.biHeight) <= 8192 && v->AvgTimePerFrame > 0;
}

class WmWriter final : public RefCounted<IWMWriter>, public IWMWriterAdvanced2 {
public:
    ~WmWriter() override {
        if (written_ >= 0)
            ::close(written_);
    }
    // Both interface bases reach the one count in RefCounted through these overrides, so a
    // reference taken through either keeps the same object alive.
    uint32_t AddRef() override { return RefCounted::AddRef(); }
    uint32_t Release() override { return RefCounted::Release(); }

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // The casts matter: the two bases sit at different addresses in the object. IUnknown is
        // answered through IWMWriter each time, which gives callers one pointer to compare for
        // identity.
        if (iid == IID_IUnknown || iid == IID_IWMWriter)
            *out = static_cast<IWMWriter*>(this);
        else if (iid == IID_IWMWriterAdvanced)
            *out = static_cast<IWMWriterAdvanced*>(this);
        else if (iid == IID_IWMWriterAdvanced2)
            *out = static_cast<IWMWriterAdvanced2*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    HRESULT SetProfile(IWMProfile* profile) override {
        if (file_)
            return NS_E_INVALID_REQUEST;
        std::vector<StreamSettings> streams;
        HRESULT hr = readProfile(profile, &streams);
        if (failed(hr))
            return hr;
        // Built aside and moved into inputs_ only when every stream has passed, so a failing
        // profile leaves the earlier inputs as they were.
        std::vector<Input> inputs;
        for (const StreamSettings& s : streams) {
            Input in;
            in.stream = s;
            in.offered = offeredFormats(s);
            if (in.offered.empty())
                return E_INVALIDARG;
            // The first offered format applies until SetInputProps replaces it: PCM for sound,
            // YUY2 for video.
            in.current = in.offered.front();
            inputs.push_back(std::move(in));
        }
        inputs_ = std::move(inputs);
        return S_OK;
    }

    HRESULT GetInputCount(uint32_t* count) override {
        if (!count)
            return E_POINTER;
        *count = uint32_t(inputs_.size());
        return S_OK;
    }

    HRESULT GetInputFormatCount(uint32_t input, uint32_t* count) override {
        if (!count)
            return E_POINTER;
        if (input >= inputs_.size())
            return E_INVALIDARG;
        *count = uint32_t(inputs_[input].offered.size());
        return S_OK;
    }

    // The result pointer is cleared before the indexes are checked, so a caller that gets
    // E_INVALIDARG holds null and has nothing to release.
    HRESULT GetInputFormat(uint32_t input, uint32_t format, IWMInputMediaProps** props) override {
        if (!props)
            return E_POINTER;
        *props = nullptr;
        if (input >= inputs_.size() || format >= inputs_[input].offered.size())
            return E_INVALIDARG;
        return hand(inputs_[input].offered[format], props);
    }

    HRESULT GetInputProps(uint32_t input, IWMInputMediaProps** props) override {
        if (!props)
            return E_POINTER;
        *props = nullptr;
        if (input >= inputs_.size())
            return E_INVALIDARG;
        return hand(inputs_[input].current, props);
    }

    HRESULT SetInputProps(uint32_t input, IWMInputMediaProps* props) override {
        if (file_)
            return NS_E_INVALID_REQUEST;
        if (input >= inputs_.size())
            return E_INVALIDARG;
        // Only this library's own props class is taken. A null pointer or another implementation
        // of the interface makes the cast null and ends in E_INVALIDARG.
        auto* p = dynamic_cast<WmInputProps*>(props);
        if (!p)
            return E_INVALIDARG;
        if (!acceptable(inputs_[input], p->mediaType()))
            return NS_E_INVALID_INPUT_FORMAT;
        inputs_[input].current = p->mediaType();
        return S_OK;
    }

    HRESULT SetOutputFilename(const char* path) override {
        if (!path)
            return E_POINTER;
        if (file_)
            return NS_E_INVALID_REQUEST;
        path_ = path;
        return S_OK;
    }

    // Needs a profile with at least one stream and a path that is not empty. The plan is made in
    // the order of inputs_, which is what lets later calls use the input number as the file's
    // stream index.
    HRESULT BeginWriting() override {
        if (file_ || inputs_.empty() || path_.empty())
            return NS_E_INVALID_REQUEST;
        std::vector<AsfStreamPlan> plan;
        for (const Input& in : inputs_)
            plan.push_back(planOf(in));
        return AsfFile::create(path_, plan, &file_);
    }

    HRESULT WriteSample(uint32_t input, int64_t time100ns, uint32_t, INSSBuffer3* sample) override {
        if (!file_)
            return NS_E_INVALID_REQUEST;
        if (input >= inputs_.size())
            return E_INVALIDARG;
        if (!sample)
            return E_POINTER;
        if (inputs_[input].current.videoInfo()) {
            // A frame the capture converted already goes to the encoder as it is.
            auto* picture = dynamic_cast<COAINSSBuffer*>(sample);
            // Another buffer class, or a buffer without a picture block, falls through to the
            // plain byte path below.
            if (picture && picture->pictureBlock())
                return file_->writePicture(input, picture->pictureBlock(), picture->picturePlanes(),
                                           time100ns);
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        HRESULT hr = sample->GetBufferAndLength(&data, &length);
        if (failed(hr))
            return hr;
        if (inputs_[input].current.videoInfo())
            return file_->writeVideo(input, data, length, time100ns);
        return file_->writeAudio(input, data, length, time100ns);
    }

    HRESULT Flush() override { return file_ ? file_->flush() : NS_E_INVALID_REQUEST; }

    HRESULT EndWriting() override {
        if (!file_)
            return NS_E_INVALID_REQUEST;
        // The order counts: finish the file, take its descriptor, then destroy the object. The
        // result of finish() is returned last, so even a failed finish leaves the writer closed
        // and ready for new settings.
        HRESULT hr = file_->finish();
        // A descriptor from an earlier file that nobody took is closed here, as overwriting it
        // would leak it.
        if (written_ >= 0)
            ::close(written_);
        written_ = file_->takeWrittenFile();
        file_.reset();
        return hr;
    }

    // Ownership of the descriptor passes to the caller. A second call gives -1, and the destructor
    // then has nothing to close.
    int TakeWrittenFile() override { return std::exchange(written_, -1); }

    HRESULT SetLiveSource(int32_t isLiveSource) override {
        if (file_)
            return NS_E_INVALID_REQUEST;
        live_ = isLiveSource != 0;  // every write is encoded at once whether live or not
        return S_OK;
    }

    HRESULT GetStatistics(uint16_t streamNumber, WM_WRITER_STATISTICS* stats) override {
        if (!stats)
            return E_POINTER;
        if (!file_)
            return NS_E_INVALID_REQUEST;
        // The caller names a stream by its profile number, not by its input index, so the index is
        // searched for first.
        for (size_t i = 0; i < inputs_.size(); ++i) {
            if (inputs_[i].stream.streamNumber != streamNumber)
                continue;
            const AsfFile::Carried c = file_->carried(i);
            *stats = {};
            stats->qwSampleCount = c.samples;
            stats->qwByteCount = c.bytes;
            stats->dwExpectedBitrate = inputs_[i].stream.bitsPerSecond;
            // Units of 100 ns, ten million a second: 1,000,000 bytes over 80,000,000 units (8 s)
            // give 1,000,000 bits a second. With no span yet the rate stays 0, which also avoids
            // dividing by zero.
            if (c.span100ns > 0)
                stats->dwAverageBitrate = uint32_t(std::min<uint64_t>(
                    c.bytes * 8 * 10'000'000 / uint64_t(c.span100ns), UINT32_MAX));
            return S_OK;
        }
        return E_INVALIDARG;
    }

    HRESULT SetInputSetting(uint32_t input, const char* name, WMT_ATTR_DATATYPE type,
                            const uint8_t* value, uint32_t size) override {
        if (!name || !value)
            return E_POINTER;
        if (input >= inputs_.size())
            return E_INVALIDARG;
        if (std::strcmp(name, "FixedFrameRate") != 0)
            return NS_E_UNSUPPORTED_PROPERTY;
        if (type != WMT_TYPE_BOOL || size != 4)
            return E_INVALIDARG;
        int32_t on = 0;
        // Copied bytewise because the caller's byte pointer need not be aligned for a 32-bit
        // integer.
        std::memcpy(&on, value, 4);
        inputs_[input].fixedFrameRate = on != 0;
        return S_OK;
    }

private:
    // The reference added here belongs to the caller, who must release it.
    static HRESULT hand(const MediaType& type, IWMInputMediaProps** props) {
        auto* p = new (std::nothrow) WmInputProps(type);
        if (!p)
            return E_OUTOFMEMORY;
        p->AddRef();
        *props = p;
        return S_OK;
    }

    // Joins what the profile wants coded with what the caller delivers. Sound returns early with
    // the picture fields untouched; a quality of 0 stands for a stream that is not variable-rate.
    static AsfStreamPlan planOf(const Input& in) {
        AsfStreamPlan p;
        p.codec = AVCodecID(in.stream.codec);
        p.bitsPerSecond = in.stream.bitsPerSecond;
        if (const WAVEFORMATEX* w = in.stream.mediaType.waveFormat()) {
            p.sampleRate = int(w->nSamplesPerSec);
            p.channels = w->nChannels;
            p.audioQuality = in.stream.vbr ? int(in.stream.quality) : 0;
            return p;
        }
        const VIDEOINFOHEADER* out = in.stream.mediaType.videoInfo();
        const VIDEOINFOHEADER* raw = in.current.videoInfo();
        p.isVideo = true;
        p.width = out->bmiHeader.biWidth;
        p.height = std::abs(out->bmiHeader.biHeight);
        p.inputWidth = raw->bmiHeader.biWidth;
        p.inputHeight = std::abs(raw->bmiHeader.biHeight);
        p.inputFormat = pixelFormatOf(raw->bmiHeader.biCompression);
        // The delivered frame time wins over the profile's. It must be set before gopFrames, which
        // divides by it.
        p.frameDuration100ns =
            raw->AvgTimePerFrame > 0 ? raw->AvgTimePerFrame : out->AvgTimePerFrame;
        // The profile's buffer window; "unset" (0, or all ones) is 3 seconds, which the file's
        // preroll (3.1 s) covers, so that a player that reads the file as it is sent never
        // waits for data.
        const uint32_t window = in.stream.bufferWindowMs;
        // The cap is applied while the value is still unsigned, so the conversion to int cannot
        // overflow: 1500 stays 1500, 5000 becomes 3000.
        p.bufferWindowMs =
            window == 0 || window == 0xFFFFFFFF ? 3000 : int(std::min(window, 3000u));
        const int64_t spacing = in.stream.maxKeyFrameSpacing100ns;
        // Turns a time into a frame count: 120,000,000 at 400,000 a frame is 300 frames. A spacing
        // shorter than one frame gives 1, making each frame a key frame; no spacing gives 300.
        p.gopFrames = spacing > 0 ? int(std::max<int64_t>(1, spacing / p.frameDuration100ns)) : 300;
        return p;
    }

    std::vector<Input> inputs_;
    std::string path_;
    std::unique_ptr<AsfFile> file_;  // open between BeginWriting and EndWriting
    int written_ = -1;               // the file EndWriting closed, until taken
    bool live_ = false;
};

}  // namespace

// The first argument is ignored. When memory runs out the caller's pointer is set to null along
// with the error; otherwise the caller owns the one reference added here.
HRESULT WMCreateWriter(IUnknown*, IWMWriter** out) {
    if (!out)
        return E_POINTER;
    auto* w = new (std::nothrow) WmWriter();
    *out = w;
    if (!w)
        return E_OUTOFMEMORY;
    w->AddRef();
    return S_OK;
}

}  // namespace lx
