// A perceptual measure for the tests: the noise-to-mask ratio of decoded sound against its
// source, with plain SNR and the bandwidth kept.
//
// The model is a simplified form of the basic model of ITU-R BS.1387 (PEAQ), written here and
// independent of the encoder's own: frames of 2048 samples (sine-windowed MDCT, hop 2048),
// bands one Bark wide, the source's band energies spread with slopes of 27 dB per Bark
// towards lower bands and 10 dB per Bark towards higher ones, a masking offset of 3 dB below
// 12 Bark and 0.25 z dB above, and the threshold in quiet (Terhardt, full scale at 96 dB SPL)
// as the floor. A frame's NMR is the mean over bands of noise energy / masking threshold; the
// total is 10 log10 of the mean over frames with sound (PEAQ's "total NMR"). Lower is better:
// below 0 dB the noise is masked on average.
#pragma once

#include <vector>

namespace lx::wma::test {

struct QualityScore {
    double noiseToMaskDb = 0;  // total NMR
    double snrDb = 0;
    double bandwidthHz = 0;  // highest frequency whose decoded power is within 60 dB of the peak
};

// source and decoded: one channel each, already aligned, the same length.
QualityScore MeasureQuality(const std::vector<float>& source, const std::vector<float>& decoded);

// The lag (decoded[i + lag] ~ source[i]) within +-maxLag that matches best.
int BestLag(const std::vector<float>& source, const std::vector<float>& decoded, int maxLag);

}  // namespace lx::wma::test
