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
#include <climits>
#include <cstdint>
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

namespace {

// The store's key of each setting, and the setting's name in Settings' checks.
struct StoreKey {
    const char* key;
    const char* name;
};
constexpr StoreKey kStoreKeys[] = {
    {"VideoBitrate", "bitrate"},         {"AudioCodec", "audio"},
    {"MinutesPerFile", "file-length"},   {"KeyFrameInterval", "key-frames"},
    {"DateTimeCorner", "corner"},        {"DateTimeTransparency", "transparency"},
    {"KeepDays", "keep-days"},
};

const char* keyOf(const std::string& name) {
    for (const StoreKey& k : kStoreKeys) {
        if (name == k.name)
            return k.key;
    }
    return "";
}

// A setting's value as the store writes it.
std::string storedText(const std::string& name, const Settings& s) {
    const RecordingSettings& r = s.recording;
    if (name == "bitrate")
        return std::to_string(s.videoBitrate);
    if (name == "audio")
        return s.audioFormat;
    if (name == "file-length")
        return std::to_string(r.fileSeconds / 60);
    if (name == "key-frames")
        return std::to_string(r.keyFrameInterval);
    if (name == "corner")
        return std::to_string(r.dateTimeCorner);
    if (name == "transparency")
        return std::to_string(r.transparencyPercent);
    return std::to_string(r.keepDays);
}

// The archive's keys are its options' names without their dashes, as a service's configuration
// file has them, and their values the options' texts.
constexpr const char* kArchiveKeys[] = {
    "archive",      "archive-endpoint",     "archive-credentials", "archive-retain-days",
    "archive-mode", "archive-require-lock", "archive-max-rate",
};

std::string archiveText(const char* key, const ArchiveConfig& a) {
    const std::string k = key;
    if (k == "archive")
        return a.url;
    if (k == "archive-endpoint")
        return a.endpoint;
    if (k == "archive-credentials")
        return a.credentials;
    if (k == "archive-retain-days")
        return std::to_string(a.retainDays);
    if (k == "archive-mode")
        return a.mode == "COMPLIANCE" ? "compliance" : "governance";
    if (k == "archive-require-lock")
        return a.requireLock ? "yes" : "no";
    return std::to_string(a.maxBytesPerSecond);
}

constexpr int64_t kInt32Low = INT32_MIN, kInt32High = INT32_MAX, kUint32High = UINT32_MAX;

}  // namespace

StoredSettings LoadStoredSettings() {
    StoredSettings s;
    StoreReader store(&s.problems);
    const std::string textAccepted = SettingAccepted("folder", SettingsFrom::kWindow);

    auto path = store.text("Path");
    s.folder = path && !path->isEmpty() ? path->toStdString() : DefaultRecordingFolder();
    if (!path && store.holds("Path"))
        store.reject("Path", textAccepted, s.folder);

    // Each value read in its kind (a number, a text) into the settings; one that is not of its
    // kind is refused here, one that is but is not accepted by ValidateSettings below.
    RecordingSettings& r = s.recording;
    auto refuseKind = [&](const char* key, const char* name) {
        store.reject(key, SettingAccepted(name, SettingsFrom::kWindow), storedText(name, s));
    };
    auto read = [&](const char* key, const char* name, int64_t low, int64_t high, auto take) {
        if (auto v = store.number(key, low, high))
            take(*v);
        else if (store.holds(key))
            refuseKind(key, name);
    };
    read("VideoBitrate", "bitrate", 0, kUint32High, [&](int64_t v) { s.videoBitrate = uint32_t(v); });
    if (auto audio = store.text("AudioCodec"))
        s.audioFormat = audio->toStdString();
    else if (store.holds("AudioCodec"))
        refuseKind("AudioCodec", "audio");
    read("MinutesPerFile", "file-length", kInt32Low / 60, kInt32High / 60,
         [&](int64_t v) { r.fileSeconds = int32_t(v * 60); });
    read("KeyFrameInterval", "key-frames", 0, kUint32High,
         [&](int64_t v) { r.keyFrameInterval = uint32_t(v); });
    read("DateTimeCorner", "corner", kInt32Low, kInt32High,
         [&](int64_t v) { r.dateTimeCorner = int32_t(v); });
    read("DateTimeTransparency", "transparency", 0, kUint32High,
         [&](int64_t v) { r.transparencyPercent = uint32_t(v); });
    read("KeepDays", "keep-days", kInt32Low, kInt32High,
         [&](int64_t v) { r.keepDays = int32_t(v); });
    // Each archive value as its option takes it; an empty text is no value.
    for (const char* key : kArchiveKeys) {
        auto v = store.text(key);
        const std::string option = std::string("--") + key;
        const bool isText = option == "--archive" || option == "--archive-endpoint" ||
                            option == "--archive-credentials";
        if (v && v->isEmpty() && isText)
            continue;
        if (!v || !TakeArchiveOption(option, v->toStdString(), &s.archive)) {
            if (store.holds(key))
                store.reject(key, ArchiveOptionHint(option), archiveText(key, s.archive));
        }
    }
    for (const SettingRefusal& refused : ValidateSettings(&s, SettingsFrom::kWindow)) {
        const bool archive = refused.name.rfind("archive", 0) == 0;
        const char* key = archive ? refused.name.c_str() : keyOf(refused.name);
        store.reject(key, refused.accepted,
                     archive ? archiveText(key, s.archive) : storedText(refused.name, s));
    }

    auto driver = store.text("CaptureDriver");
    if (driver)
        s.driver = driver->toStdString();
    else if (store.holds("CaptureDriver"))
        store.reject("CaptureDriver", textAccepted, "none");

    if (auto actual = store.number("PreviewActualSize", 0, 1))
        s.previewActualSize = *actual == 1;
    else if (store.holds("PreviewActualSize"))
        store.reject("PreviewActualSize", "0 or 1", "0");
    return s;
}

bool SaveStoredSettings(const Settings& settings) {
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
    s.setValue("MinutesPerFile", QString::number(r.fileSeconds / 60));
    s.setValue("KeyFrameInterval", QString::number(r.keyFrameInterval));
    s.setValue("DateTimeCorner", QString::number(r.dateTimeCorner));
    s.setValue("DateTimeTransparency", QString::number(r.transparencyPercent));
    s.setValue("KeepDays", QString::number(r.keepDays));
    for (const char* key : kArchiveKeys)
        s.setValue(key, QString::fromStdString(archiveText(key, settings.archive)));
    s.sync();
    return s.status() == QSettings::NoError;
}

}  // namespace lx
