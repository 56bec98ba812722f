// Loading and saving the stored settings: where the files are, what values are accepted.
#include "settings/settings_store.h"

#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace lx {

namespace {

constexpr char kDirVariable[] = "LUMARECTIX_SETTINGS_DIR";
constexpr char kStoreName[] = "LumarectixRec";

QString overrideDir() {
    return qEnvironmentVariable(kDirVariable);
}

// The files in the order they are asked: the per-user file first.
class StoreReader {
public:
    explicit StoreReader(std::vector<std::string>* problems) : problems_(problems) {
        for (const std::string& path : {UserSettingsFile(), MachineSettingsFile()}) {
            // Only a regular file is read: a FIFO would block the start for ever, a device or
            // a folder holds no settings.
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
                problems_->push_back(path + " is not a regular file: not read");
                continue;
            }
            auto s =
                std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
            // A file that cannot be read counts as empty. A file with a malformed line (an
            // unclosed section) still gives the values QSettings read from it: QSettings keeps
            // a parsed file and reports its format error only to the reader that parsed it,
            // so skipping such a file would make a later load of the same file differ.
            if (s->status() != QSettings::AccessError) {
                files_.push_back(std::move(s));
                paths_.push_back(path);
            }
        }
    }

    // The value of the first file that holds the key.
    std::optional<QVariant> value(const char* key) const {
        for (size_t i = 0; i < files_.size(); ++i) {
            if (files_[i]->contains(key))
                return files_[i]->value(key);
        }
        return std::nullopt;
    }

    // Records that the stored value of key is not accepted and what is used instead.
    void reject(const char* key, const std::string& accepted, const std::string& used) {
        std::string file;
        for (size_t i = 0; i < files_.size() && file.empty(); ++i) {
            if (files_[i]->contains(key))
                file = paths_[i];
        }
        problems_->push_back(std::string(key) + " in " + file + " is not accepted (" + accepted +
                             "): using " + used);
    }
    bool holds(const char* key) const { return value(key).has_value(); }

    // A readable text: a string (or a list QSettings split at its commas), at most
    // kMaxStoredPathChars characters, no control characters (C0, DEL, C1) and no undecodable
    // bytes or unpaired surrogates (an escape such as \xd800 makes one).
    std::optional<QString> text(const char* key) const {
        auto v = value(key);
        if (!v)
            return std::nullopt;
        QString t;
        if (v->typeId() == QMetaType::QString) {
            t = v->toString();
        } else if (v->typeId() == QMetaType::QStringList) {
            t = v->toStringList().join(QStringLiteral(", "));
        } else {
            return std::nullopt;
        }
        if (t.size() > kMaxStoredPathChars || !t.isValidUtf16())
            return std::nullopt;
        for (QChar c : t) {
            if (c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter) {
                return std::nullopt;
            }
        }
        return t;
    }

    // A decimal number within range.
    std::optional<int64_t> number(const char* key, SettingRange range) const {
        return number(key, range.low, range.high);
    }
    // A decimal number within [low, high].
    std::optional<int64_t> number(const char* key, int64_t low, int64_t high) const {
        auto v = value(key);
        if (!v || v->typeId() != QMetaType::QString)
            return std::nullopt;
        static const QRegularExpression kDecimal(QStringLiteral("^-?[0-9]{1,10}$"));
        QString t = v->toString();
        if (!kDecimal.match(t).hasMatch())
            return std::nullopt;
        bool ok = false;
        qlonglong n = t.toLongLong(&ok);
        if (!ok || n < low || n > high)
            return std::nullopt;
        return n;
    }

private:
    std::vector<std::unique_ptr<QSettings>> files_;
    std::vector<std::string> paths_;  // of files_, in the same order
    std::vector<std::string>* problems_;
};

}  // namespace

std::string MachineSettingsFile() {
    QString dir = overrideDir();
    if (!dir.isEmpty())
        return QDir(dir).filePath(QStringLiteral("machine.conf")).toStdString();
    return std::string("/etc/xdg/") + kStoreName + "/" + kStoreName + ".conf";
}

std::string UserSettingsFile() {
    QString dir = overrideDir();
    if (!dir.isEmpty())
        return QDir(dir).filePath(QStringLiteral("user.conf")).toStdString();
    QString config = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir(config).filePath(QStringLiteral("%1/%1.conf").arg(kStoreName)).toStdString();
}

