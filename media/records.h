// The capture driver's records, with the sizes and field orders the capture window uses.
// Handles inside them are 32-bit words: nothing in the recorder reads them.
#pragma once

#include <cstdint>

namespace lx {

constexpr uint32_t kFourccYUY2 = 0x32595559;  // 'Y','U','Y','2'
constexpr uint32_t kFourccUYVY = 0x59565955;  // 'U','Y','V','Y'
constexpr uint32_t kBiRgb = 0;                // uncompressed RGB (24 bits here)

inline constexpr uint32_t makeFourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

#pragma pack(push, 1)

struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

// The capture format: a bitmap information header followed by one 32-bit word.
struct FormatBlock {
    BITMAPINFOHEADER header;
    uint32_t extra;
};

struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

#pragma pack(pop)

constexpr uint16_t kWaveFormatPcm = 1;

struct CAPDRIVERCAPS {
    uint32_t wDeviceIndex;
    int32_t fHasOverlay;
    int32_t fHasDlgVideoSource;
    int32_t fHasDlgVideoFormat;
    int32_t fHasDlgVideoDisplay;
    int32_t fCaptureInitialized;
    int32_t fDriverSuppliesPalettes;
    uint32_t hVideoIn;
    uint32_t hVideoOut;
    uint32_t hVideoExtIn;
    uint32_t hVideoExtOut;
};

struct CAPSTATUS {
    uint32_t uiImageWidth;
    uint32_t uiImageHeight;
    int32_t fLiveWindow;
    int32_t fOverlayWindow;
    int32_t fScale;
    int32_t ptScrollX;
    int32_t ptScrollY;
    int32_t fUsingDefaultPalette;
    int32_t fAudioHardware;
    int32_t fCapFileExists;
    uint32_t dwCurrentVideoFrame;
    uint32_t dwCurrentVideoFramesDropped;
    uint32_t dwCurrentWaveSamples;
    uint32_t dwCurrentTimeElapsedMS;
    uint32_t hPalCurrent;
    int32_t fCapturingNow;
    uint32_t dwReturn;
    uint32_t wNumVideoAllocated;
    uint32_t wNumAudioAllocated;
};

constexpr uint32_t AVSTREAMMASTER_AUDIO = 0;
constexpr uint32_t AVSTREAMMASTER_NONE = 1;

struct CAPTUREPARMS {
    uint32_t dwRequestMicroSecPerFrame;
    int32_t fMakeUserHitOKToCapture;
    uint32_t wPercentDropForError;
    int32_t fYield;
    uint32_t dwIndexSize;
    uint32_t wChunkGranularity;
    int32_t fUsingDOSMemory;
    uint32_t wNumVideoRequested;
    int32_t fCaptureAudio;
    uint32_t wNumAudioRequested;
    uint32_t vKeyAbort;
    int32_t fAbortLeftMouse;
    int32_t fAbortRightMouse;
    int32_t fLimitEnabled;
    uint32_t wTimeLimit;
    int32_t fMCIControl;
    int32_t fStepMCIDevice;
    uint32_t dwMCIStartTime;
    uint32_t dwMCIStopTime;
    int32_t fStepCaptureAt2x;
    uint32_t wStepCaptureAverageFrames;
    uint32_t dwAudioBufferSize;
    int32_t fDisableWriteCache;
    uint32_t AVStreamMaster;
};

// One captured frame, as the video stream callback gets it.
struct VIDEOHDR {
    uint8_t* lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesUsed;
    uint32_t dwTimeCaptured;  // milliseconds since streaming began, wraps at 2^32
    uintptr_t dwUser;
    uint32_t dwFlags;
};

// One captured audio buffer, as the wave stream callback gets it.
struct WAVEHDR {
    uint8_t* lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uintptr_t dwUser;
    uint32_t dwFlags;
    // With kWaveTimeCaptured in dwFlags, when the buffer's last sample was captured, on the
    // frames' counter (VIDEOHDR's dwTimeCaptured, wrapping with it): its milliseconds, and the
    // 100-ns units past that millisecond.
    uint32_t dwTimeCaptured;
    uint32_t dwTimeCaptured100ns;
};

// WAVEHDR's dwFlags: the driver stamped the buffer with its capture time.
constexpr uint32_t kWaveTimeCaptured = 0x00010000;

static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(FormatBlock) == 44);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(CAPDRIVERCAPS) == 44);
static_assert(sizeof(CAPSTATUS) == 76);
static_assert(sizeof(CAPTUREPARMS) == 96);

// Status identifiers the status callback acts on.
constexpr int IDS_CAP_STAT_CAP_INIT = 300;  // streaming began
constexpr int IDS_CAP_STAT_CAP_FINI = 301;  // streaming ended
// While streaming, what the analog side says (the text gives the device's own words):
constexpr int IDS_CAP_STAT_SOUND_LOST = 310;   // the sound device failed; frames go on
constexpr int IDS_CAP_STAT_SOUND_BACK = 311;   // the sound device was opened again
constexpr int IDS_CAP_STAT_SIGNAL_LOST = 312;  // the input has no signal or no sync lock
constexpr int IDS_CAP_STAT_SIGNAL_BACK = 313;  // the input has its signal again
constexpr int IDS_CAP_STAT_STANDARD = 314;     // the card detects another standard than it records

}  // namespace lx
