// Builds the skin of the main window: the background, the four faces of every button and the
// icon, drawn with QPainter, plus the .qrc that lists them. Run at build time:
//   lx_skin_gen OUTDIR
// The artwork is this file: change a colour or a size here and the build redraws the skin.
// Geometry must agree with ui/skin_layout.h (button sizes, preview area, status panel).
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Paints the skin from fixed coordinates and colours and saves each picture as a PNG. main() has
// two runs: one saves the background, the icon and the button faces, noting each name once it is
// written so that the resource list at the end matches the files; the other only saves the icon in
// the theme sizes. The drawing helpers leave their pen, brush or font set on the caller's painter,
// so a caller sets its own before it draws again. Later shapes cover earlier ones, which makes the
// order of drawing part of the design.
const QColor kChassisTop(58, 62, 68);
const QColor kChassisBottom(28, 30, 34);
const QColor kPanel(14, 17, 20);
const QColor kPanelEdge(70, 76, 84);
const QColor kEngrave(150, 156, 164);
const QColor kAccent(64, 170, 196);  // the hover ring and the panel's accent line
const QColor kRecordRed(226, 48, 40);

// Sizes and letter spacing are in pixels, not points, so the text keeps its place in the fixed
// layout whatever the screen's resolution. A spacing of 0 leaves the font's own.
QFont font(int pixelSize, bool bold, double spacing = 0) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    if (spacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    f.setHintingPreference(QFont::PreferFullHinting);
    return f;
}

// A recessed panel: dark face, a shadow on the upper edges and a highlight on the lower ones.
void recess(QPainter& p, const QRectF& r, qreal radius, const QColor& face) {
    // Three stacked shapes: the face, drawn last, hides all but the rims of the other two. The
    // shadow reaches 2 pixels past the top and the highlight 2 past the bottom, so a panel needs
    // that much room around r.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawRoundedRect(r.adjusted(-2, -2, 2, 1), radius + 2, radius + 2);
    p.setBrush(QColor(255, 255, 255, 28));
    p.drawRoundedRect(r.adjusted(-1, 0, 1, 2), radius + 1, radius + 1);
    p.setBrush(face);
    p.drawRoundedRect(r, radius, radius);
}

// The gradient's centre lies 1.5 pixels up and left of the screw's, so the head looks lit from the
// upper left.
void screw(QPainter& p, QPointF c) {
    QRadialGradient g(c - QPointF(1.5, 1.5), 6);
    g.setColorAt(0, QColor(190, 194, 200));
    g.setColorAt(1, QColor(70, 74, 80));
    p.setPen(QPen(QColor(20, 20, 22), 1));
    p.setBrush(g);
    p.drawEllipse(c, 4.5, 4.5);
    p.setPen(QPen(QColor(40, 42, 46), 1.4));
    p.drawLine(c + QPointF(-2.6, 1.6), c + QPointF(2.6, -1.6));
}

// The dark copy, one pixel lower, must be drawn first so that the coloured text lies over it.
void engrave(QPainter& p, const QRectF& r, const QString& text, const QFont& f, int flags,
             const QColor& colour = kEngrave) {
    p.setFont(f);
    p.setPen(QColor(0, 0, 0, 170));
    p.drawText(r.translated(0, 1), flags, text);
    p.setPen(colour);
    p.drawText(r, flags, text);
}

