// The settings dialog on the offscreen platform: its template, what it shows for the caller's
// values, the validation of the four numbers with the focus on the refused field, the
// digits-only edits, the folder picker and the keys that end it. Message boxes and the picker
// are replaced so nothing blocks.
#include "settings/settings_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <memory>
#include <set>
#include <vector>

namespace lx {
namespace {

// Drives a CSettingsDlg from outside: a test gets one from make(), may change its public members,
// shows it with open(), then types and clicks through the helpers below. The hooks capture the
// fixture, so a dialog must be gone before the fixture is; the tests ensure this by holding
// dialogs in locals. The recorded messages and picker calls belong to the fixture, not to a
// dialog, so they add up over all dialogs a test makes.
class SettingsDialogTest : public ::testing::Test {
protected:
    // A fresh dialog with the caller's defaults; open() shows it (the initialisation runs).
    std::unique_ptr<CSettingsDlg> make() {
        // The message hook records the text and returns at once, so a click on OK runs to its end
        // and the next line of the test can look at the result.
        SettingsDialogHooks hooks;
        hooks.message = [this](QWidget*, const QString& text) { messages_.push_back(text); };
        // The answer is read when the picker is called, so a test sets pickerAnswer_ before it
        // presses the folder button.
        hooks.pickFolder = [this](QWidget*, const QString& title, const QString& start) {
            pickerCalls_.push_back({title, start});
            return pickerAnswer_;
        };
        // The four numbers and the corner are left at the class's own defaults, which the tests
        // expect to be 5, 200, 50, -1 and 3. Members a test wants different have to be set before
        // open(), since showing the dialog copies them into the controls.
        auto d = std::make_unique<CSettingsDlg>(nullptr, hooks);
        d->m_folder = QStringLiteral("/srv/rec/");
        d->m_audioFormat = QStringLiteral("VBR Quality 75, 44 kHz, stereo VBR");
        d->m_videoBitrateKbps = 512;
        return d;
    }
    // Returns void because ASSERT_TRUE requires it. A failed wait is recorded and leaves this
    // helper, but the calling test carries on.
    void open(CSettingsDlg& d) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    }
    static QString text(CSettingsDlg& d, int id) { return d.edit(id)->text(); }
    // Replaces the text by key events, so what is typed passes the field's digit filter, which
    // setText() would bypass. The old text is cleared first, so an empty t sends no keys and
    // leaves the field empty; the empty-field cases rely on that.
    static void retype(CSettingsDlg& d, int id, const QString& t) {
        d.edit(id)->selectAll();
        d.edit(id)->del();
        QTest::keyClicks(d.edit(id), t);
    }
    // Gives null if the control is not a push button; callers use the result unchecked.
    static QPushButton* button(CSettingsDlg& d, int id) {
        return qobject_cast<QPushButton*>(d.control(id));
    }
    // Needs both parts: a refused OK leaves the dialog visible, and a cancelled one is hidden with
    // Rejected as its result.
    static bool accepted(CSettingsDlg& d) {
        return !d.isVisible() && d.result() == QDialog::Accepted;
    }

    // Texts in the order they were shown. A test that counts them for several dialogs clears this
    // in between.
    std::vector<QString> messages_;
    struct PickerCall {
        QString title, start;
    };
    std::vector<PickerCall> pickerCalls_;
    // A null string, the starting value, stands for a picker that was cancelled.
    QString pickerAnswer_;
};

TEST_F(SettingsDialogTest, TemplateTextsListsAndFocus) {
    auto d = make();
    open(*d);
    EXPECT_EQ(d->windowTitle(), "Lumarectix Settings");
    EXPECT_EQ(d->size(), d->dlu(0, 0, 243, 402).size());
    EXPECT_EQ(d->control(kIdcOk)->geometry(), d->dlu(126, 380, 50, 14));
    EXPECT_FALSE(d->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(d->windowFlags() & Qt::WindowMaximizeButtonHint);

    // Every text fits its control in the dialog's font.
    std::set<QString> statics;
    for (QLabel* l : d->findChildren<QLabel*>()) {
        statics.insert(l->text());
        EXPECT_LE(l->sizeHint().width(), l->width()) << l->text().toStdString();
    }
    for (QRadioButton* b : d->findChildren<QRadioButton*>())
        EXPECT_LE(b->sizeHint().width(), b->width()) << b->text().toStdString();
    const std::set<QString> expected = {
        "Path for files:",
        "Video Bitrate:",
        // The codec never drops a frame for its bit rate: it coarsens the picture.
        "note: If low bitrate and high resolution used, the codec coarsens",
        " the picture to keep the bitrate; no frame is dropped",
        "Audio Format:",
        "Max file length in minutes (recommended 15-30)",
        "Key frame interval (in frames)",
        "Date/Time transparency (0-100%):",
        "Keep recorded files (days):",
        kKeepDaysNote,
        "Capture driver:",
        "Address (s3://...):",
        "Endpoint:",
        "Credentials file:",
        "Retain days:",
        "Mode:",
    };
    EXPECT_EQ(statics, expected);
    QList<QGroupBox*> groups = d->findChildren<QGroupBox*>();
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0]->title(), "Date/Time position");
    EXPECT_EQ(groups[1]->title(), "Archive");

