// Repairing unfinished recordings: copying their whole packets into a new file, which replaces
// them; and the folder-wide repair with its one-line reports.
#include "wmoutput/repair.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "media/folder.h"
#include "wmoutput/asf_header.h"
#include "wmoutput/fd_avio.h"
#include "wmoutput/repair_layout.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lx {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTempSuffix = ".repair.tmp";
constexpr size_t kSoundPacketsKept = 8;  // before the last, to decode it in its context

using namespace repair_detail;

// True when another open file description of the file is open for writing. A read lease is
// refused with EAGAIN exactly then; where leases are not available (other owner without the
// capability, file systems without them) nothing can be told and false is returned. The lease
// is let go at once; should a writer open the file in between, the break notice comes as
// SIGURG, which is ignored unless a program asks for it.
bool openForWritingElsewhere(int fd) {
    fcntl(fd, F_SETSIG, SIGURG);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

std::string avError(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// One stream of the copy: the packet held back until the next one of the stream gives it a
// duration where the file has none (video packets carry none). A sound packet's duration is
// always the time to the next: the demuxer's guess from the block size is wrong for packets
// that cover a varying number of frames; the last one's is what a decoder gives out for it.
struct CopyStream {
    int outIndex = -1;
    bool isVideo = false;
    AVRational timeBase{1, 1000};
    const AVCodecParameters* codec = nullptr;
    AVPacket* held = nullptr;
    std::deque<AVPacket*> before;  // sound: the packets before the held one, as read
    int64_t lastDts = AV_NOPTS_VALUE;
    int64_t lastDuration = 0;
    uint64_t bytes = 0, packets = 0;           // copied
    int64_t firstPts = INT64_MIN, endPts = 0;  // of what was copied, timeBase
};

// Everything one copy owns; released in the right order whatever step failed.
struct Copy {
    Fd source{-1};
    FdAvio inIo;  // the source up to its last whole packet
    AVIOContext* inPb = nullptr;
    AVFormatContext* in = nullptr;
    std::string tempPath;
    Fd temp{-1};
    bool tempMade = false;
    FdAvio outIo;
    AVIOContext* outPb = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* pkt = nullptr;
    std::vector<CopyStream> streams;  // by input stream index
    double firstSec = INFINITY, endSec = -INFINITY;
    // Added to every time stamp: a file written before its time line was moved to start at 0
    // begins with its priming sound before 0; the copy starts it at 0 as files are written now.
    int64_t shift100ns = -1;  // set by the first packet

    ~Copy() {
        for (CopyStream& s : streams) {
            av_packet_free(&s.held);
            for (AVPacket*& p : s.before)
                av_packet_free(&p);
        }
        av_packet_free(&pkt);
        if (out) {
            out->pb = nullptr;
            avformat_free_context(out);
        }
        FreeFdAvio(&outPb);
        avformat_close_input(&in);
        FreeFdAvio(&inPb);
        if (tempMade) {
            ::unlink(tempPath.c_str());
        }
    }

    int write(CopyStream& s, RepairResult& r) {
        AVPacket* p = s.held;
        if (p->duration <= 0)
            p->duration = s.lastDuration;
        if (s.lastDts != AV_NOPTS_VALUE && p->dts <= s.lastDts) {  // the muxer needs rising
            p->dts = s.lastDts + 1;
            p->pts = std::max(p->pts, p->dts);
        }
        s.lastDts = p->dts;
        const int64_t shift = av_rescale_q(shift100ns, {1, 10'000'000}, s.timeBase);
        p->pts += shift;
        p->dts += shift;
        if (p->duration > 0)
            s.lastDuration = p->duration;
        const double tb = av_q2d(s.timeBase);
        firstSec = std::min(firstSec, double(p->pts) * tb);
        endSec = std::max(endSec, double(p->pts + p->duration) * tb);
        (s.isVideo ? r.videoPackets : r.audioPackets)++;
        s.bytes += uint64_t(p->size);
        ++s.packets;
        if (s.firstPts == INT64_MIN)
            s.firstPts = p->pts;
        s.endPts = std::max(s.endPts, p->pts + p->duration);
        p->stream_index = s.outIndex;
        p->pos = -1;
        av_packet_rescale_ts(p, s.timeBase, out->streams[s.outIndex]->time_base);
        return av_interleaved_write_frame(out, p);
    }
};

RepairResult fail(RepairResult r, std::string error) {
    r.repaired = false;
    r.error = std::move(error);
    r.durationSec = 0;
    r.videoPackets = r.audioPackets = 0;
    return r;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// When the file was made: its birth time where the file system keeps one, else the last change.
int64_t creationSeconds(int fd, const struct stat& info) {
    struct statx x {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &x) == 0 && (x.stx_mask & STATX_BTIME) &&
        x.stx_btime.tv_sec > 0)
        return x.stx_btime.tv_sec;
    return info.st_mtim.tv_sec;
}

void syncFolderOf(const std::string& path) {
    std::string dir = fs::path(path).parent_path().string();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Sets *error and returns false: how each step of RepairRecording gives up.
bool stepFailed(std::string* error, std::string why) {
    *error = std::move(why);
    return false;
}

// Opens path for the copy and reads its layout; false (error says why) when there is nothing a
// copy could recover or the file must be left alone.
bool openSource(const std::string& path, Copy& c, struct stat* before, AsfLayout* layout,
                Shape* shape, std::string* error) {
    c.source.fd = openRecording(path, before, error);
    if (c.source.fd < 0)
        return false;
    if (openForWritingElsewhere(c.source.fd))
        return stepFailed(error, "the file is open for writing by another program");
    *shape = readLayout(c.source.fd, uint64_t(before->st_size), layout);
    if (*shape == Shape::NotOurs)
        return stepFailed(error, "not a Windows Media file");
    if (*shape == Shape::Incomplete)
        return stepFailed(error, "the file has no complete header: nothing to recover");
    return true;
}

// Killed right after its header was written: the file holds no recorded data and no repair
// can give it any, so it goes instead of being reported at every start.
RepairResult removeHeaderOnly(const std::string& path, const struct stat& before, RepairResult r) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && sameFile(now, before) && ::unlink(path.c_str()) == 0) {
        syncFolderOf(path);
        r.removed = true;
        r.error = "it held a header and no recorded data";
        return r;
    }
    return fail(r, "the file holds a header and no recorded data: nothing to recover");
}

// The demuxer on the source, reading up to `limit`.
bool openInput(Copy& c, uint64_t limit, std::string* error) {
    c.inIo.fd = c.source.fd;
    c.inIo.limit = int64_t(limit);
    c.inPb = NewFdReader(&c.inIo);
    c.in = avformat_alloc_context();
    if (!c.inPb || !c.in)
        return stepFailed(error, "out of memory");
    c.in->pb = c.inPb;
    c.in->flags |= AVFMT_FLAG_CUSTOM_IO;
    int ret = avformat_open_input(&c.in, nullptr, av_find_input_format("asf"), nullptr);
    if (ret < 0)  // the context is freed
        return stepFailed(error, avError("the file cannot be read", ret));
    return true;
}

// The input's audio and video streams in the order of their stream numbers (audio 1, video 2).
std::vector<unsigned> streamOrder(const Copy& c) {
    std::vector<unsigned> order;
    for (unsigned i = 0; i < c.in->nb_streams; ++i) {
        const AVMediaType type = c.in->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO)
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
        return c.in->streams[a]->id < c.in->streams[b]->id;
    });
    return order;
}

