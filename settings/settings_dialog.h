// CSettingsDlg: the "Lumarectix Settings" dialog. The caller fills the public fields, runs it
// (exec(), or show() in tests) and, after OK, reads every field back; after Cancel it reads
// nothing. The dialog neither reads nor writes the settings store and never talks to the
// recorder.
//
// The number edits take typed digits only (a value put in by the dialog itself, such as -1,
// is shown as it is). OK and Enter validate the four numbers in the order file length, key
// frame interval, transparency, keep days; the first bad one is reported in a message box
// (its field's name, then what is accepted), gets the focus with its text selected, and the
// dialog stays open; after them the archive's address and endpoint (the archive's own rules)
// and its retention days. The folder box is read-only (and looks it): "..." chooses the folder; the
// focus starts on the bit rate list. The capture driver list offers the drivers found.
//
// Used on the UI thread only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>

#include "settings/core/settings.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QPushButton;

namespace lx {

// Control ids of the dialog's template.
enum SettingsControlId : int {
    kIdcCancel = 2,
    kIdcFolderEdit = 1007,
    kIdcFolderButton = 1008,
    kIdcBitrateList = 1009,
    kIdcAudioList = 1010,
    kIdcMinutesEdit = 1011,
    kIdcKeyFrameEdit = 1012,
    kIdcUpperLeft = 1013,
    kIdcLowerLeft = 1014,
    kIdcUpperRight = 1015,
    kIdcLowerRight = 1016,
    kIdcTransparencyEdit = 1017,
    kIdcKeepDaysEdit = 1018,
    kIdcDriverList = 1019,
    kIdcOk = 1044,
    // The "Archive" group.
    kIdcArchiveUrlEdit = 1060,
    kIdcArchiveEndpointEdit = 1061,
    kIdcArchiveCredentialsEdit = 1062,
    kIdcArchiveRetainDaysEdit = 1063,
    kIdcArchiveModeList = 1064,
    kIdcArchiveRequireLock = 1065,
};

// The results of run(), as the caller tells them apart.
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

// A refused number's message names its field on the first line, then says what is accepted.
inline constexpr char kFieldMinutes[] = "Max file length in minutes";
inline constexpr char kFieldKeyFrames[] = "Key frame interval (in frames)";
inline constexpr char kFieldTransparency[] = "Date/Time transparency";
inline constexpr char kFieldKeepDays[] = "Keep recorded files (days)";
inline constexpr char kFieldArchiveUrl[] = "Archive address";
inline constexpr char kFieldArchiveEndpoint[] = "Archive endpoint";
inline constexpr char kFieldArchiveRetainDays[] = "Archive retention (days)";
// Beside the keep-days box: what its -1 means.
inline constexpr char kKeepDaysNote[] = "-1: keep them all";

// A line edit that lets only digits be typed; a paste from the keyboard inserts only the
// clipboard's digits, and nothing can be dropped on it. Text set by the program is not
// filtered, and a paste from the context menu is not either: the dialog's validation refuses
// whatever is not a number.
class DigitsEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit DigitsEdit(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void pasteDigits();
};

// What the dialog shows the operator through; tests replace both so nothing blocks.
struct SettingsDialogHooks {
    // A validation message (the program's name as caption, an OK button).
    std::function<void(QWidget* parent, const QString& text)> message;
    // The folder picker: the chosen folder, or an empty text when cancelled or when the choice
    // is not a file-system folder.
    std::function<QString(QWidget* parent, const QString& title, const QString& start)> pickFolder;
};
SettingsDialogHooks DefaultSettingsDialogHooks();

class CSettingsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSettingsDlg(QWidget* parent = nullptr, SettingsDialogHooks hooks = {});

    // ---- Fields: set before running (fill), read after OK (takeInto) ----
    uint32_t m_minutesPerFile = uint32_t(RecordingSettings{}.fileSeconds / 60);
    uint32_t m_keyFrameInterval = RecordingSettings{}.keyFrameInterval;  // frames
    uint32_t m_transparencyPercent = RecordingSettings{}.transparencyPercent;
    QString m_folder;
    QString m_audioFormat;
    int32_t m_videoBitrateKbps = int32_t(Settings{}.videoBitrate / 1024);
    int32_t m_keepDays = RecordingSettings{}.keepDays;
    int32_t m_dateTimeCorner = RecordingSettings{}.dateTimeCorner;  // 0 upper left .. 3 lower right
    // The capture drivers found, by description, and the one chosen (a part of a description;
    // shown first when no driver found has it).
    QStringList m_drivers;
    QString m_driver;
    // The archive's settings (the "Archive" group): an empty address archives nothing.
    ArchiveConfig m_archive;

    // Fills the fields from settings: a bit rate or an audio format the lists do not offer as
    // the default one, the file length in whole minutes, the driver chosen.
    void fill(const Settings& settings);
    // After OK: the fields into settings (the bit rate in bits per second); the rest of
    // settings stays.
    void takeInto(Settings* settings) const;

    // Runs the dialog modally: kDialogOk or kDialogCancel.
    int run();

    // The control with a template id (nullptr for an unknown id).
    QWidget* control(int id) const;
    QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(control(id)); }
    QComboBox* list(int id) const;

    // A rectangle of the template, in dialog units, as pixels of this dialog's font.
    QRect dlu(int x, int y, int width, int height) const;

    // The handlers, as the buttons call them.
    void onFolderButton();
    void onOk();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void build();
    void initDialog();
    // The saving exchange; false when a field was refused (reported, focus moved).
    bool saveFields();
    void refuse(QLineEdit* edit, const QString& text);

    SettingsDialogHooks hooks_;
    std::map<int, QWidget*> controls_;
    QSize units_{6, 13};  // dialog base units of the font, pixels
    QButtonGroup* corners_ = nullptr;
    bool initialised_ = false;
};

// The bit rate list's entries, "256 kbps" and on: one for each of kVideoBitratesKbps.
QStringList BitrateEntries();
// The index of the bit rate list entry for a rate in kbps; a rate the list does not offer as
// the default rate's.
int BitrateListIndex(int32_t kbps);

}  // namespace lx