    struct Labelled {
        int id;
        const char* text;
    } buttons[] = {{kIdcFolderButton, "..."},       {kIdcUpperLeft, "Upper Left"},
                   {kIdcLowerLeft, "Lower Left"},   {kIdcUpperRight, "Upper Right"},
                   {kIdcLowerRight, "Lower Right"}, {kIdcOk, "OK"},
                   {kIdcCancel, "Cancel"}};
    for (const Labelled& b : buttons) {
        auto* w = qobject_cast<QAbstractButton*>(d->control(b.id));
        ASSERT_NE(w, nullptr) << b.id;
        EXPECT_EQ(w->text(), b.text);
    }
    // The folder box is read-only and looks it: no typing field's white.
    QLineEdit* folder = d->edit(kIdcFolderEdit);
    EXPECT_TRUE(folder->isReadOnly());
    EXPECT_EQ(folder->palette().color(QPalette::Base), d->palette().color(QPalette::Window));

    // Labels start where the boxes do, and the number boxes share one column; the notes that
    // continue a label are the only ones set in, with those inside a group.
    const QRect archiveGroup = d->findChildren<QGroupBox*>()[1]->geometry();
    for (QLabel* l : d->findChildren<QLabel*>()) {
        if (l->text().startsWith(' ') || l->text() == kKeepDaysNote ||
            archiveGroup.contains(l->geometry()))
            continue;
        EXPECT_EQ(l->x(), folder->x()) << l->text().toStdString();
    }
    for (int id : {kIdcKeyFrameEdit, kIdcTransparencyEdit, kIdcKeepDaysEdit}) {
        EXPECT_EQ(d->control(id)->x(), d->control(kIdcMinutesEdit)->x()) << id;
        EXPECT_EQ(d->control(id)->geometry().right(), d->control(kIdcCancel)->geometry().right());
    }
    EXPECT_EQ(d->findChildren<QGroupBox*>()[0]->x(), folder->x());
    EXPECT_TRUE(button(*d, kIdcOk)->isDefault());

    auto entries = [](QComboBox* c) {
        QStringList out;
        for (int i = 0; i < c->count(); ++i)
            out << c->itemText(i);
        return out;
    };
    EXPECT_EQ(entries(d->list(kIdcBitrateList)),
              QStringList({"256 kbps", "512 kbps", "1024 kbps"}));
    EXPECT_EQ(entries(d->list(kIdcAudioList)), QStringList({"VBR Quality 50, 44 kHz, stereo VBR",
                                                            "VBR Quality 75, 44 kHz, stereo VBR",
                                                            "VBR Quality 90, 44 kHz, stereo VBR"}));
    // The longest entries show whole in their closed lists.
    for (int id : {kIdcBitrateList, kIdcAudioList}) {
        QComboBox* c = d->list(id);
        c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        EXPECT_LE(c->sizeHint().width(), c->width()) << id;
    }

    // The caller's values, and the focus on the first control that takes typing (the folder
    // box does not: it would open focused and ignore every key).
    EXPECT_EQ(text(*d, kIdcFolderEdit), "/srv/rec/");
    EXPECT_EQ(text(*d, kIdcMinutesEdit), "5");
    EXPECT_EQ(text(*d, kIdcKeyFrameEdit), "200");
    EXPECT_EQ(text(*d, kIdcTransparencyEdit), "50");
    EXPECT_EQ(text(*d, kIdcKeepDaysEdit), "-1");
    EXPECT_EQ(d->list(kIdcBitrateList)->currentText(), "512 kbps");
    EXPECT_EQ(d->list(kIdcAudioList)->currentText(), "VBR Quality 75, 44 kHz, stereo VBR");
    EXPECT_TRUE(qobject_cast<QRadioButton*>(d->control(kIdcLowerRight))->isChecked());
    EXPECT_EQ(d->focusWidget(), d->control(kIdcBitrateList));
}