// The copy is the same recording: it keeps the file's identity and date, and gets both where a
// file written before they were recorded has none.
AsfHeaderIdentity identityOf(int fd, const struct stat& info) {
    AsfHeaderIdentity identity;
    ReadAsfIdentity(fd, &identity);
    if (std::all_of(identity.fileId.begin(), identity.fileId.end(), [](uint8_t b) { return !b; }))
        identity.fileId = NewAsfFileId();
    if (identity.creationFileTime <= AsfFileTime(0))
        identity.creationFileTime = AsfFileTime(creationSeconds(fd, info));
    return identity;
}

// The temporary file beside path and the muxer on it, with the input's streams in `order`,
// up to its written header.
bool openOutput(const std::string& path, Copy& c, const std::vector<unsigned>& order,
                std::string* error) {
    c.tempPath = path + kTempSuffix;
    c.temp.fd =
        ::open(c.tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (c.temp.fd < 0)
        return stepFailed(
            error,
            systemError(("cannot create " + fs::path(c.tempPath).filename().string()).c_str()));
    c.tempMade = true;
    c.outIo.fd = c.temp.fd;
    c.outPb = NewFdWriter(&c.outIo);
    if (!c.outPb || avformat_alloc_output_context2(&c.out, nullptr, "asf", nullptr) < 0 || !c.out)
        return stepFailed(error, "out of memory");
    c.out->pb = c.outPb;
    c.out->flags |= AVFMT_FLAG_CUSTOM_IO;
    c.out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;  // time stamps as they were
    av_dict_copy(&c.out->metadata, c.in->metadata, 0);
    av_dict_set(&c.out->metadata, "comment", kAsfStreamRoom, 0);  // room for the streams
    c.streams.resize(c.in->nb_streams);
    for (unsigned i : order) {
        const AVStream* from = c.in->streams[i];
        AVStream* to = avformat_new_stream(c.out, nullptr);
        if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0)
            return stepFailed(error, "out of memory");
        to->time_base = from->time_base;
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        // The demuxer keeps the pixel aspect ratio on the stream; the muxer reads it from the
        // parameters.
        if (!to->codecpar->sample_aspect_ratio.num)
            to->codecpar->sample_aspect_ratio = from->sample_aspect_ratio;
        // The card's 4:3 picture, also in files that declared square pixels.
        if (to->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            int aspectX = 1, aspectY = 1;
            AsfPixelAspect(to->codecpar->width, to->codecpar->height, &aspectX, &aspectY);
            if (aspectX != aspectY)
                to->codecpar->sample_aspect_ratio = {aspectX, aspectY};
        }
        to->sample_aspect_ratio = to->codecpar->sample_aspect_ratio;
        av_dict_copy(&to->metadata, from->metadata, 0);
        CopyStream& s = c.streams[i];
        s.outIndex = to->index;
        s.isVideo = from->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        s.timeBase = from->time_base;
        s.codec = from->codecpar;
        s.held = av_packet_alloc();
        if (!s.held)
            return stepFailed(error, "out of memory");
    }
    int ret = avformat_write_header(c.out, nullptr);
    if (ret < 0)
        return stepFailed(error, avError("cannot write the repaired header", ret));
    return true;
}