QImage background() {
    QImage img(700, 380, QImage::Format_RGB888);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // Chassis: a brushed dark metal face with a fine horizontal grain.
    QLinearGradient chassis(0, 0, 0, 380);
    chassis.setColorAt(0, kChassisTop);
    chassis.setColorAt(1, kChassisBottom);
    p.fillRect(img.rect(), chassis);
    for (int y = 0; y < 380; ++y) {
        // The remainder is 0 to 12, so a runs from -6 to 6: row 0 gives -6, a black line of alpha
        // 12, and row 4 gives 8 - 6 = 2, a white line of alpha 2. Row 3 gives 0, which draws
        // nothing visible.
        int a = ((y * 7919) % 13) - 6;  // a fixed grain, the same on every build
        p.setPen(a > 0 ? QColor(255, 255, 255, a) : QColor(0, 0, 0, -a * 2));
        p.drawLine(0, y, 699, y);
    }
    p.setPen(QPen(QColor(0, 0, 0), 2));
    p.setBrush(Qt::NoBrush);
    // A 2-pixel pen is centred on its path, so the inset of 1 puts the whole border inside the
    // picture.
    p.drawRect(QRectF(1, 1, 698, 378));
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    // Half-pixel coordinates centre a 1-pixel pen on one row of pixels, which keeps the line sharp
    // under antialiasing.
    p.drawLine(QPointF(2.5, 2.5), QPointF(697.5, 2.5));

    // Title bar: the maker's name and the model on the left, the window buttons at the right.
    QLinearGradient bar(0, 0, 0, 28);
    bar.setColorAt(0, QColor(36, 39, 44));
    bar.setColorAt(1, QColor(22, 24, 27));
    p.fillRect(QRectF(2, 2, 696, 26), bar);
    p.setPen(QColor(0, 0, 0));
    p.drawLine(2, 28, 697, 28);
    p.setPen(QColor(255, 255, 255, 30));
    p.drawLine(2, 29, 697, 29);
    p.setPen(Qt::NoPen);
    p.setBrush(kRecordRed);
    p.drawEllipse(QPointF(18, 15), 5, 5);
    engrave(p, QRectF(30, 4, 300, 22), QStringLiteral("LUMARECTIX"), font(14, true, 2.5),
            Qt::AlignLeft | Qt::AlignVCenter, QColor(214, 218, 224));
    // This rectangle overlaps the one before it; only the fixed start at x 162 keeps the two texts
    // apart. A longer name or a wider font there means moving this one.
    engrave(p, QRectF(162, 4, 300, 22), QStringLiteral("RECORDER  \u00b7  CAPTURE DECK"),
            font(10, false, 1.5), Qt::AlignLeft | Qt::AlignVCenter);

    // Status panel (the labels lie inside it: x 32..228, y 104..300).
    QRectF panel(22, 92, 214, 210);
    recess(p, panel, 6, kPanel);
    engrave(p, QRectF(34, 72, 200, 16), QStringLiteral("STATUS"), font(10, true, 2),
            Qt::AlignLeft | Qt::AlignVCenter);
    p.setPen(QPen(kAccent, 1));
    p.drawLine(QPointF(32, 266.5), QPointF(226, 266.5));
    // A faint rule between the table's rows (a row every 16 pixels from y 104; the audio
    // format's value row belongs to the row above it).
    p.setPen(QPen(QColor(255, 255, 255, 14), 1));
    for (int row = 1; row < 10; ++row) {
        if (row == 4)
            continue;
        // Row 1 gives y 118.5 and row 9 gives 246.5, so the last rule stays above the accent line
        // at 266.5.
        qreal y = 104 + row * 16 - 1.5;
        p.drawLine(QPointF(30, y), QPointF(228, y));
    }

    // Preview bezel around the preview area (258, 65, 312 x 237).
    QRectF preview(258, 65, 312, 237);
    recess(p, preview.adjusted(-5, -5, 5, 5), 5, QColor(6, 6, 8));
    // The square fill comes after the rounded bezel, so the preview area is black right into its
    // corners.
    p.fillRect(preview, QColor(0, 0, 0));
    engrave(p, QRectF(258, 44, 312, 16), QStringLiteral("LIVE PICTURE"), font(10, true, 2),
            Qt::AlignLeft | Qt::AlignVCenter);
    p.setPen(Qt::NoPen);
    p.setBrush(kRecordRed.darker(140));
    p.drawEllipse(QPointF(565, 52), 3, 3);

    // Button column: a plate behind the device buttons, and one behind Start and Stop.
    recess(p, QRectF(577, 56, 110, 123), 5, QColor(24, 26, 30));
    engrave(p, QRectF(579, 36, 106, 16), QStringLiteral("SOURCE"), font(10, true, 2),
            Qt::AlignLeft | Qt::AlignVCenter);
    recess(p, QRectF(577, 210, 67, 99), 5, QColor(24, 26, 30));
    engrave(p, QRectF(579, 189, 106, 16), QStringLiteral("TRANSPORT"), font(10, true, 2),
            Qt::AlignLeft | Qt::AlignVCenter);
    engrave(p, QRectF(650, 222, 44, 22), QStringLiteral("REC"), font(9, true, 1), Qt::AlignCenter,
            kRecordRed.lighter(110));
    engrave(p, QRectF(650, 275, 44, 22), QStringLiteral("END"), font(9, true, 1), Qt::AlignCenter);

    // Footer: a groove above the version line and the link.
    p.setPen(QColor(0, 0, 0, 160));
    p.drawLine(14, 338, 686, 338);
    p.setPen(QColor(255, 255, 255, 30));
    p.drawLine(14, 339, 686, 339);
    for (QPointF c : {QPointF(10, 362), QPointF(690, 362), QPointF(10, 44), QPointF(690, 44)}) {
        screw(p, c);
    }
    return img;
}

