// The encoder: analysis, the masking model, mid/side choice, quantisation to the format's
// exponents and total gain, the frame's syntax, and what a decoder reconstructs from it.
#include "wma/encoder.h"

#include <algorithm>
#include <cmath>

#include "wma/tables.h"

namespace lx::wma {

namespace {

constexpr int kN = Encoder::kFrameSamples;
constexpr int kFrameLenBits = 11;
constexpr int kCoefsEnd = kN - kN * 9 / 100;  // coefficients above about 20 kHz are not sent
constexpr int kFirstExponent = 36;            // the decoder's exponent before the first delta
constexpr int kExponentSpread = 115;          // the widest band step range, 1/16 decades
constexpr double kDeadZone = 0.1;             // quantisation rounds |x| + 0.4 down
constexpr double kPreEchoTolerance = 1.0;     // noise up to the window's quietest part
constexpr double kPreEchoMost = 0.01;         // and never more than this far below the mask
constexpr double kCoarserStep = 0.075;        // 1.5 dB a step, when a frame is too big
constexpr int kMostCoarserSteps = 80;         // 120 dB: then the frame is taken as it is
// Coding options: exponents as Huffman-coded deltas, the bit reservoir (superframes).
constexpr uint16_t kOptions = 0x0003;

// The long block's exponent bands at the rate, as the decoder derives them from the critical
// band edges (widths in multiples of four coefficients).
std::vector<int> LongBlockBands(int sampleRate) {
    std::vector<int> widths;
    int last = 0;
    for (uint16_t hz : kCriticalFrequencies) {
        int pos = ((kN * 2 * hz) + (sampleRate << 1)) / (4 * sampleRate);
        pos = std::min(pos << 2, kN);
        if (pos > last)
            widths.push_back(pos - last);
        if (pos >= kN)
            break;
        last = pos;
    }
    return widths;
}

// The escape code's level width at a total gain.
int LevelBits(int totalGain) {
    if (totalGain < 15)
        return 13;
    if (totalGain < 32)
        return 12;
    if (totalGain < 40)
        return 11;
    if (totalGain < 45)
        return 10;
    return 9;
}

// The code index of each level's run 0, for the tables the frames are written with.
struct CodeStarts {
    std::vector<int> start;  // [level], 1 .. maxLevel
    explicit CodeStarts(const CoefTable& t) : start(size_t(t.maxLevel) + 1, 0) {
        int index = 2;
        for (int l = 1; l <= t.maxLevel; ++l) {
            start[size_t(l)] = index;
            index += t.levels[l - 1];
        }
    }
};

const CodeStarts& StartsOf(const CoefTable& t) {
    static const CodeStarts longStarts(kCoefTableLong), sideStarts(kCoefTableSide);
    return &t == &kCoefTableSide ? sideStarts : longStarts;
}

int CodeIndex(const CoefTable& t, const CodeStarts& starts, int level, int run) {
    if (level > t.maxLevel || run >= t.levels[level - 1])
        return 0;
    return starts.start[size_t(level)] + run;
}

void PutCode(const CoefTable& t, int index, Bits* out) {
    out->Put(t.codes[index], t.bits[index]);
}

void PutCoefficients(const CoefTable& t, const int* q, int levelBits, Bits* out) {
    const CodeStarts& starts = StartsOf(t);
    int last = -1;
    for (int k = kCoefsEnd - 1; k >= 0; --k)
        if (q[k]) {
            last = k;
            break;
        }
    int run = 0;
    for (int k = 0; k <= last; ++k) {
        if (!q[k]) {
            ++run;
            continue;
        }
        const int level = std::abs(q[k]);
        const int index = CodeIndex(t, starts, level, run);
        PutCode(t, index, out);
        if (index == 0) {
            out->Put(uint32_t(level), levelBits);
            out->Put(uint32_t(run), kFrameLenBits);
        }
        out->PutBit(q[k] > 0 ? 1 : 0);
        run = 0;
    }
    if (last != kCoefsEnd - 1)
        PutCode(t, 1, out);  // end of block
}

// What coding one channel of a frame takes: its exponents and quantised coefficients.
struct ChannelCode {
    bool coded = false;
    std::vector<int> exponent;  // per band, as sent
    std::vector<double> step;   // per band, in the transform's units
    std::vector<int> q;         // kN values, zero from kCoefsEnd
};

// The channel's exponents and steps at total gain g for the wanted steps (log10 of them).
void ChooseExponents(const std::vector<double>& logStep, int gain, ChannelCode* c) {
    const size_t bands = logStep.size();
    std::vector<int> rel(bands);
    for (size_t b = 0; b < bands; ++b)
        rel[b] =
            std::clamp(int(std::lround(16.0 * (logStep[b] - gain / 20.0))), -kExponentSpread, 0);
    // Neighbouring exponents may differ by 60 at most: raise the lower one.
    for (size_t b = 1; b < bands; ++b)
        rel[b] = std::max(rel[b], rel[b - 1] - 60);
    for (size_t b = bands - 1; b > 0; --b)
        rel[b - 1] = std::max(rel[b - 1], rel[b] - 60);
    const int top = *std::max_element(rel.begin(), rel.end());
    const int low = *std::min_element(rel.begin(), rel.end());
    // Place them in the decoder's range (-60 .. 95) with the first near its starting value.
    const int shift = std::clamp(kFirstExponent - rel[0], -60 - low, 95 - top);
    c->exponent.resize(bands);
    c->step.resize(bands);
    for (size_t b = 0; b < bands; ++b) {
        c->exponent[b] = rel[b] + shift;
        c->step[b] = std::pow(10.0, gain / 20.0 + (rel[b] - top) / 16.0);
    }
}

// peak: each band's largest |X|; a band whose peak rounds to zero is zero throughout.
void Quantise(const BandLayout& layout, const double* X, const std::vector<double>& peak,
              int levelLimit, ChannelCode* c) {
    c->q.assign(kN, 0);
    c->coded = false;
    for (size_t b = 0; b + 1 < layout.start.size(); ++b) {
        const double inverse = 1.0 / c->step[b];
        if (int(peak[b] * inverse + 0.5 - kDeadZone) == 0)
            continue;
        for (int k = layout.start[b]; k < std::min(layout.start[b + 1], kCoefsEnd); ++k) {
            const int level =
                std::min(levelLimit, int(std::fabs(X[k]) * inverse + 0.5 - kDeadZone));
            c->q[size_t(k)] = X[k] < 0 ? -level : level;
            c->coded |= level != 0;
        }
    }
}

// A rough count of the bits a spectrum takes at the steps: log2(1 + |x| / step) a coefficient.
double Cost(const BandLayout& layout, const double* X, const std::vector<double>& step) {
    double bits = 0;
    for (size_t b = 0; b + 1 < layout.start.size(); ++b) {
        const double inverse = 1.0 / step[b];
        const int from = layout.start[b], to = std::min(layout.start[b + 1], kCoefsEnd);
        if (to > from)
            bits += Log2Sum(to - from,
                            [&](int i) { return 1.0 + std::fabs(X[from + i]) * inverse; });
    }
    return bits;
}

}  // namespace

double NoiseToMaskDb(int quality) {
    // Through (50, +12), (75, +5), (90, 0).
    if (quality <= 75)
        return 12.0 - 7.0 * (quality - 50) / 25.0;
    return 5.0 - 5.0 * (quality - 75) / 15.0;
}

std::string CheckSettings(const EncoderSettings& s) {
    if (s.sampleRate != 44100)
        return "Windows Media Audio codes 44100 Hz sound only.";
    if (s.channels < 1 || s.channels > 2)
        return "Windows Media Audio codes one or two channels.";
    if (s.quality < 1 || s.quality > 100)
        return "The quality must lie between 1 and 100.";
    return {};
}

bool Encoder::Open(const EncoderSettings& settings, std::string* why) {
    const std::string refusal = CheckSettings(settings);
    if (!refusal.empty()) {
        if (why)
            *why = refusal;
        return false;
    }
    settings_ = settings;
    // The packet size: smaller packets spend fewer bits on silence (at most 15 frames end in
    // one), larger ones let a frame take more (a frame never spans more than two).
    blockBytes_ = settings.quality <= 60 ? 512 : settings.quality <= 80 ? 768 : 1024;
    if (settings.channels == 1)
        blockBytes_ /= 2;
    // The first-frame offset's width, as the decoder derives it from the declared rate.
    const float bitsPerSample =
        float(DeclaredBitsPerSecond()) / float(settings.channels * settings.sampleRate);
    const int bytesPerFrame = int(bitsPerSample * kN / 8.0 + 0.5);
    int log2 = 0;
    while ((2 << log2) <= bytesPerFrame)
        ++log2;
    offsetBits_ = log2 + 2 + 3;
    noiseToMask_ = std::pow(10.0, NoiseToMaskDb(settings.quality) / 10.0);
    mdct_ = std::make_unique<Mdct>(kN);
    packer_ = std::make_unique<SuperframePacker>(blockBytes_, offsetBits_, settings.maxWaitFrames);
    bands_ = MakeBandLayout(LongBlockBands(settings.sampleRate), settings.sampleRate);
    for (int c = 0; c < 2; ++c) {
        history_[size_t(c)].assign(kN, 0.0);
        tail_[size_t(c)].assign(kN, 0.0);
        recon_[size_t(c)].clear();
    }
    frames_ = 0;
    lastSteps_ = 0;
    preEchoParts_ = {};
    finished_ = false;
    return true;
}

int Encoder::DeclaredBitsPerSecond() const {
    return 64000 * settings_.channels;
}

std::vector<uint8_t> Encoder::FormatData() const {
    std::vector<uint8_t> d(10, 0);
    d[0] = uint8_t(kN & 0xFF);
    d[1] = uint8_t(kN >> 8);
    d[4] = uint8_t(kOptions & 0xFF);
    d[5] = uint8_t(kOptions >> 8);
    return d;
}

void Encoder::CodeFrame(double* const* X, const double* const* samples, Bits* out,
                        double* const* decoded) {
    const int channels = settings_.channels;
    const size_t bands = bands_.bark.size();
    std::array<std::vector<double>, 2> allowed;
    for (int c = 0; c < channels; ++c) {
        allowed[size_t(c)] = MaskingThreshold(bands_, X[c]);
        const std::vector<double> preEcho = PreEchoLimit(bands_, samples[c], kPreEchoTolerance, &preEchoParts_[size_t(c)]);
        for (size_t b = 0; b < bands; ++b)
            allowed[size_t(c)][b] *=
                noiseToMask_ *
                std::clamp(preEcho[b] / (allowed[size_t(c)][b] * noiseToMask_), kPreEchoMost, 1.0);
    }
    // Mid/side: M = (L + R) / 2, S = (L - R) / 2, the decoder's L = M + S, R = M - S; the
    // noise of both reaches each side, so each may carry half the smaller side's allowance.
    bool ms = false;
    std::array<std::vector<double>, 2> spectra;
    for (int c = 0; c < channels; ++c)
        spectra[size_t(c)].assign(X[c], X[c] + kN);
    if (channels == 2) {
        std::vector<double> mid(kN), side(kN), both(bands);
        for (int k = 0; k < kN; ++k) {
            mid[size_t(k)] = (X[0][k] + X[1][k]) / 2;
            side[size_t(k)] = (X[0][k] - X[1][k]) / 2;
        }
        for (size_t b = 0; b < bands; ++b)
            both[b] = std::min(allowed[0][b], allowed[1][b]) / 2;
        auto steps = [](const std::vector<double>& a) {
            std::vector<double> s(a.size());
            for (size_t b = 0; b < a.size(); ++b)
                s[b] = std::sqrt(12.0 * a[b]);
            return s;
        };
        const std::vector<double> msStep = steps(both);
        const double lr =
            Cost(bands_, X[0], steps(allowed[0])) + Cost(bands_, X[1], steps(allowed[1]));
        const double msCost = Cost(bands_, mid.data(), msStep) + Cost(bands_, side.data(), msStep);
        if (msCost < lr) {
            ms = true;
            spectra[0] = mid;
            spectra[1] = side;
            allowed[0] = both;
            allowed[1] = both;
        }
    }
    // The wanted step of each band (uniform noise of step^2 / 12 is the allowance), no finer
    // than the escape's level range needs and no coarser than zeroes the band.
    std::array<std::vector<double>, 2> logStep, peaks;  // per band
    std::array<bool, 2> live = {false, false};  // some coefficient survives the wanted steps
    for (int c = 0; c < channels; ++c) {
        logStep[size_t(c)].resize(bands);
        peaks[size_t(c)].resize(bands);
        for (size_t b = 0; b < bands; ++b) {
            double& peak = peaks[size_t(c)][b];
            peak = 0;
            for (int k = bands_.start[b]; k < bands_.start[b + 1]; ++k)
                peak = std::max(peak, std::fabs(spectra[size_t(c)][size_t(k)]));
            double step = std::sqrt(12.0 * allowed[size_t(c)][b]);
            step = std::max(step, peak / 450.0);
            live[size_t(c)] = live[size_t(c)] || peak >= (1.0 - kDeadZone) / 2 * step;
            step = std::min(step, 2.5 * peak + 1e-3);
            logStep[size_t(c)][b] = std::log10(std::max(step, 1e-3));
        }
    }
    const size_t maxBits = packer_->MaxFrameBits();
    std::array<ChannelCode, 2> code;
    // The total gain: the largest step of the channel that wants the finer largest step.
    double topLog = 1e9;
    for (int c = 0; c < channels; ++c)
        if (live[size_t(c)])
            topLog = std::min(topLog, *std::max_element(logStep[size_t(c)].begin(),
                                                        logStep[size_t(c)].end()));
    if (topLog > 1e8)
        topLog = 0;  // nothing to code
    // The frame coded `steps` steps of 1.5 dB coarser than wanted, into *frame.
    auto codeAt = [&](int steps, Bits* frame) {
        const double coarser = kCoarserStep * steps;
        const int gain = std::max(1, int(std::floor(20.0 * (topLog + coarser))));
        const int levelLimit = (1 << LevelBits(gain)) - 1;
        bool any = false;
        for (int c = 0; c < channels; ++c) {
            std::vector<double>& wanted = scratch_.wanted;
            wanted = logStep[size_t(c)];
            for (double& w : wanted)
                w += coarser;
            ChooseExponents(wanted, gain, &code[size_t(c)]);
            Quantise(bands_, spectra[size_t(c)].data(), peaks[size_t(c)], levelLimit,
                     &code[size_t(c)]);
            any |= code[size_t(c)].coded;
        }
        *frame = Bits();
        if (channels == 2)
            frame->PutBit(ms ? 1 : 0);
        for (int c = 0; c < channels; ++c)
            frame->PutBit(code[size_t(c)].coded ? 1 : 0);
        if (any) {
            int v = gain - 1;
            for (; v >= 127; v -= 127)
                frame->Put(127, 7);
            frame->Put(uint32_t(v), 7);
            for (int c = 0; c < channels; ++c) {
                if (!code[size_t(c)].coded)
                    continue;
                int last = kFirstExponent;
                for (int e : code[size_t(c)].exponent) {
                    PutCode({0, 0, kExponentCodes, kExponentBits, nullptr}, e - last + 60, frame);
                    last = e;
                }
            }
            for (int c = 0; c < channels; ++c)
                if (code[size_t(c)].coded)
                    PutCoefficients(c == 1 && ms ? kCoefTableSide : kCoefTableLong,
                                    code[size_t(c)].q.data(), LevelBits(gain), frame);
        }
        return frame->Size() <= maxBits || steps >= kMostCoarserSteps;
    };
    // The finest steps at which the frame fits its packets, searched from one step finer than
    // the last frame needed (neighbouring frames need about the same).
    int steps = std::max(0, lastSteps_ - 1);
    Bits frame;
    if (codeAt(steps, &frame)) {
        bool codesOfFrame = true;  // `code` holds the codes of `frame`
        while (steps > 0) {
            Bits finer;
            if (!codeAt(steps - 1, &finer)) {
                codesOfFrame = false;
                break;
            }
            --steps;
            frame = std::move(finer);
        }
        if (!codesOfFrame)
            codeAt(steps, &frame);
    } else {
        while (!codeAt(++steps, &frame)) {
        }
    }
    lastSteps_ = steps;
    *out = std::move(frame);
    // What the decoder makes of it: the coefficients, and left and right from mid and side.
    for (int c = 0; c < channels; ++c) {
        std::fill(decoded[c], decoded[c] + kN, 0.0);
        if (!code[size_t(c)].coded)
            continue;
        for (size_t b = 0; b < bands; ++b)
            for (int k = bands_.start[b]; k < std::min(bands_.start[b + 1], kCoefsEnd); ++k)
                decoded[c][k] = code[size_t(c)].q[size_t(k)] * code[size_t(c)].step[b];
    }
    if (ms)
        for (int k = 0; k < kN; ++k) {
            const double m = decoded[0][k], s = decoded[1][k];
            decoded[0][k] = m + s;
            decoded[1][k] = m - s;
        }
}

void Encoder::Encode(const float* const* input) {
    if (finished_ || !mdct_)
        return;
    const int channels = settings_.channels;
    const std::vector<double>& window = mdct_->Window();
    // The frame's buffers, kept from frame to frame.
    std::array<std::vector<double>, 2>&spectrum = scratch_.spectrum, &decoded = scratch_.decoded,
                                     &raw = scratch_.raw;
    std::vector<double>&block = scratch_.block, &out = scratch_.out;
    block.resize(2 * kN);
    out.resize(2 * kN);
    for (int c = 0; c < channels; ++c) {
        std::vector<double>& history = history_[size_t(c)];
        raw[size_t(c)].resize(2 * kN);
        for (int i = 0; i < kN; ++i) {
            raw[size_t(c)][size_t(i)] = history[size_t(i)];
            const double v = double(input[c][i]) * 32768.0;
            raw[size_t(c)][size_t(kN + i)] = v;
            history[size_t(i)] = v;
        }
        for (int i = 0; i < 2 * kN; ++i)
            block[size_t(i)] = raw[size_t(c)][size_t(i)] * window[size_t(i)];
        spectrum[size_t(c)].resize(kN);
        decoded[size_t(c)].resize(kN);
        mdct_->Forward(block.data(), spectrum[size_t(c)].data());
        // The decoder's inverse transform is the negative of Mdct::Inverse: code -X.
        for (double& x : spectrum[size_t(c)])
            x = -x;
    }
    double* X[2] = {spectrum[0].data(), channels == 2 ? spectrum[1].data() : nullptr};
    double* D[2] = {decoded[0].data(), channels == 2 ? decoded[1].data() : nullptr};
    const double* samples[2] = {raw[0].data(), channels == 2 ? raw[1].data() : nullptr};
    Bits frame;
    CodeFrame(X, samples, &frame, D);
    packer_->Add(std::move(frame));
    ++frames_;
    // The decoder's output of this frame: the last block's second half and this block's first,
    // each windowed, at 2 / N of the transform's gain and back to the -1..1 scale. Only tests
    // want it.
    if (!settings_.keepReconstruction)
        return;
    const double scale = -2.0 / kN / 32768.0;
    for (int c = 0; c < channels; ++c) {
        mdct_->Inverse(D[c], out.data());
        std::vector<double>& tail = tail_[size_t(c)];
        for (int i = 0; i < kN; ++i)
            recon_[size_t(c)].push_back(
                float(tail[size_t(i)] + out[size_t(i)] * window[size_t(i)] * scale));
        for (int i = 0; i < kN; ++i)
            tail[size_t(i)] = out[size_t(kN + i)] * window[size_t(kN + i)] * scale;
    }
}

void Encoder::Finish() {
    finished_ = true;
}

std::vector<Packet> Encoder::TakePackets() {
    if (!packer_)
        return {};
    return packer_->Take(finished_);
}

}  // namespace lx::wma