// The samples a decoder gives out for `last`, decoded after the packets before it: a packet
// of sound may end a frame begun in the one before (Windows Media Audio's superframes), so the
// decoder starts where a fresh one reads what follows right: at a packet whose header counts
// two frames or more (a fresh decoder takes it to end one frame less than it says, which
// leaves what follows in place either way). 0 when it cannot tell.
int64_t decodedSamples(const AVCodecParameters* par, const std::deque<AVPacket*>& before,
                       const AVPacket* last) {
    size_t from = 0;
    for (size_t i = before.size(); i-- > 0;)
        if (before[i]->size > 0 && (before[i]->data[0] & 0x0F) >= 2) {
            from = i;
            break;
        }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    int64_t samples = 0;
    if (dec && frame && avcodec_parameters_to_context(dec, par) >= 0) {
        dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;  // the start-up skip as side data, not cut
        if (avcodec_open2(dec, codec, nullptr) >= 0) {
            for (size_t i = from; i < before.size(); ++i)
                if (avcodec_send_packet(dec, before[i]) >= 0)
                    while (avcodec_receive_frame(dec, frame) >= 0)
                        av_frame_unref(frame);
            if (avcodec_send_packet(dec, last) >= 0)
                while (avcodec_receive_frame(dec, frame) >= 0) {
                    samples += frame->nb_samples;
                    av_frame_unref(frame);
                }
        }
    }
    av_frame_free(&frame);
    avcodec_free_context(&dec);
    return samples;
}