// main() pairs each face with the suffix of its file name; a new face is saved only once it is
// added to that table too.
enum class Face { Normal, Disabled, Pressed, Hover };

using Glyph = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// One push key: a rounded cap that lights its ring under the pointer and sinks when pressed.
QImage key(QSize size, Face face, const QString& text, const Glyph& glyph, bool small) {
    QImage img(size, QImage::Format_RGB888);
    // The picture has no alpha, so the corners outside the rounded cap must already have the
    // colour behind the button. This is the face colour of the two button plates in background().
    img.fill(QColor(24, 26, 30));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The small keys lie on the title bar instead, and this tone is close to the middle of its
    // gradient.
    if (small)
        img.fill(QColor(30, 32, 36));
    // The inset leaves room for the outline: with the edge at 1.5, a 1-pixel pen covers exactly
    // the pixels from 1 to 2.
    QRectF r = QRectF(img.rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    qreal radius = small ? 3 : 5;
    bool pressed = face == Face::Pressed, disabled = face == Face::Disabled;

    // A raised cap is lighter at the top; a pressed one runs from dark to lighter, which makes it
    // look hollow.
    QColor top = pressed ? QColor(34, 37, 41) : QColor(92, 98, 106);
    QColor bottom = pressed ? QColor(52, 56, 61) : QColor(50, 54, 60);
    if (face == Face::Hover)
        top = top.lighter(118), bottom = bottom.lighter(112);
    if (disabled)
        top = QColor(46, 48, 52), bottom = QColor(38, 40, 44);
    QLinearGradient cap(0, r.top(), 0, r.bottom());
    cap.setColorAt(0, top);
    cap.setColorAt(1, bottom);
    p.setPen(QPen(QColor(8, 8, 10), 1));
    p.setBrush(cap);
    p.drawRoundedRect(r, radius, radius);
    // Only a raised cap catches light on its upper edge. The line starts and ends one radius in,
    // so it stays on the straight part between the corners.
    if (!pressed && !disabled) {
        p.setPen(QPen(QColor(255, 255, 255, 60), 1));
        p.drawLine(QPointF(r.left() + radius, r.top() + 1),
                   QPointF(r.right() - radius, r.top() + 1));
    }
    if (face == Face::Hover) {
        p.setPen(QPen(kAccent, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }

    QColor ink = disabled ? QColor(92, 96, 102) : QColor(226, 230, 236);
    // Only the glyph and the text move when pressed; the cap keeps its place, so the picture's
    // outline does not jump.
    QRectF content = r.translated(pressed ? 1 : 0, pressed ? 1 : 0);
    if (glyph) {
        bool narrow = size.width() < 80;
        qreal side = small ? 10 : narrow ? 9 : 12;
        // A key without text has its glyph centred; otherwise the glyph sits at the left and the
        // text is centred in what remains. On a 61-pixel key the content starts at 1.5, the
        // 9-pixel glyph covers 7.5 to 16.5 and the text gets 18.5 to 59.5.
        QRectF g(content.left() + (text.isEmpty() ? (content.width() - side) / 2
                                   : narrow       ? 6
                                                  : 9),
                 content.center().y() - side / 2, side, side);
        glyph(p, g, disabled ? QColor(80, 84, 90) : ink);
        content.setLeft(text.isEmpty() ? content.left() : g.right() + 2);
    }
    if (!text.isEmpty()) {
        p.setFont(font(size.width() < 80 ? 10 : 11, true, size.width() < 80 ? 0.5 : 1));
        p.setPen(QColor(0, 0, 0, disabled ? 60 : 150));
        p.drawText(content.translated(0, 1), Qt::AlignCenter, text);
        p.setPen(ink);
        p.drawText(content, Qt::AlignCenter, text);
    }
    return img;
}

// The ink serves only to tell the state: key() passes a red of 80 when disabled and 226 otherwise,
// and anything under 120 counts as off. New ink colours in key() must stay on their sides of that
// limit. The colour is captured by value because the returned function outlives the argument.
Glyph dot(const QColor& lit) {
    return [lit](QPainter& p, const QRectF& r, const QColor& ink) {
        bool off = ink.red() < 120;
        p.setPen(QPen(QColor(0, 0, 0, 160), 1));
        p.setBrush(off ? QColor(90, 40, 38) : lit);
        p.drawEllipse(r);
    };
}

void square(QPainter& p, const QRectF& r, const QColor& ink) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 1.5, 1.5);
}

// The round caps reach 1 pixel past the ends of the lines, so the inset of 1.5 keeps them inside
// the box.
void cross(QPainter& p, const QRectF& r, const QColor& ink) {
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
    QRectF c = r.adjusted(1.5, 1.5, -1.5, -1.5);
    p.drawLine(c.topLeft(), c.bottomRight());
    p.drawLine(c.topRight(), c.bottomLeft());
}

void dash(QPainter& p, const QRectF& r, const QColor& ink) {
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.left() + 1, r.bottom() - 2), QPointF(r.right() - 1, r.bottom() - 2));
}