std::string DefaultRecordingFolder() {
    // The user's Videos folder, made when it is not there yet; the home folder only when it
    // cannot be made.
    QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (movies == QDir::homePath())
        movies = QDir::home().filePath(QStringLiteral("Videos"));
    QString folder = !movies.isEmpty() && QDir().mkpath(movies) ? movies : QDir::homePath();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder.toStdString();
}

bool IsAcceptedVideoBitrate(uint32_t bitsPerSecond) {
    uint32_t kbps = bitsPerSecond >> 10;
    return kbps == 256 || kbps == 512 || kbps == 1024;
}

bool IsAcceptedAudioFormat(const std::string& text) {
    for (const char* f : kAudioFormats) {
        if (text == f)
            return true;
    }
    return false;
}

StoredSettings LoadStoredSettings() {
    StoredSettings s;
    StoreReader store(&s.problems);

    auto path = store.text("Path");
    s.folder = path && !path->isEmpty() ? path->toStdString() : DefaultRecordingFolder();
    if (!path && store.holds("Path")) {
        store.reject("Path", "a text of at most 258 characters without control characters",
                     s.folder);
    }

    auto bitrate = store.number("VideoBitrate", 0, 0xFFFFFFFFll);
    if (bitrate && IsAcceptedVideoBitrate(uint32_t(*bitrate)))
        s.videoBitrate = uint32_t(*bitrate);
    else if (store.holds("VideoBitrate"))
        store.reject("VideoBitrate", "262144, 524288 or 1048576", std::to_string(s.videoBitrate));

    auto audio = store.text("AudioCodec");
    if (audio && IsAcceptedAudioFormat(audio->toStdString()))
        s.audioFormat = audio->toStdString();
    else if (store.holds("AudioCodec"))
        store.reject("AudioCodec", "one of the three VBR Quality formats", s.audioFormat);

    auto driver = store.text("CaptureDriver");
    if (driver)
        s.driver = driver->toStdString();
    else if (store.holds("CaptureDriver"))
        store.reject("CaptureDriver",
                     "a text of at most 258 characters without control characters", "none");

    if (auto actual = store.number("PreviewActualSize", 0, 1))
        s.previewActualSize = *actual == 1;
    else if (store.holds("PreviewActualSize"))
        store.reject("PreviewActualSize", "0 or 1", "0");

    RecordingSettings& r = s.recording;
    auto load = [&](const char* key, SettingRange range, auto& field) {
        if (auto v = store.number(key, range)) {
            field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
        } else if (store.holds(key)) {
            store.reject(key, std::to_string(range.low) + ".." + std::to_string(range.high),
                         std::to_string(field));
        }
    };
    load("MinutesPerFile", kMinutesPerFileRange, r.minutesPerFile);
    load("KeyFrameInterval", kKeyFrameIntervalRange, r.keyFrameInterval);
    load("DateTimeCorner", kDateTimeCornerRange, r.dateTimeCorner);
    load("DateTimeTransparency", kTransparencyRange, r.transparencyPercent);
    load("KeepDays", kKeepDaysRange, r.keepDays);
    return s;
}

bool SaveStoredSettings(const StoredSettings& settings) {
    QString file = QString::fromStdString(UserSettingsFile());
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    struct stat info {};
    if (::stat(file.toLocal8Bit().constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return false;  // never written through a FIFO or into a device
    QSettings s(file, QSettings::IniFormat);
    if (s.status() != QSettings::NoError || !s.isWritable())
        return false;
    // Numbers are written as their decimal text, the form loading accepts.
    s.setValue("Path", QString::fromStdString(settings.folder));
    s.setValue("VideoBitrate", QString::number(settings.videoBitrate));
    s.setValue("AudioCodec", QString::fromStdString(settings.audioFormat));
    s.setValue("CaptureDriver", QString::fromStdString(settings.driver));
    s.setValue("PreviewActualSize", QString::number(settings.previewActualSize ? 1 : 0));
    const RecordingSettings& r = settings.recording;
    s.setValue("MinutesPerFile", QString::number(r.minutesPerFile));
    s.setValue("KeyFrameInterval", QString::number(r.keyFrameInterval));
    s.setValue("DateTimeCorner", QString::number(r.dateTimeCorner));
    s.setValue("DateTimeTransparency", QString::number(r.transparencyPercent));
    s.setValue("KeepDays", QString::number(r.keepDays));
    s.sync();
    return s.status() == QSettings::NoError;
}

}  // namespace lx
