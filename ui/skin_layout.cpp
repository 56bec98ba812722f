// Dialog units to pixels for the main window's layout, and loading the skin's resources.
#include "ui/skin_layout.h"

#include <QtGlobal>

namespace lx::ui {

namespace {
constexpr int kBaseUnitX = 6;   // average character width of the template font, pixels
constexpr int kBaseUnitY = 13;  // its character height

int scale(int v, int base, int div) {
    return (v * base + div / 2) / div;
}
}  // namespace

QRect DluToPixels(int x, int y, int width, int height) {
    int left = scale(x, kBaseUnitX, 4), top = scale(y, kBaseUnitY, 8);
    int right = scale(x + width, kBaseUnitX, 4), bottom = scale(y + height, kBaseUnitY, 8);
    return QRect(left, top, right - left, bottom - top);
}

}  // namespace lx::ui

// Outside any namespace, as the resource's registration function is.
static void initSkin() {
    Q_INIT_RESOURCE(skin);
}

namespace lx::ui {
void InitSkinResources() {
    initSkin();
}
}  // namespace lx::ui
