// Fuzzes loading the settings store with arbitrary file contents.
//
// Each input is split at its first form feed: the bytes before it become user.conf, the bytes
// after it machine.conf (an input without one is all user.conf and has no machine.conf). Both
// go into the folder named by LUMARECTIX_SETTINGS_DIR. QSettings keeps the files it has read and
// reads one again only when its size or modification time changed, so every input's files get
// a modification time of their own. What loads must be one of the accepted values, and saving
// it and loading it back must give the same values; a value other than its default must be the
// one stored (as QSettings reads it); anything else aborts.
//
// The folder is the same for every input: a new one each time would leave a new cache entry
// behind each time, and libFuzzer then runs its leak check after every input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "settings/settings_store.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "settings_load_fuzz: %s\n", what);
    std::abort();
}

// The folder the inputs are written to, made at start.
const std::string& inputDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lx-settings-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            fail("cannot make a temporary folder");
        return pattern;
    }();
    return dir;
}

// Writes the file with a modification time no earlier input had.
void writeFile(const std::string& path, const uint8_t* data, size_t size, time_t stampSeconds) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write a settings file");
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        fail("cannot write a settings file");
    std::fclose(f);
    const timespec times[2] = {{stampSeconds, 0}, {stampSeconds, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        fail("cannot set a settings file's time");
}

bool inRange(int64_t v, lx::SettingRange r) {
    return v >= r.low && v <= r.high;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) without
// control characters (C0, DEL and C1) or U+FFFD; *chars counts UTF-16 code units, as QString does.
bool isCleanUtf8(const std::string& s, size_t* chars) {
    *chars = 0;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (b < 0x80) {
            cp = b, n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, n = 4;
        } else {
            return false;
        }
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const uint32_t kLowest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLowest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD)
            return false;
        *chars += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return true;
}

void checkAccepted(const lx::StoredSettings& s, const std::string& defaultFolder) {
    size_t chars = 0;
    if (s.folder.empty())
        fail("empty folder");
    if (s.folder != defaultFolder) {
        if (!isCleanUtf8(s.folder, &chars))
            fail("folder is not clean UTF-8 text");
        if (chars > size_t(lx::kMaxStoredPathChars))
            fail("folder longer than the stored limit");
    }
    if (!lx::IsAcceptedVideoBitrate(s.videoBitrate))
        fail("video bit rate not accepted");
    if (!lx::IsAcceptedAudioFormat(s.audioFormat))
        fail("audio format not accepted");
    const lx::RecordingSettings& r = s.recording;
    if (r.fileSeconds % 60 != 0 || !inRange(r.fileSeconds / 60, lx::kMinutesPerFileRange))
        fail("minutes per file out of range");
    if (!inRange(r.keyFrameInterval, lx::kKeyFrameIntervalRange))
        fail("key frame interval out of range");
    if (!inRange(r.dateTimeCorner, lx::kDateTimeCornerRange))
        fail("date/time corner out of range");
    if (!inRange(r.transparencyPercent, lx::kTransparencyRange))
        fail("transparency out of range");
    if (!inRange(r.keepDays, lx::kKeepDaysRange))
        fail("keep days out of range");
}

// The stored value the store is to take: that of the first file holding the key, per-user
// file first, read here with QSettings itself.
std::optional<QVariant> storedValue(const char* key) {
    for (const std::string& path : {lx::UserSettingsFile(), lx::MachineSettingsFile()}) {
        QSettings s(QString::fromStdString(path), QSettings::IniFormat);
        if (s.status() == QSettings::NoError && s.contains(key))
            return s.value(key);
    }
    return std::nullopt;
}

// A stored text as the store reads it: a list QSettings split at commas is joined back.
std::optional<QString> storedText(const char* key) {
    auto v = storedValue(key);
    if (v && v->typeId() == QMetaType::QString)
        return v->toString();
    if (v && v->typeId() == QMetaType::QStringList)
        return v->toStringList().join(QStringLiteral(", "));
    return std::nullopt;
}