// The frame stops 2 pixels above the bottom of the box, which leaves a gap over the stand line.
void screenGlyph(QPainter& p, const QRectF& r, const QColor& ink) {
    p.setPen(QPen(ink, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(0, 1, 0, -2), 1.5, 1.5);
    p.drawLine(QPointF(r.center().x() - 3, r.bottom()), QPointF(r.center().x() + 3, r.bottom()));
}

void inputGlyph(QPainter& p, const QRectF& r, const QColor& ink) {
    p.setPen(QPen(ink, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.adjusted(1, 1, -1, -1));
    p.setBrush(ink);
    // The ring's pen is still set, so it adds 0.7 to the radius of 1.6.
    p.drawEllipse(r.center(), 1.6, 1.6);
}

void gearGlyph(QPainter& p, const QRectF& r, const QColor& ink) {
    p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::FlatCap));
    QPointF c = r.center();
    // Four bars through the centre, 45 degrees apart, make eight teeth. They are 12 pixels long
    // whatever r is, which fits the glyph box of a wide key but not the 9-pixel box of a narrow
    // one. Without save and restore each turn would start from the previous one's moved origin.
    for (int i = 0; i < 4; ++i) {
        p.save();
        p.translate(c);
        p.rotate(45.0 * i);
        p.drawLine(QPointF(-6, 0), QPointF(6, 0));
        p.restore();
    }
    p.setPen(QPen(ink, 1.2));
    // An opaque hub, drawn last, hides the place where the bars cross.
    p.setBrush(QColor(44, 48, 54));
    p.drawEllipse(c, 3.8, 3.8);
}

// The program's icon at size x size pixels, drawn on a 64-pixel grid.
QImage icon(int size = 64) {
    // Alpha is needed here, unlike in the skin's other pictures: the area around the rounded body
    // stays transparent.
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The divisor is a double on purpose: at size 16 the factor is 0.25, where integer division
    // would give 0. Pen widths scale as well, so the 2-unit outline is half a pixel there.
    p.scale(size / 64.0, size / 64.0);
    QLinearGradient body(0, 4, 0, 60);
    body.setColorAt(0, QColor(84, 90, 98));
    body.setColorAt(1, QColor(30, 32, 36));
    p.setPen(QPen(QColor(10, 10, 12), 2));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(4, 10, 56, 44), 9, 9);
    // The light's centre is off the lens's centre at (30, 32); beyond its radius of 16 the
    // gradient keeps the last, dark colour, which fills the far rim.
    QRadialGradient lens(QPointF(28, 30), 16);
    lens.setColorAt(0, QColor(90, 200, 226));
    lens.setColorAt(0.5, QColor(24, 70, 90));
    lens.setColorAt(1, QColor(6, 8, 10));
    p.setBrush(lens);
    p.drawEllipse(QPointF(30, 32), 15, 15);
    p.setPen(Qt::NoPen);
    p.setBrush(kRecordRed);
    p.drawEllipse(QPointF(51, 19), 5, 5);
    return img;
}

