#include "settings/settings_store.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <memory>
#include <optional>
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
    StoreReader() {
        for (const std::string& path : {UserSettingsFile(), MachineSettingsFile()}) {
            auto s =
                std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
            // A file that cannot be read counts as empty. A file with a malformed line (an
            // unclosed section) still gives the values QSettings read from it: QSettings keeps
            // a parsed file and reports its format error only to the reader that parsed it,
            // so skipping such a file would make a later load of the same file differ.
            if (s->status() != QSettings::AccessError)
                files_.push_back(std::move(s));
        }
    }

    // The value of the first file that holds the key.
    std::optional<QVariant> value(const char* key) const {
        for (const auto& s : files_) {
            if (s->contains(key))
                return s->value(key);
        }
        return std::nullopt;
    }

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
    QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    QString folder = !movies.isEmpty() && QFileInfo(movies).isDir() ? movies : QDir::homePath();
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
    StoreReader store;
    StoredSettings s;

    auto path = store.text("Path");
    s.folder = path && !path->isEmpty() ? path->toStdString() : DefaultRecordingFolder();

    auto bitrate = store.number("VideoBitrate", 0, 0xFFFFFFFFll);
    if (bitrate && IsAcceptedVideoBitrate(uint32_t(*bitrate)))
        s.videoBitrate = uint32_t(*bitrate);

    auto audio = store.text("AudioCodec");
    if (audio && IsAcceptedAudioFormat(audio->toStdString()))
        s.audioFormat = audio->toStdString();

    RecordingSettings& r = s.recording;
    if (auto v = store.number("MinutesPerFile", kMinutesPerFileRange))
        r.minutesPerFile = uint32_t(*v);
    if (auto v = store.number("KeyFrameInterval", kKeyFrameIntervalRange))
        r.keyFrameInterval = uint32_t(*v);
    if (auto v = store.number("DateTimeCorner", kDateTimeCornerRange))
        r.dateTimeCorner = int32_t(*v);
    if (auto v = store.number("DateTimeTransparency", kTransparencyRange))
        r.transparencyPercent = uint32_t(*v);
    if (auto v = store.number("KeepDays", kKeepDaysRange))
        r.keepDays = int32_t(*v);
    return s;
}

bool SaveStoredSettings(const StoredSettings& settings) {
    QString file = QString::fromStdString(UserSettingsFile());
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    QSettings s(file, QSettings::IniFormat);
    if (s.status() != QSettings::NoError || !s.isWritable())
        return false;
    // Numbers are written as their decimal text, the form loading accepts.
    s.setValue("Path", QString::fromStdString(settings.folder));
    s.setValue("VideoBitrate", QString::number(settings.videoBitrate));
    s.setValue("AudioCodec", QString::fromStdString(settings.audioFormat));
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