void checkNumberAsStored(const char* key, int64_t loaded, int64_t defaultValue) {
    if (loaded == defaultValue)
        return;
    auto v = storedValue(key);
    bool ok = false;
    if (!v || v->typeId() != QMetaType::QString || v->toString().toLongLong(&ok) != loaded || !ok)
        fail("a number other than its default is not the stored one");
}

// A loaded value other than its default is the stored one, unchanged.
void checkTakenAsStored(const lx::StoredSettings& s, const std::string& defaultFolder) {
    if (s.folder != defaultFolder && storedText("Path") != QString::fromStdString(s.folder))
        fail("folder is not the stored text");
    if (s.audioFormat != lx::kAudioFormats[0] &&
        storedText("AudioCodec") != QString::fromStdString(s.audioFormat)) {
        fail("audio format is not the stored text");
    }
    const lx::StoredSettings defaults;
    const lx::RecordingSettings& r = s.recording;
    const lx::RecordingSettings& d = defaults.recording;
    checkNumberAsStored("VideoBitrate", s.videoBitrate, defaults.videoBitrate);
    checkNumberAsStored("MinutesPerFile", r.fileSeconds / 60, d.fileSeconds / 60);
    checkNumberAsStored("KeyFrameInterval", r.keyFrameInterval, d.keyFrameInterval);
    checkNumberAsStored("DateTimeCorner", r.dateTimeCorner, d.dateTimeCorner);
    checkNumberAsStored("DateTimeTransparency", r.transparencyPercent, d.transparencyPercent);
    checkNumberAsStored("KeepDays", r.keepDays, d.keepDays);
}

bool same(const lx::StoredSettings& a, const lx::StoredSettings& b) {
    const lx::RecordingSettings& x = a.recording;
    const lx::RecordingSettings& y = b.recording;
    return a.folder == b.folder && a.videoBitrate == b.videoBitrate &&
           a.audioFormat == b.audioFormat && x.fileSeconds == y.fileSeconds &&
           x.keyFrameInterval == y.keyFrameInterval && x.dateTimeCorner == y.dateTimeCorner &&
           x.transparencyPercent == y.transparencyPercent && x.keepDays == y.keepDays;
}

}  // namespace

// An @Variant value makes QDataStream reserve room for the element count it reads, up to tens
// of gigabytes, before finding the data short. The C library's malloc hands out such a block
// without touching it (or fails, which Qt survives); the address sanitizer would poison its
// shadow and exceed the memory limit. Such requests fail here as they can in the program.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

// Qt warns about some stored forms it cannot make a value of (an @Variant of an unknown
// type); every input would print them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Times from 2001 on, one second per input.
    static time_t stampSeconds = 1000000000;
    ++stampSeconds;
    const std::string& dir = inputDir();
    const std::string user = dir + "/user.conf";
    const std::string machine = dir + "/machine.conf";
    const std::string again = dir + "/again";
    unlink(machine.c_str());
    unlink((again + "/user.conf").c_str());
    mkdir(again.c_str(), 0700);

    size_t split = 0;
    while (split < size && data[split] != '\f')
        ++split;
    writeFile(user, data, split, stampSeconds);
    if (split < size)
        writeFile(machine, data + split + 1, size - split - 1, stampSeconds);

    static const std::string defaultFolder = lx::DefaultRecordingFolder();
    if (defaultFolder.empty() || defaultFolder.back() != '/')
        fail("default folder does not end with '/'");

    setenv("LUMARECTIX_SETTINGS_DIR", dir.c_str(), 1);
    const lx::StoredSettings loaded = lx::LoadStoredSettings();
    checkAccepted(loaded, defaultFolder);
    checkTakenAsStored(loaded, defaultFolder);

    // What was accepted survives a save and a load unchanged.
    setenv("LUMARECTIX_SETTINGS_DIR", again.c_str(), 1);
    if (!lx::SaveStoredSettings(loaded))
        fail("saving the loaded values failed");
    if (!same(lx::LoadStoredSettings(), loaded))
        fail("saved values load back differently");
    return 0;
}