// Every whole packet of the input into the output, counted in r, then the trailer.
bool copyPackets(Copy& c, const std::vector<unsigned>& order, RepairResult& r, std::string* error) {
    c.pkt = av_packet_alloc();
    if (!c.pkt)
        return stepFailed(error, "out of memory");
    int ret = 0;
    // Read to the end: the demuxer passes over a packet it cannot parse and returns only whole
    // media samples, so a sample cut by the end of the file is left out.
    while (av_read_frame(c.in, c.pkt) >= 0) {
        if (c.pkt->stream_index < 0 || unsigned(c.pkt->stream_index) >= c.streams.size() ||
            c.streams[size_t(c.pkt->stream_index)].outIndex < 0 ||
            (c.pkt->pts == AV_NOPTS_VALUE && c.pkt->dts == AV_NOPTS_VALUE)) {
            av_packet_unref(c.pkt);
            continue;
        }
        if (c.pkt->pts == AV_NOPTS_VALUE)
            c.pkt->pts = c.pkt->dts;
        if (c.pkt->dts == AV_NOPTS_VALUE)
            c.pkt->dts = c.pkt->pts;
        CopyStream& s = c.streams[size_t(c.pkt->stream_index)];
        if (c.shift100ns < 0) {
            const int64_t first =
                av_rescale_q(std::min(c.pkt->pts, c.pkt->dts), s.timeBase, {1, 10'000'000});
            c.shift100ns = first < 0 ? -first : 0;
        }
        if (s.held->data) {
            if ((s.held->duration <= 0 || !s.isVideo) && c.pkt->dts > s.held->dts)
                s.held->duration = c.pkt->dts - s.held->dts;
            if (!s.isVideo) {
                AVPacket* copy = av_packet_clone(s.held);
                if (!copy)
                    return stepFailed(error, "out of memory");
                s.before.push_back(copy);
                if (s.before.size() > kSoundPacketsKept) {
                    av_packet_free(&s.before.front());
                    s.before.pop_front();
                }
            }
            ret = c.write(s, r);
            if (ret < 0)
                return stepFailed(error, avError("cannot write the repaired file", ret));
        }
        av_packet_unref(s.held);
        av_packet_move_ref(s.held, c.pkt);
    }
    if (c.inIo.firstErrno) {
        errno = c.inIo.firstErrno;
        return stepFailed(error, systemError("cannot read the file"));
    }
    for (unsigned i : order) {
        CopyStream& s = c.streams[i];
        if (s.held->data && !s.isVideo) {
            const int64_t samples = decodedSamples(s.codec, s.before, s.held);
            if (samples > 0 && s.codec->sample_rate > 0)
                s.held->duration =
                    av_rescale_q(samples, {1, s.codec->sample_rate}, s.timeBase);
        }
        if (s.held->data && (ret = c.write(s, r)) < 0)
            return stepFailed(error, avError("cannot write the repaired file", ret));
    }
    if (r.videoPackets + r.audioPackets == 0)
        return stepFailed(error, "no complete packet in the file: nothing to recover");
    ret = av_write_trailer(c.out);
    avio_flush(c.outPb);
    if (ret < 0 || c.outPb->error < 0 || c.outIo.firstErrno) {
        errno = c.outIo.firstErrno ? c.outIo.firstErrno : EIO;
        return stepFailed(error, systemError("cannot write the repaired file"));
    }
    return true;
}

// The copy's header made true (identity, peak rate, each stream's average rate and frame
// time as copied), its permissions those of the source, and the copy durable and closed.
bool finishCopy(Copy& c, const std::vector<unsigned>& order, const AsfHeaderIdentity& identity,
                const struct stat& before, std::string* error) {
    std::vector<AsfStreamFacts> facts;
    for (unsigned i : order) {
        const CopyStream& s = c.streams[i];
        const int64_t span100ns =
            s.firstPts == INT64_MIN
                ? 0
                : av_rescale_q(s.endPts - s.firstPts, s.timeBase, {1, 10'000'000});
        facts.push_back({s.outIndex + 1,
                         span100ns > 0
                             ? uint32_t(std::min<uint64_t>(
                                   s.bytes * 8 * 10'000'000 / uint64_t(span100ns), UINT32_MAX))
                             : 0,
                         s.isVideo && s.packets > 0 ? span100ns / int64_t(s.packets) : 0});
    }
    // The duration: to the end of the last picture.
    int64_t end100ns = -1;
    for (unsigned i : order)
        if (c.streams[i].isVideo && c.streams[i].firstPts != INT64_MIN)
            end100ns = av_rescale_q(c.streams[i].endPts, c.streams[i].timeBase, {1, 10'000'000});
    if (!WriteAsfIdentity(c.temp.fd, identity, error) || !WriteAsfPeakBitrate(c.temp.fd, error) ||
        !WriteAsfStreamFacts(c.temp.fd, facts, error) ||
        (end100ns >= 0 && !WriteAsfDuration(c.temp.fd, end100ns, error)))
        return false;
    fchmod(c.temp.fd, before.st_mode & 07777);
    if (fsync(c.temp.fd) != 0)
        return stepFailed(error, systemError("cannot write the repaired file"));
    int tempFd = std::exchange(c.temp.fd, -1);
    if (::close(tempFd) != 0)
        return stepFailed(error, systemError("cannot write the repaired file"));
    return true;
}

