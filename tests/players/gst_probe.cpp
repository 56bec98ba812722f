// Playing a recording through uridecodebin into appsinks: where its pictures and sound land.
#include "tests/players/gst_probe.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cmath>
#include <mutex>

#include "capture/testsignal/testsignal.h"

namespace lx::test {

namespace {

// Owns one reference to the pipeline and one to each sink, since gst_bin_get_by_name returns a new
// reference. Members left null by a build that stopped halfway are skipped, so callers can return
// early at any point.
struct Pipeline {
    GstElement* pipe = nullptr;
    GstAppSink* video = nullptr;
    GstAppSink* audio = nullptr;
    ~Pipeline() {
        if (video)
            gst_object_unref(video);
        if (audio)
            gst_object_unref(audio);
        if (pipe) {
            // GStreamer requires an element to be in the NULL state before its last reference
            // goes; the change also stops the streaming threads.
            gst_element_set_state(pipe, GST_STATE_NULL);
            gst_object_unref(pipe);
        }
    }
};

// Fills p step by step and leaves whatever exists to p's destructor when it fails. GRAY8 makes
// each byte one pixel's brightness, and mono float makes each value one moment of sound. With
// sync=false the sinks do not wait for the clock, so a recording plays as fast as it decodes and
// times are taken from the stamps. The queues give each branch its own thread.
bool build(const std::string& path, Pipeline* p, std::string* error) {
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    // The URI form makes a relative path absolute and escapes spaces, which would otherwise split
    // the pipeline description.
    gchar* uri = gst_filename_to_uri(path.c_str(), &err);
    if (!uri) {
        *error = err ? err->message : "bad path";
        g_clear_error(&err);
        return false;
    }
    const std::string desc = std::string("uridecodebin uri=") + uri +
                             " name=d d. ! queue ! videoconvert ! video/x-raw,format=GRAY8 ! "
                             "appsink name=v sync=false d. ! queue ! audioconvert ! "
                             "audio/x-raw,format=F32LE,channels=1,layout=interleaved ! "
                             "appsink name=a sync=false";
    g_free(uri);
    p->pipe = gst_parse_launch(desc.c_str(), &err);
    // gst_parse_launch can return a pipeline and still set an error, so both are checked.
    if (!p->pipe || err) {
        *error = err ? err->message : "cannot build the pipeline";
        g_clear_error(&err);
        return false;
    }
    p->video = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(p->pipe), "v"));
    p->audio = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(p->pipe), "a"));
    return p->video && p->audio;
}

// Waits for one of the message types; false on an error message (text in *error).
bool waitFor(GstElement* pipe, GstMessageType types, std::string* error) {
    GstBus* bus = gst_element_get_bus(pipe);
    bool ok = false;
    for (;;) {
        // Errors are always added to the filter, so a broken pipeline ends the wait at once and
        // not after 60 seconds. Messages of other types are discarded while waiting.
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   GstMessageType(types | GST_MESSAGE_ERROR));
        if (!m) {
            *error = "timed out";
            break;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(m, &err, nullptr);
            *error = err ? err->message : "error";
            g_clear_error(&err);
            gst_message_unref(m);
            break;
        }
        gst_message_unref(m);
        ok = true;
        break;
    }
    gst_object_unref(bus);
    return ok;
}

// Running time counts from the start of playback: in a plain segment that starts at 3 s, a stamp
// of 3.5 s gives 0.5. A stamp outside the segment has no running time and gives -1.
double runningSec(GstSample* sample, GstClockTime pts) {
    const GstSegment* seg = gst_sample_get_segment(sample);
    const GstClockTime rt = seg ? gst_segment_to_running_time(seg, GST_FORMAT_TIME, pts) : pts;
    return rt == GST_CLOCK_TIME_NONE ? -1 : double(rt) / GST_SECOND;
}

// On true the buffer is mapped, and the caller must unmap it before it releases the sample, which
// owns the buffer. On false there is nothing to unmap. Rows are padded to a multiple of four
// bytes: a width of 322 gives a stride of 324.
bool lumaOf(GstSample* sample, GstMapInfo* map, GstBuffer** buffer, int* w, int* h, int* stride) {
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!s || !gst_structure_get_int(s, "width", w) || !gst_structure_get_int(s, "height", h))
        return false;
    *stride = (*w + 3) & ~3;  // GStreamer's default row alignment for GRAY8
    *buffer = gst_sample_get_buffer(sample);
    return *buffer && gst_buffer_map(*buffer, map, GST_MAP_READ);
}