// One button, from which main() makes a picture for each face. The name becomes the start of the
// file name and so part of the resource path; small selects the tighter corners, the title bar's
// ground and the 10-pixel glyph.
struct KeySpec {
    const char* name;
    QSize size;
    QString text;
    Glyph glyph;
    bool small;
};

const int kThemeIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The desktop's icon theme sizes: OUTDIR/<n>x<n>/apps/lumarectix.png.
int writeThemeIcons(const QDir& out) {
    for (int size : kThemeIconSizes) {
        // One argument fills both places: 48 gives 48x48/apps.
        QString dir = QStringLiteral("%1x%1/apps").arg(size);
        // Each size is drawn afresh, not scaled from a larger picture, so its edges stay clean.
        // The first failure ends the run and leaves the sizes already written.
        if (!out.mkpath(dir) || !icon(size).save(out.filePath(dir + "/lumarectix.png"))) {
            std::fprintf(stderr, "lx_skin_gen: cannot write the %d pixel icon\n", size);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Fonts need the application object before any text is drawn. It also takes Qt's own options
    // out of argv, so the count below sees only the program's arguments.
    QGuiApplication app(argc, argv);
    bool themeIcons = argc == 3 && QByteArray(argv[1]) == "--icons";
    if (argc != 2 && !themeIcons) {
        std::fprintf(stderr, "usage: lx_skin_gen OUTDIR | lx_skin_gen --icons OUTDIR\n");
        return 2;
    }
    // The directory is the last argument in both forms: argv[1] alone, or argv[2] after --icons.
    QDir out(QString::fromLocal8Bit(argv[argc - 1]));
    if (!out.mkpath(QStringLiteral(".")))
        return 1;
    if (themeIcons)
        return writeThemeIcons(out);

    std::vector<QString> files;
    // A failed save ends the program with status 1, so a build step stops instead of going on with
    // an incomplete skin.
    auto save = [&](const QImage& img, const QString& name) {
        if (!img.save(out.filePath(name))) {
            std::fprintf(stderr, "lx_skin_gen: cannot write %s\n", qPrintable(name));
            std::exit(1);
        }
        files.push_back(name);
    };

    save(background(), QStringLiteral("background.png"));
    save(icon(), QStringLiteral("icon.png"));
    const KeySpec keys[] = {
        {"video_format", {106, 33}, QStringLiteral("FORMAT"), screenGlyph, false},
        {"video_source", {106, 33}, QStringLiteral("SOURCE"), inputGlyph, false},
        {"settings", {106, 33}, QStringLiteral("SETTINGS"), gearGlyph, false},
        {"start", {61, 38}, QStringLiteral("START"), dot(kRecordRed), false},
        {"stop", {61, 38}, QStringLiteral("STOP"), square, false},
        {"close", {29, 26}, QString(), cross, true},
        {"minimise", {31, 26}, QString(), dash, true},  // shown clipped to 29 x 26
    };
    const std::pair<Face, const char*> faces[] = {{Face::Normal, "normal"},
                                                  {Face::Disabled, "disabled"},
                                                  {Face::Pressed, "pressed"},
                                                  {Face::Hover, "hover"}};
    // Seven keys with four faces each give 28 pictures, named like start_pressed.png; with the
    // background and the icon the list holds 30.
    for (const KeySpec& k : keys) {
        for (auto [face, faceName] : faces) {
            save(key(k.size, face, k.text, k.glyph, k.small),
                 QStringLiteral("%1_%2.png").arg(k.name, faceName));
        }
    }

    QFile qrc(out.filePath(QStringLiteral("skin.qrc")));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    // Declared after the file, so it is destroyed first and flushes its text while the file is
    // still open.
    QTextStream s(&qrc);
    s << "<RCC>\n  <qresource prefix=\"/skin\">\n";
    for (const QString& f : files)
        s << "    <file>" << f << "</file>\n";
    s << "  </qresource>\n</RCC>\n";
    return 0;
}
