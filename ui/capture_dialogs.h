// The capture driver's Video Format and Video Source dialogs, built from what the backend says
// it offers (pixel formats with their sizes; inputs and video standards).
#pragma once

#include <QComboBox>
#include <QDialog>
#include <functional>
#include <vector>

#include "capture/capture_window.h"

namespace lx::ui {

class VideoFormatDialog : public QDialog {
    Q_OBJECT
public:
    VideoFormatDialog(std::vector<FormatOption> options, const FormatBlock& current,
                      QWidget* parent);
    // The format chosen now, on the current one's other fields.
    FormatBlock chosen() const;
    QComboBox* formatBox() const { return format_; }
    QComboBox* sizeBox() const { return size_; }

private:
    void fillSizes();

    std::vector<FormatOption> options_;
    FormatBlock current_;
    QComboBox* format_;
    QComboBox* size_;
};

class VideoSourceDialog : public QDialog {
    Q_OBJECT
public:
    VideoSourceDialog(const SourceOptions& options, QWidget* parent);
    int input() const;
    uint32_t standard() const;
    QComboBox* inputBox() const { return input_; }
    QComboBox* standardBox() const { return standard_; }

private:
    QComboBox* input_;
    QComboBox* standard_;
};

// Shows the dialogs for the capture window. Each returns whether the operator pressed OK and
// the device took the choice. runDialog runs a dialog modally (tests replace it).
class CaptureDialogs : public CaptureDialogHost {
public:
    explicit CaptureDialogs(QWidget* parent) : parent_(parent) {}
    bool videoFormatDialog(CaptureDevice& device) override;
    bool videoSourceDialog(CaptureDevice& device) override;

    std::function<int(QDialog&)> runDialog = [](QDialog& d) { return d.exec(); };

private:
    QWidget* parent_;
};

}  // namespace lx::ui