// The capture driver list: the drivers found, the one chosen selected (by a part of its
// description, as --driver takes it); a choice not found now stays, first; OK returns the
// entry chosen.
TEST_F(SettingsDialogTest, TheCaptureDriverListOffersTheDriversFound) {
    struct Case {
        const char* name;
        QStringList found;
        QString chosen;
        QStringList entries;
        QString selected;
    } cases[] = {
        {"ChosenFound", {"Lumarectix Test Signal", "vivid (vivid) /dev/video0"}, "vivid",
         {"Lumarectix Test Signal", "vivid (vivid) /dev/video0"}, "vivid (vivid) /dev/video0"},
        {"ChosenGone", {"Lumarectix Test Signal"}, "Osprey",
         {"Osprey", "Lumarectix Test Signal"}, "Osprey"},
        {"NoneFound", {}, "Osprey", {"Osprey"}, "Osprey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make();
        d->m_drivers = c.found;
        d->m_driver = c.chosen;
        open(*d);
        QComboBox* list = d->list(kIdcDriverList);
        ASSERT_NE(list, nullptr);
        QStringList entries;
        for (int i = 0; i < list->count(); ++i)
            entries << list->itemText(i);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(list->currentText(), c.selected);
        list->setCurrentIndex(list->count() - 1);
        button(*d, kIdcOk)->click();
        ASSERT_TRUE(accepted(*d));
        EXPECT_EQ(d->m_driver, c.entries.back());
    }
}

// Checks the way in and the way out for values the lists may not offer. An unknown bit rate
// selects the last entry, an unknown audio format the first. The audio match is case-sensitive:
// the lower-case "vbr quality 75" is not found and shows Quality 50.
TEST_F(SettingsDialogTest, SelectionsForTheCallersBitrateAudioAndCorner) {
    struct Case {
        int32_t kbps;
        const char* bitrateEntry;
        // What an untouched OK hands back: 2048 goes in, 1024 kbps is shown, and 1024 comes out.
        int32_t returnedKbps;
        const char* audio;
        const char* audioEntry;
        int corner;
        int radio;
    } cases[] = {
        {256, "256 kbps", 256, "VBR Quality 90, 44 kHz, stereo VBR",
         "VBR Quality 90, 44 kHz, stereo VBR", 0, kIdcUpperLeft},
        {1024, "1024 kbps", 1024, "VBR Quality 50, 44 kHz, stereo VBR",
         "VBR Quality 50, 44 kHz, stereo VBR", 1, kIdcLowerLeft},
        // Rates the list does not offer come back as 1024 after an untouched OK.
        {2048, "1024 kbps", 1024, "vbr quality 75, 44 khz, stereo vbr",
         "VBR Quality 50, 44 kHz, stereo VBR", 2, kIdcUpperRight},
        {300, "1024 kbps", 1024, "", "VBR Quality 50, 44 kHz, stereo VBR", 3, kIdcLowerRight},
    };
    for (const Case& c : cases) {
        auto d = make();
        d->m_videoBitrateKbps = c.kbps;
        d->m_audioFormat = QString::fromLatin1(c.audio);
        d->m_dateTimeCorner = c.corner;
        open(*d);
        EXPECT_EQ(d->list(kIdcBitrateList)->currentText(), c.bitrateEntry) << c.kbps;
        EXPECT_EQ(d->list(kIdcAudioList)->currentText(), c.audioEntry) << c.audio;
        // Stays 0 if no button is checked. With several checked it would hold the last one; that
        // they exclude each other is tested separately below.
        int checked = 0;
        for (int id : {kIdcUpperLeft, kIdcLowerLeft, kIdcUpperRight, kIdcLowerRight}) {
            if (qobject_cast<QRadioButton*>(d->control(id))->isChecked())
                checked = id;
        }
        EXPECT_EQ(checked, c.radio) << c.corner;
        button(*d, kIdcOk)->click();
        ASSERT_TRUE(accepted(*d));
        EXPECT_EQ(d->m_videoBitrateKbps, c.returnedKbps);
        // The returned text is the list entry, so a format that was not found, or an empty one, is
        // replaced by the first entry.
        EXPECT_EQ(d->m_audioFormat, c.audioEntry);
        EXPECT_EQ(d->m_dateTimeCorner, c.corner);
    }
}

// The codes run down the left column first: 0 upper left, 1 lower left, 2 upper right. Lower
// right, 3, is the default, so the first click must also clear a button that was already checked.
TEST_F(SettingsDialogTest, RadioButtonsFormOneGroupAndGiveTheirCodes) {
    auto d = make();
    open(*d);
    struct Pick {
        int id, corner;
    } picks[] = {{kIdcUpperLeft, 0}, {kIdcLowerLeft, 1}, {kIdcUpperRight, 2}};
    for (const Pick& p : picks) {
        QTest::mouseClick(d->control(p.id), Qt::LeftButton);
        // All four are read after every click, so a button that stayed checked beside the new one
        // is noticed.
        for (int id : {kIdcUpperLeft, kIdcLowerLeft, kIdcUpperRight, kIdcLowerRight}) {
            EXPECT_EQ(qobject_cast<QRadioButton*>(d->control(id))->isChecked(), id == p.id);
        }
    }
    button(*d, kIdcOk)->click();
    ASSERT_TRUE(accepted(*d));
    EXPECT_EQ(d->m_dateTimeCorner, 2);
}

// The typed values sit just outside the limits, or are no number at all. 99999999999 does not fit
// in 32 bits and gets the "positive integer" message, not the range one, so conversion is judged
// before range. Keep days has a wording without "positive" because -1 is a legal value there.
TEST_F(SettingsDialogTest, RefusedNumbersKeepTheDialogOpenWithTheFieldSelected) {
    struct Case {
        int id;
        const char* typed;
        const char* message;
        const char* field;  // named on the message's first line
    } cases[] = {
        {kIdcMinutesEdit, "0", "Please enter an integer between 1 and 120.",
         "Max file length in minutes"},
        {kIdcMinutesEdit, "121", "Please enter an integer between 1 and 120.",
         "Max file length in minutes"},
        {kIdcMinutesEdit, "99999999999", "Please enter a positive integer.",
         "Max file length in minutes"},
        {kIdcKeyFrameEdit, "", "Please enter a positive integer.",
         "Key frame interval (in frames)"},
        {kIdcKeyFrameEdit, "9", "Please enter an integer between 10 and 3000.",
         "Key frame interval (in frames)"},
        {kIdcKeyFrameEdit, "3001", "Please enter an integer between 10 and 3000.",
         "Key frame interval (in frames)"},
        {kIdcTransparencyEdit, "101", "Please enter an integer between 0 and 100.",
         "Date/Time transparency"},
        {kIdcTransparencyEdit, "", "Please enter a positive integer.", "Date/Time transparency"},
        {kIdcKeepDaysEdit, "", "Please enter an integer.", "Keep recorded files (days)"},
        {kIdcKeepDaysEdit, "3651", "Please enter an integer between -1 and 3650.",
         "Keep recorded files (days)"},
    };
    for (const Case& c : cases) {
        // The list is shared by all the cases, so it is emptied for the count of one to refer to
        // this case.
        messages_.clear();
        auto d = make();
        open(*d);
        retype(*d, c.id, QString::fromLatin1(c.typed));
        button(*d, kIdcOk)->click();
        ASSERT_EQ(messages_.size(), 1u) << c.id << " " << c.typed;
        EXPECT_EQ(messages_[0], QString::fromLatin1(c.field) + "\n" + c.message)
            << c.id << " " << c.typed;
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), d->control(c.id));
        // For the empty cases this compares two empty strings, so there the focus check above
        // carries the test.
        EXPECT_EQ(d->edit(c.id)->selectedText(), c.typed);

        // Mended, the same OK accepts.
        retype(*d, c.id, c.id == kIdcKeyFrameEdit ? "10" : "1");
        // The key frame field was mended with 10, its lowest legal value; 1 is within the range of
        // the other three fields.
        button(*d, kIdcOk)->click();
        EXPECT_EQ(messages_.size(), 1u);
        EXPECT_TRUE(accepted(*d)) << c.id << " " << c.typed;
    }

    // The exchange stops at the first refused field.
    messages_.clear();
    // Two fields are wrong at once: key frame 1 is below 10 and keep days is empty. A single
    // message, about the key frame, shows that it is checked before keep days.
    auto d = make();
    open(*d);
    retype(*d, kIdcKeyFrameEdit, "1");
    retype(*d, kIdcKeepDaysEdit, "");
    button(*d, kIdcOk)->click();
    ASSERT_EQ(messages_.size(), 1u);
    // section('\n', 1) drops the first line, which names the field, and keeps the rest.
    EXPECT_EQ(messages_[0].section('\n', 1), "Please enter an integer between 10 and 3000.");
    EXPECT_EQ(d->focusWidget(), d->control(kIdcKeyFrameEdit));
}

