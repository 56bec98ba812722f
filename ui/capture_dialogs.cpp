// The capture driver's Video Format and Video Source dialogs, built from what the device offers.
#include "ui/capture_dialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>

namespace lx::ui {

namespace {

// Lets the operator pick a pixel format and size, or an input and video standard, and passes the
// pick to the capture device. CaptureDialogs asks the device for its options first, builds a
// dialog from them, runs it through runDialog, and sends the choice back only after Accepted. In
// the format dialog the size list depends on the selected format, so fillSizes rebuilds it at each
// format change. Combo box indexes double as indexes into options_, so both must keep the same
// order.
QDialogButtonBox* okCancel(QDialog* d) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return buttons;
}

// RGB rows are taken as three bytes a pixel, rounded up to a multiple of 4: a width of 5 gives 15,
// padded to 16. Other formats have no padding: 640 x 480 at 16 bits is 614400 bytes.
uint32_t imageBytes(uint32_t compression, uint16_t bitCount, int32_t w, int32_t h) {
    if (compression == kBiRgb)
        return ((uint32_t(w) * 3 + 3) & ~3u) * uint32_t(h);
    return uint32_t(w) * uint32_t(h) * (bitCount / 8u);
}

}  // namespace

// ---- VideoFormatDialog ----

VideoFormatDialog::VideoFormatDialog(std::vector<FormatOption> options, const FormatBlock& current,
                                     QWidget* parent)
    : QDialog(parent), options_(std::move(options)), current_(current) {
    setWindowTitle(QStringLiteral("Video Format"));
    format_ = new QComboBox(this);
    size_ = new QComboBox(this);
    int selected = 0;
    for (size_t i = 0; i < options_.size(); ++i) {
        format_->addItem(QString::fromStdString(options_[i].name));
        if (options_[i].compression == current.header.biCompression)
            selected = int(i);
    }
    format_->setCurrentIndex(selected);
    fillSizes();
    // Connected only after the first fill, since adding the first item and selecting the current
    // format would each refill the sizes.
    connect(format_, &QComboBox::currentIndexChanged, this, [this] { fillSizes(); });

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Color format:"), format_);
    form->addRow(QStringLiteral("Image size:"), size_);
    form->addRow(okCancel(this));
}

void VideoFormatDialog::fillSizes() {
    size_->clear();
    int f = format_->currentIndex();
    // The index is -1 when no format is listed; the size list then stays empty.
    if (f < 0 || size_t(f) >= options_.size())
        return;
    int selected = 0;
    const auto& sizes = options_[size_t(f)].sizes;
    for (size_t i = 0; i < sizes.size(); ++i) {
        size_->addItem(QStringLiteral("%1 x %2").arg(sizes[i].first).arg(sizes[i].second));
        // The match is against the device's format at opening, not the last size picked. Without a
        // match the first size is selected.
        if (sizes[i].first == current_.header.biWidth &&
            sizes[i].second == current_.header.biHeight) {
            selected = int(i);
        }
    }
    size_->setCurrentIndex(selected);
}

FormatBlock VideoFormatDialog::chosen() const {
    // Starting from a copy keeps the header fields the dialog doesn't offer. A format without
    // sizes also keeps the current width and height.
    FormatBlock b = current_;
    int f = format_->currentIndex(), s = size_->currentIndex();
    if (f < 0 || size_t(f) >= options_.size())
        return b;
    const FormatOption& o = options_[size_t(f)];
    b.header.biCompression = o.compression;
    b.header.biBitCount = o.bitCount;
    if (s >= 0 && size_t(s) < o.sizes.size()) {
        b.header.biWidth = o.sizes[size_t(s)].first;
        b.header.biHeight = o.sizes[size_t(s)].second;
    }
    // Worked out last, because it depends on the compression, bit count and size set above.
    b.header.biSizeImage =
        imageBytes(o.compression, o.bitCount, b.header.biWidth, b.header.biHeight);
    return b;
}

// ---- VideoSourceDialog ----

VideoSourceDialog::VideoSourceDialog(const SourceOptions& options, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Video Source"));
    input_ = new QComboBox(this);
    standard_ = new QComboBox(this);
    for (const std::string& in : options.inputs)
        input_->addItem(QString::fromStdString(in));
    input_->setCurrentIndex(options.currentInput);
    for (const auto& [code, name] : options.standards) {
        standard_->addItem(QString::fromStdString(name), QVariant::fromValue(code));
        if (code == options.currentStandard)
            standard_->setCurrentIndex(standard_->count() - 1);
    }
    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Input:"), input_);
    form->addRow(QStringLiteral("Video standard:"), standard_);
    form->addRow(okCancel(this));
}

int VideoSourceDialog::input() const {
    // With nothing selected the index is -1, which becomes input 0.
    return std::max(0, input_->currentIndex());
}

uint32_t VideoSourceDialog::standard() const {
    // The code travels as item data beside the name; with no standard selected this gives 0.
    return standard_->currentData().toUInt();
}

// ---- CaptureDialogs ----

bool CaptureDialogs::videoFormatDialog(CaptureDevice& device) {
    std::vector<FormatOption> options;
    FormatBlock current{};
    current.header.biSize = 40;
    // Without options or a current format there is nothing to show, so no dialog opens.
    if (!device.formatOptions(options) || options.empty() || !device.getFormat(current)) {
        return false;
    }
    VideoFormatDialog dialog(std::move(options), current, parent_);
    if (runDialog(dialog) != QDialog::Accepted)
        return false;
    // Even after OK the result is false if the device refuses the format.
    return device.setFormat(dialog.chosen());
}

bool CaptureDialogs::videoSourceDialog(CaptureDevice& device) {
    SourceOptions options;
    if (!device.sourceOptions(options))
        return false;
    VideoSourceDialog dialog(options, parent_);
    if (runDialog(dialog) != QDialog::Accepted)
        return false;
    return device.applySource(dialog.input(), dialog.standard());
}

}  // namespace lx::ui