struct PlayState {
    // The two callbacks run on different streaming threads and write to the same report.
    std::mutex lock;
    GstPlayReport* r = nullptr;
    bool lastFlash = false;
    // Far enough before zero that a beep at the very start counts as an onset.
    double lastBeepSec = -10;
};

GstFlowReturn onVideo(GstAppSink* sink, gpointer user) {
    auto* st = static_cast<PlayState*>(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstMapInfo map{};
    GstBuffer* buffer = nullptr;
    int w = 0, h = 0, stride = 0;
    if (lumaOf(sample, &map, &buffer, &w, &h, &stride)) {
        double sum = 0;
        // Rows are stepped by stride but read only up to w, which keeps the padding bytes out of
        // the average.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                sum += map.data[size_t(y) * stride + x];
        uint32_t code = 0;
        const bool hasCode = readFrameCode(map.data, 1, stride, w, h, &code);
        const double t = runningSec(sample, GST_BUFFER_PTS(buffer));
        gst_buffer_unmap(buffer, &map);
        int parX = 1, parY = 1;
        GstCaps* caps = gst_sample_get_caps(sample);
        const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
        if (s)
            gst_structure_get_fraction(s, "pixel-aspect-ratio", &parX, &parY);
        // Taken only after the pixels have been read, so the audio callback is not held up by that
        // work.
        std::lock_guard<std::mutex> g(st->lock);
        st->r->pixelAspectX = parX;
        st->r->pixelAspectY = parY;
        GstPlayReport& r = *st->r;
        if (r.videoFrames++ == 0)
            r.firstVideoSec = t;
        // Every measured picture adds an entry, readable or not, so an index in frameCodes stays
        // the picture's index.
        r.frameCodes.push_back(hasCode ? code : UINT32_MAX);
        // A flash is recorded when the average brightness first rises above 180: averages of 40,
        // 200, 210, 30 give one flash, at the second picture.
        const bool flash = sum / (double(w) * h) > 180;
        if (flash && !st->lastFlash)
            r.flashSec.push_back(t);
        st->lastFlash = flash;
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// A beep onset: the first sample above the beep's level (-6 dBFS against the tone's -20)
// more than half a second after the last sample above it.
GstFlowReturn onAudio(GstAppSink* sink, gpointer user) {
    auto* st = static_cast<PlayState*>(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    int rate = 0;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map{};
    // Mapping comes last in the condition, so when an earlier part fails there is nothing to
    // unmap.
    if (s && gst_structure_get_int(s, "rate", &rate) && rate > 0 && buffer &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const double stamp = runningSec(sample, GST_BUFFER_PTS(buffer));
        const auto* v = reinterpret_cast<const float*>(map.data);
        const size_t n = map.size / sizeof(float);
        std::lock_guard<std::mutex> g(st->lock);
        GstPlayReport& r = *st->r;
        if (r.firstAudioSec < 0)
            r.firstAudioSec = stamp;
        // An audio sink plays the samples one after another from the first buffer's time on;
        // a buffer stamped elsewhere is only corrected after a second of disagreement.
        const double t0 = r.firstAudioSec + double(r.audioSamples) / rate;
        // Compares the stamp with the place found by counting samples. At 48000 Hz, with the first
        // buffer at 0.1 s and 96000 samples since, the place is 2.1 s; a stamp of 2.13 s is off by
        // 0.03. The first buffer is off by 0.
        r.worstStampSec = std::max(r.worstStampSec, std::fabs(stamp - t0));
        for (size_t i = 0; i < n; ++i) {
            const double t = t0 + double(i) / rate;
            // 0.3 lies between the two levels: -20 dB is a factor of 0.1 and -6 dB about 0.5.
            if (std::fabs(v[i]) < 0.3f)
                continue;
            if (t - st->lastBeepSec > 0.5)
                r.beepSec.push_back(t);
            // Updated at every loud sample and kept between buffers, so the wave's own passes
            // through zero, or a buffer boundary, do not split one beep into several.
            st->lastBeepSec = t;
        }
        // Added only after the loop, because this buffer's start is reckoned from the samples
        // before it.
        r.audioSamples += int64_t(n);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

// uridecodebin picks its demuxer and decoders while running, so a missing one would not show when
// the pipeline is built. The search stops at the first missing element and names it in *why.
bool gstAvailable(std::string* why) {
    gst_init(nullptr, nullptr);
    for (const char* e : {"uridecodebin", "asfdemux", "avdec_wmv3", "avdec_wmv2", "avdec_wmav2",
                          "appsink", "videoconvert", "audioconvert"}) {
        GstElementFactory* f = gst_element_factory_find(e);
        if (!f) {
            *why = std::string("GStreamer element ") + e + " is not installed";
            return false;
        }
        gst_object_unref(f);
    }
    return true;
}

GstPlayReport gstPlay(const std::string& path) {
    GstPlayReport r;
    Pipeline p;
    if (!build(path, &p, &r.error))
        return r;
    PlayState st;
    st.r = &r;
    GstAppSinkCallbacks vcb{};
    vcb.new_sample = &onVideo;
    GstAppSinkCallbacks acb{};
    acb.new_sample = &onAudio;
    // The callbacks are set before the pipeline starts, so the first samples are not missed.
    gst_app_sink_set_callbacks(p.video, &vcb, &st, nullptr);
    gst_app_sink_set_callbacks(p.audio, &acb, &st, nullptr);
    gst_element_set_state(p.pipe, GST_STATE_PLAYING);
    // A pipeline reports the end of the stream only when all its sinks have reached it, so both
    // picture and sound are complete by then.
    r.ok = waitFor(p.pipe, GST_MESSAGE_EOS, &r.error);
    // This must come before the return: the callbacks use st, which is declared after p and so is
    // destroyed before p's destructor could stop the streaming threads.
    gst_element_set_state(p.pipe, GST_STATE_NULL);
    return r;
}

// Gives one result for each requested time, in the same order, including seeks that failed. The
// list is empty if the pipeline cannot be built or does not reach its first picture.
std::vector<GstSeekResult> gstSeek(const std::string& path, const std::vector<double>& times) {
    std::vector<GstSeekResult> out;
    Pipeline p;
    std::string error;
    if (!build(path, &p, &error))
        return out;
    gst_element_set_state(p.pipe, GST_STATE_PAUSED);
    // Going to PAUSED finishes in the background. This message has to be taken here, or the wait
    // after the first seek would find it and return too early.
    if (!waitFor(p.pipe, GST_MESSAGE_ASYNC_DONE, &error))
        return out;
    for (double t : times) {
        GstSeekResult s;
        s.requestedSec = t;
        // The flush drops the old data and makes the sinks fetch a new first buffer, which brings
        // another ASYNC_DONE. The accurate flag asks for the requested time and not the nearest
        // key frame.
        if (gst_element_seek_simple(p.pipe, GST_FORMAT_TIME,
                                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                    gint64(std::llround(t * GST_SECOND))) &&
            waitFor(p.pipe, GST_MESSAGE_ASYNC_DONE, &error)) {
            GstSample* sample = gst_app_sink_try_pull_preroll(p.video, 10 * GST_SECOND);
            if (sample) {
                GstMapInfo map{};
                GstBuffer* buffer = nullptr;
                int w = 0, h = 0, stride = 0;
                if (lumaOf(sample, &map, &buffer, &w, &h, &stride)) {
                    s.ok = true;
                    const GstSegment* seg = gst_sample_get_segment(sample);
                    const GstClockTime pts = GST_BUFFER_PTS(buffer);
                    // Stream time is the position in the recording. Running time starts again at 0
                    // after a flushing seek, so it could not show where a seek to 12 s landed.
                    const GstClockTime at =
                        seg ? gst_segment_to_stream_time(seg, GST_FORMAT_TIME, pts) : pts;
                    s.landedSec = double(at) / GST_SECOND;
                    uint32_t code = 0;
                    if (readFrameCode(map.data, 1, stride, w, h, &code))
                        s.frameCode = code;
                    gst_buffer_unmap(buffer, &map);
                }
                gst_sample_unref(sample);
            }
        }
        out.push_back(s);
    }
    gst_element_set_state(p.pipe, GST_STATE_NULL);
    return out;
}

}  // namespace lx::test