// The filter works on key events, including the paste shortcut, while setText() goes around it.
// That is how the test puts in text that cannot be typed.
TEST_F(SettingsDialogTest, KeepDaysShowsMinusOneButTakesOnlyTypedDigits) {
    auto d = make();
    open(*d);
    QLineEdit* days = d->edit(kIdcKeepDaysEdit);
    EXPECT_EQ(days->text(), "-1");

    // The minus is dropped and the digit kept, so typing "-1" leaves "1".
    retype(*d, kIdcKeepDaysEdit, "-1");
    EXPECT_EQ(days->text(), "1");
    retype(*d, kIdcKeepDaysEdit, "3x0 ");
    EXPECT_EQ(days->text(), "30");
    // Paste inserts at the cursor; without clearing, the 7 would land behind the 30 and give 307.
    days->clear();
    QApplication::clipboard()->setText(QStringLiteral("-7 days"));
    QTest::keySequence(days, QKeySequence::Paste);
    EXPECT_EQ(days->text(), "7");
    // A paste from the menu is not filtered; the validation refuses it.
    days->setText(QStringLiteral("7 days"));
    // The refusal leaves the dialog open, so the same one is used for the accepted -1 below.
    button(*d, kIdcOk)->click();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].section('\n', 1), "Please enter an integer.");

    // The -1 it was opened with can be kept.
    days->setText(QStringLiteral("-1"));
    button(*d, kIdcOk)->click();
    ASSERT_TRUE(accepted(*d));
    EXPECT_EQ(d->m_keepDays, -1);
}

