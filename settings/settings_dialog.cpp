// CSettingsDlg: builds the settings dialog's controls, validates what is typed and reads it back.
#include "settings/settings_dialog.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <iterator>
#include <optional>

#include "archive/s3_location.h"


namespace lx {

namespace {

// A template's dialog units in pixels for its font: a quarter of the font's average letter
// width across, an eighth of its height down.
QSize baseUnits(const QFont& font) {
    // The size returned is the whole average letter width and the whole height; dlu divides by 4
    // and 8. The width is rounded to the nearest pixel: 52 letters of 338 pixels give 338 / 26 =
    // 13, twice the average, and (13 + 1) / 2 = 7.
    QFontMetrics m(font);
    int letters =
        m.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((letters / 26 + 1) / 2, m.height());
}

// The left edge of the number boxes, in dialog units.
constexpr int kNumberColumn = 188;

// Adding half the divisor rounds to the nearest pixel instead of down: 15 units at a base of 6 are
// (90 + 2) / 4 = 23. This holds for values that are not negative, as the layout's are.
int scaleDlu(int v, int base, int div) {
    return (v * base + div / 2) / div;
}

// ASCII digits only. QChar::isDigit would also take the digits of other scripts, and the parsers
// below get a digit's value by subtracting '0'.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Whatever is not a digit is dropped, not refused: "1,200" gives "1200", and "-1" loses its sign
// and gives "1".
QString digitsOf(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (isDigit(c))
            out += c;
    }
    return out;
}

// A decimal number with optional blanks around it; a sign only when signedValue. nullopt when
// the text is not such a number or does not fit the field's 32 bits.
std::optional<int64_t> parseNumber(const QString& text, bool signedValue) {
    QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    // Without signedValue a sign is left in place, and the digit test in the loop refuses it.
    if (signedValue && i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    // Nothing left to read: the text was empty, blank or a sign alone.
    if (i == t.size())
        return std::nullopt;
    int64_t value = 0;
    for (; i < t.size(); ++i) {
        if (!isDigit(t[i]))
            return std::nullopt;
        value = value * 10 + (t[i].unicode() - '0');
        // Tested after each digit, so value stays far below the limit of 64 bits however long the
        // text is.
        if (value > 0xFFFFFFFFll)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // An unsigned field may go up to 4294967295; a signed one has to fit int32_t, so 3000000000 is
    // refused there.
    if (signedValue && (value < INT32_MIN || value > INT32_MAX))
        return std::nullopt;
    return value;
}

// The number that the leading decimal digits of text make ("512 kbps" gives 512).
int32_t leadingNumber(const QString& text) {
    // Stops at the first character that is no digit, so a text without a leading digit gives 0. A
    // number too large is held at INT32_MAX.
    int64_t value = 0;
    for (QChar c : text) {
        if (!isDigit(c))
            break;
        value = value * 10 + (c.unicode() - '0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return int32_t(value);
}

}  // namespace

DigitsEdit::DigitsEdit(QWidget* parent) : QLineEdit(parent) {
    // Dropped text would not come through keyPressEvent, so the filter for digits would miss it.
    setAcceptDrops(false);
}

void DigitsEdit::pasteDigits() {
    // insert is a call from code, not typing, so the read-only state is tested here. It replaces
    // the selection, as an ordinary paste does.
    if (!isReadOnly())
        insert(digitsOf(QApplication::clipboard()->text()));
}

void DigitsEdit::keyPressEvent(QKeyEvent* e) {
    // Paste is caught before anything else: passed on to QLineEdit, the shortcut would insert the
    // clipboard's text unfiltered.
    if (e->matches(QKeySequence::Paste)) {
        pasteDigits();
        return;
    }
    const QString typed = e->text();
    const bool command =
        e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Shortcuts and keys without printable text, such as Backspace, the arrows and Enter, go on to
    // QLineEdit. One character that is no digit refuses the whole key press. Text set with setText
    // does not pass here, so initDialog can show -1.
    if (!command && !typed.isEmpty() && typed[0].isPrint()) {
        for (QChar c : typed) {
            if (!isDigit(c)) {
                QApplication::beep();
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(e);
}

// The hooks hold the two places where the dialog opens another window, so a caller can put its own
// in. pickFolder gives an empty text when the user cancels, and onFolderButton relies on that.
SettingsDialogHooks DefaultSettingsDialogHooks() {
    SettingsDialogHooks h;
    h.message = [](QWidget* parent, const QString& text) {
        QMessageBox::warning(parent, QApplication::applicationName(), text);
    };
    h.pickFolder = [](QWidget* parent, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
    return h;
}

// The right and bottom edges are scaled from the sums, not from width and height, so controls that
// end on the same unit end on the same pixel. At a base width of 6, x 15 and width 213 end at 228
// units, pixel 342; scaling the width by itself would give 23 + 320 = 343.
QRect CSettingsDlg::dlu(int x, int y, int width, int height) const {
    int left = scaleDlu(x, units_.width(), 4), top = scaleDlu(y, units_.height(), 8);
    int right = scaleDlu(x + width, units_.width(), 4);
    int bottom = scaleDlu(y + height, units_.height(), 8);
    return QRect(left, top, right - left, bottom - top);
}

// The order is that of kVideoBitratesKbps, which makes BitrateListIndex's result an index into
// this list. Each text must begin with its number, because onOk reads the rate back with
// leadingNumber.
QStringList BitrateEntries() {
    QStringList entries;
    for (uint32_t kbps : kVideoBitratesKbps)
        entries << QStringLiteral("%1 kbps").arg(kbps);
    return entries;
}

// A rate that is not listed selects the default's entry: 300 gives index 2, the 1024 kbps of
// Settings. The comparison is made in 64 bits, so a negative rate matches nothing.
int BitrateListIndex(int32_t kbps) {
    int fallback = 0;
    for (int i = 0; i < int(std::size(kVideoBitratesKbps)); ++i) {
        if (int64_t(kVideoBitratesKbps[i]) == kbps)
            return i;
        if (kVideoBitratesKbps[i] * 1024 == Settings{}.videoBitrate)
            fallback = i;
    }
    return fallback;
}

// Has to run before the dialog is first shown, since initDialog loads the controls from these
// members once. Only the bit rate and the audio format are replaced when not accepted; the numbers
// are taken as they are and judged when OK is pressed.
void CSettingsDlg::fill(const Settings& s) {
    const Settings defaults;
    const uint32_t bitrate = IsAcceptedVideoBitrate(s.videoBitrate) ? s.videoBitrate
                                                                     : defaults.videoBitrate;
    m_videoBitrateKbps = int32_t(bitrate / 1024);
    m_audioFormat = QString::fromStdString(IsAcceptedAudioFormat(s.audioFormat)
                                               ? s.audioFormat
                                               : defaults.audioFormat);
    m_folder = QString::fromStdString(s.folder);
    m_driver = QString::fromStdString(s.driver);
    const RecordingSettings& r = s.recording;
    // Whole minutes only: the division drops the rest, so 90 seconds would become 1 minute.
    m_minutesPerFile = uint32_t(r.fileSeconds / 60);
    m_keyFrameInterval = r.keyFrameInterval;
    m_dateTimeCorner = r.dateTimeCorner;
    m_transparencyPercent = r.transparencyPercent;
    m_keepDays = r.keepDays;
    // Copied whole, so values without a control here, such as maxBytesPerSecond, come back
    // unchanged from takeInto.
    m_archive = s.archive;
}

// Meant for after run has returned kDialogOk. After a cancel the members may already hold part of
// the user's changes, such as a folder picked with the button. What the dialog does not offer,
// such as videoCodec and previewActualSize, is left as it is in s.
void CSettingsDlg::takeInto(Settings* s) const {
    s->videoBitrate = uint32_t(m_videoBitrateKbps) * 1024;
    s->audioFormat = m_audioFormat.toStdString();
    s->folder = m_folder.toStdString();
    s->driver = m_driver.toStdString();
    RecordingSettings& r = s->recording;
    r.fileSeconds = int32_t(m_minutesPerFile) * 60;
    r.keyFrameInterval = m_keyFrameInterval;
    r.dateTimeCorner = m_dateTimeCorner;
    r.transparencyPercent = m_transparencyPercent;
    r.keepDays = m_keepDays;
    s->archive = m_archive;
}

CSettingsDlg::CSettingsDlg(QWidget* parent, SettingsDialogHooks hooks)
    : QDialog(parent), hooks_(std::move(hooks)) {
    SettingsDialogHooks defaults = DefaultSettingsDialogHooks();
    // Each hook is filled in by itself, so a caller may replace one and leave the other empty.
    if (!hooks_.message)
        hooks_.message = defaults.message;
    if (!hooks_.pickFolder)
        hooks_.pickFolder = defaults.pickFolder;
    build();
}

void CSettingsDlg::build() {
    // A caption with a system menu and a modal frame: no resizing, no minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Lumarectix Settings"));
    // The template's font, or the closest face this system has.
    QFont font;
    font.setFamilies({QStringLiteral("MS Shell Dlg"), QStringLiteral("Tahoma"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    font.setWeight(QFont::Normal);
    // The font comes before units_, and units_ before the first dlu: each position and size below
    // is measured in it.
    setFont(font);
    units_ = baseUnits(font);
    setFixedSize(dlu(0, 0, 243, 402).size());

    auto label = [this](const char* text, int x, int y, int w, int h) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        QRect r = dlu(x, y, w, h);
        // A face wider than the template's own may need a few more pixels; the gaps to the
        // next controls leave room for them.
        l->ensurePolished();  // the size hint of the font and style it will be shown with
        // Only ever widened: a narrower face keeps the template's width, so the layout stays as
        // drawn.
        r.setWidth(std::max(r.width(), l->sizeHint().width()));
        l->setGeometry(r);
        return l;
    };
    // control, list and the loading and saving code find a widget only through this map, so a
    // control that holds a value must be placed with its id. The labels and group boxes have none.
    auto place = [this](int id, QWidget* w, QRect rect) {
        w->setGeometry(rect);
        controls_[id] = w;
    };
    auto numberEdit = [&](int id, int x, int y) {
        auto* e = new DigitsEdit(this);
        place(id, e, dlu(x, y, 40, 14));
        return e;
    };
    auto dropDown = [&](int id, int x, int y, int w, int h) {
        auto* c = new QComboBox(this);
        c->setEditable(false);
        c->setMaxVisibleItems(h / 10);  // the dropped list's height in entries
        // The h given is the template's height with the list dropped down, so it only sets the
        // number of entries, 55 / 10 = 5. The closed box gets the height its style asks for.
        QRect r = dlu(x, y, w, h);
        r.setHeight(c->sizeHint().height());
        place(id, c, r);
        return c;
    };

    // Created in the template's order, which is also the focus order. Every label starts at
    // the boxes' left edge (15); the four number boxes share one column at the right, which
    // is also where the lists, the folder button and Cancel end (228).
    label("Path for files:", 15, 9, 44, 8);
    auto* folder = new QLineEdit(this);
    // Chosen with "...", never typed: it looks read-only as well as being it.
    folder->setReadOnly(true);
    QPalette readOnly = folder->palette();
    readOnly.setColor(QPalette::Base, readOnly.color(QPalette::Window));
    folder->setPalette(readOnly);
    folder->setToolTip(QStringLiteral("Choose the folder with the ... button"));
    place(kIdcFolderEdit, folder, dlu(15, 19, 188, 14));
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    place(kIdcFolderButton, browse, dlu(208, 19, 20, 14));
    connect(browse, &QPushButton::clicked, this, &CSettingsDlg::onFolderButton);

    label("Video Bitrate:", 15, 41, 44, 8);
    label("note: If low bitrate and high resolution used, the codec coarsens", 15, 53, 207, 8);
    label(" the picture to keep the bitrate; no frame is dropped", 33, 64, 183, 8);
    dropDown(kIdcBitrateList, 15, 77, 213, 55);
    label("Audio Format:", 15, 98, 46, 8);
    dropDown(kIdcAudioList, 15, 109, 213, 52);

    label("Max file length in minutes (recommended 15-30)", 15, 145, 160, 8);
    numberEdit(kIdcMinutesEdit, kNumberColumn, 143);
    label("Key frame interval (in frames)", 15, 163, 96, 8);
    numberEdit(kIdcKeyFrameEdit, kNumberColumn, 160);

    // The group box is only a frame: the radio buttons are children of the dialog, like the box
    // itself, so their positions are the dialog's too. Being created after it, they lie above it.
    auto* group = new QGroupBox(QStringLiteral("Date/Time position"), this);
    group->setGeometry(dlu(15, 178, 213, 48));
    corners_ = new QButtonGroup(this);
    corners_->setExclusive(true);
    struct Radio {
        int id;
        const char* text;
        int x, y, w, h;
        int corner;
    };
    for (const Radio& r : {Radio{kIdcUpperLeft, "Upper Left", 23, 191, 50, 10, 0},
                           Radio{kIdcLowerLeft, "Lower Left", 23, 208, 50, 10, 1},
                           Radio{kIdcUpperRight, "Upper Right", 115, 191, 54, 10, 2},
                           Radio{kIdcLowerRight, "Lower Right", 115, 208, 54, 10, 3}}) {
        auto* b = new QRadioButton(QString::fromLatin1(r.text), this);
        QRect rect = dlu(r.x, r.y, r.w, r.h);
        b->ensurePolished();
        rect.setWidth(std::max(rect.width(), b->sizeHint().width()));  // as for the labels
        place(r.id, b, rect);
        // The button's id in the group is the corner as the settings number it, so checkedId and
        // button(corner) need no table between them.
        corners_->addButton(b, r.corner);
    }

    label("Date/Time transparency (0-100%):", 15, 235, 114, 8);
    numberEdit(kIdcTransparencyEdit, kNumberColumn, 232);
    label("Keep recorded files (days):", 15, 252, 88, 8);
    numberEdit(kIdcKeepDaysEdit, kNumberColumn, 250);
    label(kKeepDaysNote, 110, 252, 70, 8);

    label("Capture driver:", 15, 272, 52, 8);
    dropDown(kIdcDriverList, 70, 270, 158, 60);

    // Where closed files are archived: the --archive options of the headless command.
    auto* archive = new QGroupBox(QStringLiteral("Archive"), this);
    archive->setGeometry(dlu(15, 290, 213, 84));
    auto textEdit = [&](int id, int y) {
        auto* e = new QLineEdit(this);
        place(id, e, dlu(92, y, 128, 12));
        return e;
    };
    label("Address (s3://...):", 23, 302, 66, 8);
    textEdit(kIdcArchiveUrlEdit, 300)->setPlaceholderText(QStringLiteral("s3://BUCKET/PREFIX"));
    label("Endpoint:", 23, 316, 66, 8);
    textEdit(kIdcArchiveEndpointEdit, 314)
        ->setPlaceholderText(QStringLiteral("http://HOST:PORT"));
    label("Credentials file:", 23, 330, 66, 8);
    textEdit(kIdcArchiveCredentialsEdit, 328);
    label("Retain days:", 23, 344, 66, 8);
    auto* retain = new DigitsEdit(this);
    place(kIdcArchiveRetainDaysEdit, retain, dlu(92, 342, 40, 12));
    label("Mode:", 140, 344, 22, 8);
    auto* mode = dropDown(kIdcArchiveModeList, 164, 342, 56, 30);
    // initDialog and saveFields go by the index: 0 is GOVERNANCE, 1 is COMPLIANCE. A change of
    // order here has to be made in both.
    mode->addItems({QStringLiteral("governance"), QStringLiteral("compliance")});
    auto* lock = new QCheckBox(QStringLiteral("Require Object Lock"), this);
    QRect lockRect = dlu(23, 358, 120, 10);
    lock->ensurePolished();
    lockRect.setWidth(std::max(lockRect.width(), lock->sizeHint().width()));
    place(kIdcArchiveRequireLock, lock, lockRect);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    place(kIdcOk, ok, dlu(126, 380, 50, 14));
    ok->setDefault(true);  // Enter anywhere but on another button
    connect(ok, &QPushButton::clicked, this, &CSettingsDlg::onOk);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(kIdcCancel, cancel, dlu(178, 380, 50, 14));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// nullptr for an id that was never placed; callers that use the result directly rely on build
// having placed theirs.
QWidget* CSettingsDlg::control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QComboBox* CSettingsDlg::list(int id) const {
    return qobject_cast<QComboBox*>(control(id));
}

int CSettingsDlg::run() {
    return exec() == QDialog::Accepted ? kDialogOk : kDialogCancel;
}

void CSettingsDlg::showEvent(QShowEvent* e) {
    // Only the first showing loads the controls: a second load would overwrite what the user typed
    // and add the lists' entries again.
    if (!initialised_) {
        initialised_ = true;
        initDialog();
    }
    QDialog::showEvent(e);
}

void CSettingsDlg::initDialog() {
    // The loading exchange: the numbers in decimal, -1 with its sign.
    edit(kIdcMinutesEdit)->setText(QString::number(m_minutesPerFile));
    edit(kIdcKeyFrameEdit)->setText(QString::number(m_keyFrameInterval));
    edit(kIdcTransparencyEdit)->setText(QString::number(m_transparencyPercent));
    edit(kIdcKeepDaysEdit)->setText(QString::number(m_keepDays));

    edit(kIdcFolderEdit)->setText(m_folder);
    // A corner outside 0..3 has no button, so none is checked; onOk then sees a checkedId of -1
    // and keeps the corner it was given.
    if (QAbstractButton* b = corners_->button(m_dateTimeCorner))
        b->setChecked(true);

    QComboBox* bitrates = list(kIdcBitrateList);
    bitrates->addItems(BitrateEntries());
    QComboBox* audio = list(kIdcAudioList);
    for (const char* entry : kAudioFormats)
        audio->addItem(QString::fromLatin1(entry));

    bitrates->setCurrentIndex(BitrateListIndex(m_videoBitrateKbps));
    // A format that is not in the list selects the first entry.
    int audioIndex = 0;
    for (int i = 0; i < audio->count(); ++i) {
        if (audio->itemText(i) == m_audioFormat) {
            audioIndex = i;
            break;
        }
    }
    audio->setCurrentIndex(audioIndex);

    QComboBox* drivers = list(kIdcDriverList);
    int driverIndex = -1;
    for (const QString& d : m_drivers) {
        // The first driver whose description contains the stored text, with case, is selected.
        // count is read before addItem, so it is the index this driver is about to get.
        if (driverIndex < 0 && !m_driver.isEmpty() && d.contains(m_driver))
            driverIndex = drivers->count();
        drivers->addItem(d);
    }
    if (driverIndex < 0 && !m_driver.isEmpty()) {  // chosen once, not found now: kept
        drivers->insertItem(0, m_driver);
        driverIndex = 0;
    }
    // With nothing chosen, the first driver is shown, and OK then stores it as the choice.
    drivers->setCurrentIndex(std::max(driverIndex, 0));

    edit(kIdcArchiveUrlEdit)->setText(QString::fromStdString(m_archive.url));
    edit(kIdcArchiveEndpointEdit)->setText(QString::fromStdString(m_archive.endpoint));
    edit(kIdcArchiveCredentialsEdit)->setText(QString::fromStdString(m_archive.credentials));
    edit(kIdcArchiveRetainDaysEdit)->setText(QString::number(m_archive.retainDays));
    list(kIdcArchiveModeList)->setCurrentIndex(m_archive.mode == "COMPLIANCE" ? 1 : 0);
    qobject_cast<QCheckBox*>(control(kIdcArchiveRequireLock))->setChecked(m_archive.requireLock);

    // The folder box takes no typing (its "..." chooses): the focus starts on the first control
    // that takes a choice from the keyboard, and Enter stays OK's.
    control(kIdcBitrateList)->setFocus(Qt::OtherFocusReason);
}

void CSettingsDlg::onFolderButton() {
    QString chosen =
        hooks_.pickFolder(this, QStringLiteral("Select folder for wmv files"), m_folder);
    // A cancelled picker, or a choice without a file-system path, changes nothing.
    if (chosen.isEmpty())
        return;
    // The box and the member change together: onOk reads the box, and the next picker starts from
    // m_folder.
    edit(kIdcFolderEdit)->setText(chosen);
    m_folder = chosen;
}

// The lists, the folder and the corner cannot hold a mistyped value, so they are read first and
// unchecked. saveFields judges what was typed, and when it refuses, accept is not called and the
// dialog stays open.
void CSettingsDlg::onOk() {
    m_audioFormat = list(kIdcAudioList)->currentText();
    m_videoBitrateKbps = leadingNumber(list(kIdcBitrateList)->currentText());
    m_folder = edit(kIdcFolderEdit)->text();
    // The list is empty only when no driver was found and none was stored; m_driver then stays
    // empty.
    if (list(kIdcDriverList)->count() > 0)
        m_driver = list(kIdcDriverList)->currentText();
    if (corners_->checkedId() >= 0)
        m_dateTimeCorner = corners_->checkedId();
    if (saveFields())
        accept();
}

void CSettingsDlg::refuse(QLineEdit* e, const QString& text) {
    // The message comes first: the default one returns only when it is closed, and the focus set
    // afterwards stays on the field. Its text is selected, so typing replaces it.
    hooks_.message(this, text);
    e->setFocus(Qt::OtherFocusReason);
    e->selectAll();
}

// Stops at the first field refused, so the user sees one message at a time. The numbers before it
// are already in the members by then, which does no harm while the dialog stays open: the next OK
// reads them all again.
bool CSettingsDlg::saveFields() {
    struct Number {
        int id;
        bool signedValue;
        SettingRange range;
        const char* field;  // named on the message's first line
    };
    // Two refusals with different words: a text that is no number, and a number out of range. An
    // empty minutes box asks for a positive integer; a 0 there parses, and is then told the limits
    // 1 and 120.
    auto exchange = [this](const Number& n) -> std::optional<int64_t> {
        QLineEdit* e = edit(n.id);
        auto value = parseNumber(e->text(), n.signedValue);
        if (!value) {
            refuse(e, QString::fromLatin1(n.field) + QLatin1Char('\n') +
                          (n.signedValue ? QStringLiteral("Please enter an integer.")
                                         : QStringLiteral("Please enter a positive integer.")));
            return std::nullopt;
        }
        if (*value < n.range.low || *value > n.range.high) {
            refuse(e, QString::fromLatin1(n.field) + QLatin1Char('\n') +
                          QStringLiteral("Please enter an integer between %1 and %2.")
                              .arg(n.range.low)
                              .arg(n.range.high));
            return std::nullopt;
        }
        return value;
    };
    auto minutes = exchange({kIdcMinutesEdit, false, kMinutesPerFileRange, kFieldMinutes});
    if (!minutes)
        return false;
    m_minutesPerFile = uint32_t(*minutes);
    auto keyFrames = exchange({kIdcKeyFrameEdit, false, kKeyFrameIntervalRange, kFieldKeyFrames});
    if (!keyFrames)
        return false;
    m_keyFrameInterval = uint32_t(*keyFrames);
    auto transparency =
        exchange({kIdcTransparencyEdit, false, kTransparencyRange, kFieldTransparency});
    if (!transparency)
        return false;
    m_transparencyPercent = uint32_t(*transparency);
    // Read as signed, because -1, keep every file, is a valid value here.
    auto keepDays = exchange({kIdcKeepDaysEdit, true, kKeepDaysRange, kFieldKeepDays});
    if (!keepDays)
        return false;
    m_keepDays = int32_t(*keepDays);

    // The archive's texts by the settings' own check, then its retention days.
    ArchiveConfig a = m_archive;
    a.url = edit(kIdcArchiveUrlEdit)->text().trimmed().toStdString();
    a.endpoint = edit(kIdcArchiveEndpointEdit)->text().trimmed().toStdString();
    a.credentials = edit(kIdcArchiveCredentialsEdit)->text().trimmed().toStdString();
    a.mode = list(kIdcArchiveModeList)->currentIndex() == 1 ? "COMPLIANCE" : "GOVERNANCE";
    a.requireLock = qobject_cast<QCheckBox*>(control(kIdcArchiveRequireLock))->isChecked();
    // Everything but the archive is at its default, which the check accepts, so only the archive's
    // values can be listed. Its retention days are still the old ones at this point; exchange
    // judges the typed ones below.
    Settings judged;
    judged.archive = a;
    for (const SettingRefusal& refused : ValidateSettings(&judged, SettingsFrom::kWindow)) {
        const bool url = refused.name == "archive";
        // ValidateSettings lists the address before the endpoint, so with both wrong the address
        // is reported first.
        if (url || refused.name == "archive-endpoint") {
            refuse(edit(url ? kIdcArchiveUrlEdit : kIdcArchiveEndpointEdit),
                   QString::fromLatin1(url ? kFieldArchiveUrl : kFieldArchiveEndpoint) +
                       QStringLiteral("\nPlease enter ") +
                       QString::fromStdString(refused.accepted) + QLatin1Char('.'));
            return false;
        }
    }
    if (!a.endpoint.empty()) {
        std::string error;
        // This endpoint has just passed the same check, so the result is not empty and error is
        // not needed.
        a.endpoint = CheckS3Endpoint(a.endpoint, &error);  // without its trailing '/'
    }
    auto retainDays = exchange({kIdcArchiveRetainDaysEdit, false, kArchiveRetainDaysRange,
                                kFieldArchiveRetainDays});
    if (!retainDays)
        return false;
    a.retainDays = int32_t(*retainDays);
    // The archive is stored in one step after its last check, so a refusal above leaves the whole
    // of m_archive as it was.
    m_archive = a;
    return true;
}

}  // namespace lx