// The copy renamed over path, only if path is still the file that was read, unchanged.
bool replaceOriginal(const std::string& path, Copy& c, const struct stat& before,
                     std::string* error) {
    struct stat now {
    }, named{};
    if (fstat(c.source.fd, &now) != 0 || !sameFile(before, now) ||
        lstat(path.c_str(), &named) != 0 || !sameFile(before, named))
        return stepFailed(error, "the file changed while it was being repaired");
    if (::rename(c.tempPath.c_str(), path.c_str()) != 0)
        return stepFailed(error, systemError("cannot replace the file with its repaired copy"));
    c.tempMade = false;
    syncFolderOf(path);
    return true;
}

}  // namespace

RepairResult RepairRecording(const std::string& path) {
    RepairResult r;
    r.path = path;
    Copy c;
    struct stat before {};
    AsfLayout layout;
    Shape shape = Shape::NotOurs;
    std::string error;
    if (!openSource(path, c, &before, &layout, &shape, &error))
        return fail(r, error);
    const uint64_t fileBytes = uint64_t(before.st_size);
    if (shape == Shape::Whole && fileBytes <= layout.dataStart())
        return removeHeaderOnly(path, before, r);
    if (!openInput(c, readLimit(shape, layout, fileBytes), &error))
        return fail(r, error);
    const std::vector<unsigned> order = streamOrder(c);
    if (order.empty())
        return fail(r, "the file has no audio or video stream");
    const AsfHeaderIdentity identity = identityOf(c.source.fd, before);
    if (!openOutput(path, c, order, &error) || !copyPackets(c, order, r, &error) ||
        !finishCopy(c, order, identity, before, &error) ||
        !replaceOriginal(path, c, before, &error))
        return fail(r, error);
    r.repaired = true;
    r.durationSec = std::isfinite(c.firstSec) ? std::max(0.0, c.endSec - c.firstSec) : 0;
    for (const CopyStream& s : c.streams)  // what the header says: to the last picture's end
        if (s.isVideo && s.firstPts != INT64_MIN && std::isfinite(c.firstSec))
            r.durationSec = std::max(0.0, double(s.endPts) * av_q2d(s.timeBase) - c.firstSec);
    return r;
}

std::vector<RepairResult> RepairFolder(const std::string& folder) {
    std::vector<RepairResult> results;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return results;
    std::set<std::string> recordings;
    std::vector<std::string> temps;
    const std::string suffix = kTempSuffix;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec)) || sec)
            continue;
        if (MatchesRecordingPattern(name))
            recordings.insert(name);
        else if (name.size() > suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                 MatchesRecordingPattern(name.substr(0, name.size() - suffix.size())))
            temps.push_back(name);
    }
    const fs::path dir(folder);
    for (const std::string& t : temps) {
        if (recordings.count(t.substr(0, t.size() - suffix.size())))
            ::unlink((dir / t).c_str());
    }
    for (const std::string& name : recordings) {
        const std::string path = (dir / name).string();
        if (NeedsRepair(path))
            results.push_back(RepairRecording(path));
    }
    return results;
}

std::string DescribeRepair(const RepairResult& result) {
    const std::string name = fs::path(result.path).filename().string();
    if (result.removed)
        return "Removed " + name + ": " + result.error;
    if (result.leftAsFound)
        return "Left " + name + " as found: " + result.error;
    if (!result.repaired)
        return "Could not repair " + name + ": " + result.error;
    char figures[128];
    std::snprintf(figures, sizeof figures, ": %.1f s, %lld video and %lld audio packets",
                  result.durationSec, (long long)result.videoPackets,
                  (long long)result.audioPackets);
    return "Repaired " + name + figures;
}

}  // namespace lx