TEST_F(SettingsDialogTest, FolderButtonShowsThePickedFolderOnly) {
    auto d = make();
    open(*d);
    // A null answer must leave the box as it was, although the picker was called.
    pickerAnswer_ = QString();  // cancelled, or not a file-system folder
    QTest::mouseClick(d->control(kIdcFolderButton), Qt::LeftButton);
    ASSERT_EQ(pickerCalls_.size(), 1u);
    EXPECT_EQ(pickerCalls_[0].title, "Select folder for wmv files");
    // The picker starts from the folder shown in the box, here the one make() set.
    EXPECT_EQ(pickerCalls_[0].start, "/srv/rec/");
    EXPECT_EQ(text(*d, kIdcFolderEdit), "/srv/rec/");

    pickerAnswer_ = QStringLiteral("/media/archive");
    QTest::mouseClick(d->control(kIdcFolderButton), Qt::LeftButton);
    // The picked path is shown and later returned as given, with no slash added at its end.
    EXPECT_EQ(text(*d, kIdcFolderEdit), "/media/archive");
    button(*d, kIdcOk)->click();
    ASSERT_TRUE(accepted(*d));
    EXPECT_EQ(d->m_folder, "/media/archive");
}

// Changes every value but the corner, which must come back as its default 3. The two halves use
// the two Enter keys: Key_Return of the main block and Key_Enter of the keypad.
TEST_F(SettingsDialogTest, EnterAcceptsAsOkDoesAndEscapeCancels) {
    auto d = make();
    open(*d);
    pickerAnswer_ = QStringLiteral("/media/archive/");
    button(*d, kIdcFolderButton)->click();
    d->list(kIdcBitrateList)->setCurrentIndex(0);
    d->list(kIdcAudioList)->setCurrentIndex(2);
    retype(*d, kIdcMinutesEdit, "30");
    retype(*d, kIdcTransparencyEdit, "0");
    retype(*d, kIdcKeepDaysEdit, "14");
    // Typed last because Enter is then pressed in this same field, so its newest text has to be
    // taken without the focus moving away first.
    retype(*d, kIdcKeyFrameEdit, "250");
    QTest::keyClick(d->edit(kIdcKeyFrameEdit), Qt::Key_Return);
    ASSERT_TRUE(accepted(*d));
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(d->m_folder, "/media/archive/");
    EXPECT_EQ(d->m_videoBitrateKbps, 256);
    EXPECT_EQ(d->m_audioFormat, "VBR Quality 90, 44 kHz, stereo VBR");
    // The unsigned literals match unsigned members and avoid a signed/unsigned comparison;
    // m_keepDays is compared as signed since it can be -1.
    EXPECT_EQ(d->m_minutesPerFile, 30u);
    EXPECT_EQ(d->m_keyFrameInterval, 250u);
    EXPECT_EQ(d->m_transparencyPercent, 0u);
    EXPECT_EQ(d->m_keepDays, 14);
    EXPECT_EQ(d->m_dateTimeCorner, 3);

    // A refused Enter keeps it open, like a refused OK.
    auto again = make();
    open(*again);
    retype(*again, kIdcMinutesEdit, "0");
    QTest::keyClick(again->edit(kIdcMinutesEdit), Qt::Key_Enter);
    EXPECT_TRUE(again->isVisible());
    // The first half left no messages, so this one comes from the refused Enter.
    EXPECT_EQ(messages_.size(), 1u);
    QTest::keyClick(again->edit(kIdcMinutesEdit), Qt::Key_Escape);
    // A dialog's result is Rejected from the start, so it is the hidden window that proves Escape
    // closed it.
    EXPECT_FALSE(again->isVisible());
    EXPECT_EQ(again->result(), QDialog::Rejected);
}

