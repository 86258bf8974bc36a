#pragma once
// Small widgets and drawing helpers shared by the console window: the pill-shaped badge, a label that
// cuts its text with an ellipsis instead of growing, edge pinning, and single-line text drawing.
// Main thread only; nothing here keeps state between calls.

#include "logic/events.hpp"
#include "platform/qt/theme.hpp"

#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <string_view>

class QPainter;
class QRectF;

namespace bemlo_console::platform::qt {

// The UI font at `size_px` pixels: the application font's family, so tests that pin a family get
// it everywhere, sized in pixels because the matrix rows are laid out in pixels.
[[nodiscard]] QFont ui_font(double size_px, bool bold = false);

// One line of text, cut at the tail with "…" when the label is narrower than it. Its minimum width
// is 0, so a layout short of room narrows it before anything with a fixed size.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;  // the whole text, nothing around it
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The badge's background: a rounded rectangle in the tone's fill, resolved for the appearance of
// every paint, so a change of appearance shows at the next one.
class PillView : public QWidget {
public:
    explicit PillView(QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;  // the label's width plus the insets, 18 high
    void set_tone(logic::PillTone tone);
    [[nodiscard]] logic::PillTone tone() const { return tone_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void apply_text_colour();
    logic::PillTone tone_ = logic::PillTone::gray;
};

// A badge: `view` is 18 high with the label inset 8 on each side, so its width follows the text.
// Callers set the text on `label`, show or hide `view`, and change the colour with `set_tone`. Both
// widgets belong to the parent given to `make`.
struct Pill {
    PillView* view = nullptr;
    ElidedLabel* label = nullptr;

    [[nodiscard]] static Pill make(logic::PillTone tone, QWidget* parent = nullptr);
    void set_tone(logic::PillTone tone) const;
};

// Keeps `view`'s frame equal to `other`'s from now on; `view` must share a window with `other`.
void pin_edges_to(QWidget* view, QWidget* other);

// `text` (UTF-8) as Qt's string; a byte that is not UTF-8 shows as U+FFFD.
[[nodiscard]] QString qstring(std::string_view text);

// Draws `text` in one line at the top left of `rect`, regular weight at `size_px`, cut at the tail
// with "…" when it is wider than the rectangle. Only while a widget paints.
void draw_attributed_string(QPainter& painter, std::string_view text, const QRectF& rect, const Rgba& colour,
                            double size_px);

}  // namespace bemlo_console::platform::qt