// The dialog filled from the settings and read back into them: what the lists do not offer is
// shown as the default entry, the file length is whole minutes both ways, and what the dialog
// does not show (the codec asked for, the preview's size) stays as it was.
TEST_F(SettingsDialogTest, FilledFromTheSettingsAndReadBackIntoThem) {
    Settings in;
    in.videoBitrate = 300000;  // 292 kbps: not offered
    in.audioFormat = "VBR Quality 60, 44 kHz, stereo VBR";
    in.folder = "/srv/rec/";
    in.driver = "vivid";
    in.videoCodec = "Windows Media Video 8";
    in.previewActualSize = true;
    in.recording = {15 * 60, 250, 1, 20, 30};
    auto d = make();
    d->fill(in);
    open(*d);
    EXPECT_EQ(d->list(kIdcBitrateList)->currentText(), "1024 kbps");
    EXPECT_EQ(d->list(kIdcAudioList)->currentText(), "VBR Quality 50, 44 kHz, stereo VBR");
    EXPECT_EQ(text(*d, kIdcMinutesEdit), "15");
    EXPECT_EQ(text(*d, kIdcKeyFrameEdit), "250");
    EXPECT_EQ(text(*d, kIdcTransparencyEdit), "20");
    EXPECT_EQ(text(*d, kIdcKeepDaysEdit), "30");
    EXPECT_TRUE(qobject_cast<QRadioButton*>(d->control(kIdcLowerLeft))->isChecked());
    retype(*d, kIdcMinutesEdit, "120");
    button(*d, kIdcOk)->click();
    ASSERT_TRUE(accepted(*d));

    Settings out = in;
    d->takeInto(&out);
    EXPECT_EQ(out.videoBitrate, 1048576u);
    EXPECT_EQ(out.audioFormat, "VBR Quality 50, 44 kHz, stereo VBR");
    EXPECT_EQ(out.folder, "/srv/rec/");
    EXPECT_EQ(out.driver, "vivid");
    EXPECT_EQ(out.recording.fileSeconds, 120 * 60);
    EXPECT_EQ(out.recording.keyFrameInterval, 250u);
    EXPECT_EQ(out.recording.dateTimeCorner, 1);
    EXPECT_EQ(out.recording.transparencyPercent, 20u);
    EXPECT_EQ(out.recording.keepDays, 30);
    EXPECT_EQ(out.videoCodec, "Windows Media Video 8");
    EXPECT_TRUE(out.previewActualSize);
    EXPECT_TRUE(ValidateSettings(&out, SettingsFrom::kWindow).empty());
}

// The "Archive" group shows the archive's settings and gives back what was typed and chosen:
// the endpoint without its trailing '/', the mode as the retention's header spells it.
TEST_F(SettingsDialogTest, ArchiveGroupFilledAndReadBack) {
    Settings in;
    in.archive.url = "s3://evidence/site-a";
    in.archive.endpoint = "http://127.0.0.1:7480";
    in.archive.credentials = "/etc/lumarectix/archive-credentials";
    in.archive.retainDays = 90;
    in.archive.mode = "COMPLIANCE";
    in.archive.requireLock = true;
    in.archive.maxBytesPerSecond = 500000;  // not shown: kept
    auto d = make();
    d->fill(in);
    open(*d);
    EXPECT_EQ(text(*d, kIdcArchiveUrlEdit), "s3://evidence/site-a");
    EXPECT_EQ(text(*d, kIdcArchiveEndpointEdit), "http://127.0.0.1:7480");
    EXPECT_EQ(text(*d, kIdcArchiveCredentialsEdit), "/etc/lumarectix/archive-credentials");
    EXPECT_EQ(text(*d, kIdcArchiveRetainDaysEdit), "90");
    EXPECT_EQ(d->list(kIdcArchiveModeList)->currentText(), "compliance");
    auto* lock = qobject_cast<QCheckBox*>(d->control(kIdcArchiveRequireLock));
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isChecked());

    d->edit(kIdcArchiveUrlEdit)->setText("s3://other-bucket");
    d->edit(kIdcArchiveEndpointEdit)->setText("https://s3.example.net:8443/");
    d->edit(kIdcArchiveCredentialsEdit)->setText("/home/rec/keys");
    retype(*d, kIdcArchiveRetainDaysEdit, "0");
    d->list(kIdcArchiveModeList)->setCurrentIndex(0);
    lock->setChecked(false);
    button(*d, kIdcOk)->click();
    ASSERT_TRUE(accepted(*d)) << (messages_.empty() ? "" : messages_.back().toStdString());

    Settings out = in;
    d->takeInto(&out);
    EXPECT_EQ(out.archive.url, "s3://other-bucket");
    EXPECT_EQ(out.archive.endpoint, "https://s3.example.net:8443");
    EXPECT_EQ(out.archive.credentials, "/home/rec/keys");
    EXPECT_EQ(out.archive.retainDays, 0);
    EXPECT_EQ(out.archive.mode, "GOVERNANCE");
    EXPECT_FALSE(out.archive.requireLock);
    EXPECT_EQ(out.archive.maxBytesPerSecond, 500000);
    EXPECT_TRUE(ValidateSettings(&out, SettingsFrom::kWindow).empty());
}

// An address or endpoint the archive would refuse, or retention days out of range, keeps the
// dialog open on that box with its message; nothing is taken.
TEST_F(SettingsDialogTest, RefusedArchiveValuesKeepTheDialogOpen) {
    struct Case {
        const char* name;
        int id;
        const char* typed;
        const char* field;
    } cases[] = {
        {"AddressWithoutScheme", kIdcArchiveUrlEdit, "evidence/site-a", kFieldArchiveUrl},
        {"AddressWithAnUpperCaseBucket", kIdcArchiveUrlEdit, "s3://Evidence", kFieldArchiveUrl},
        {"EndpointWithAPassword", kIdcArchiveEndpointEdit, "http://user:secret@127.0.0.1:7480",
         kFieldArchiveEndpoint},
        {"EndpointNotHttp", kIdcArchiveEndpointEdit, "ftp://127.0.0.1", kFieldArchiveEndpoint},
        {"RetainDaysTooMany", kIdcArchiveRetainDaysEdit, "36501", kFieldArchiveRetainDays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        auto d = make();
        Settings in;
        in.archive.url = "s3://evidence";
        in.archive.endpoint = "http://127.0.0.1:7480";
        d->fill(in);
        open(*d);
        d->edit(c.id)->setText(c.typed);
        button(*d, kIdcOk)->click();
        EXPECT_TRUE(d->isVisible());
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_TRUE(messages_[0].startsWith(QString::fromLatin1(c.field) + "\n"))
            << messages_[0].toStdString();
        EXPECT_TRUE(d->edit(c.id)->hasFocus());
        EXPECT_EQ(d->m_archive.url, "s3://evidence");
        d->close();
    }
}

}  // namespace
}  // namespace lx

// A main of its own is needed because widgets require a QApplication, which has to outlive every
// test.
int main(int argc, char** argv) {
    // Must come before the QApplication is constructed, since that is when Qt chooses its platform
    // plugin; later it would have no effect and a display would be needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumarectix Recorder"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
