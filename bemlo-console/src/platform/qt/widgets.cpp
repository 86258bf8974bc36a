/*
 * Builds the console's small widgets and drawing helpers. The pill badge is a `PillView`
 * background with one `ElidedLabel` child; its fill and text colours are worked out from the tone
 * and the current appearance each time they are applied. `ElidedLabel` reports its full text as
 * its size hint but accepts zero width, and cuts the text when it paints. `EdgePin` is a hidden
 * event filter that keeps one widget's frame on another's.
 */
#include "platform/qt/widgets.hpp"

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>

#include <cmath>

namespace bemlo_console::platform::qt {
namespace {

constexpr int pill_height = 18;
constexpr int pill_inset = 8;
// Half of `pill_height`, so both ends of the badge are full semicircles.
constexpr double pill_radius = 9;

// Follows `other`'s frame for as long as `view` lives (it is the filter's parent).
class EdgePin : public QObject {
public:
    // Parented to `view`, so the filter is deleted with `view`; `pin_edges_to` never frees it
    // itself.
    EdgePin(QWidget* view, QWidget* other) : QObject(view), view_(view), other_(other) {
        other->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == other_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) apply();
        // Returning false lets the watched widget still handle its own resize and move events.
        return false;
    }

private:
    void apply() {
        auto* parent = view_->parentWidget();
        if (parent == nullptr) return;
        // When `other` is the parent, its own rect starts at (0, 0) in the parent's coordinates,
        // so it is used directly.
        if (other_ == parent) {
            view_->setGeometry(parent->rect());
            return;
        }
        // Maps `other`'s top left into the parent's coordinates by way of global coordinates. For
        // example, `other` at global (100, 50) and the parent at global (80, 40) give an origin of
        // (20, 10).
        const auto origin = parent->mapFromGlobal(other_->mapToGlobal(QPoint(0, 0)));
        view_->setGeometry(QRect(origin, other_->size()));
    }

    QWidget* view_;
    QWidget* other_;
};

}  // namespace

QFont ui_font(double size_px, bool bold) {
    QFont font = QApplication::font();
    // Rounds to whole pixels and clamps to at least 1: a size of 0.3 rounds to 0 and becomes 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size_px))));
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    const auto margins = contentsMargins();
    // The full unelided text advance plus the margins, so a layout with room shows the whole text.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + margins.left() + margins.right(),
            static_cast<int>(std::ceil(metrics.height())) + margins.top() + margins.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto area = contentsRect();
    const QFontMetricsF metrics(font());
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    // The label's own alignment is kept, but it is forced to one line. The text is elided to the
    // width of the contents rect, not the whole widget.
    painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine,
                     metrics.elidedText(text(), Qt::ElideRight, area.width()));
}

PillView::PillView(QWidget* parent) : QWidget(parent) {}

// The width comes from the layout that `Pill::make` installs, which is the label plus the insets.
// The height is always 18.
QSize PillView::sizeHint() const { return {QWidget::sizeHint().width(), pill_height}; }

void PillView::set_tone(logic::PillTone tone) {
    tone_ = tone;
    apply_text_colour();
    update();
}

void PillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The fill is looked up at every paint, so an appearance change needs no extra call.
    painter.setBrush(to_qcolor(pill_colors(tone_, current_appearance()).fill));
    painter.drawRoundedRect(QRectF(rect()), pill_radius, pill_radius);
}

void PillView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // The text colour lives in the label's palette, so it is reapplied when the palette
        // changes. The fill needs nothing here.
        apply_text_colour();
    }
    QWidget::changeEvent(event);
}

void PillView::apply_text_colour() {
    auto* label = findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // No label is found before `Pill::make` has added one; then only the tone is stored.
    if (label == nullptr) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, to_qcolor(pill_colors(tone_, current_appearance()).text));
    label->setPalette(palette);
}

Pill Pill::make(logic::PillTone tone, QWidget* parent) {
    Pill pill;
    pill.view = new PillView(parent);
    pill.label = new ElidedLabel(pill.view);
    pill.label->setFont(ui_font(11, true));
    pill.label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* layout = new QHBoxLayout(pill.view);
    layout->setContentsMargins(pill_inset, 0, pill_inset, 0);
    layout->setSpacing(0);
    layout->addWidget(pill.label, 0, Qt::AlignVCenter);
    pill.view->setFixedHeight(pill_height);
    pill.view->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Called after the label exists, so `apply_text_colour` finds it and sets its first colour.
    pill.set_tone(tone);
    return pill;
}

void Pill::set_tone(logic::PillTone tone) const { view->set_tone(tone); }

void pin_edges_to(QWidget* view, QWidget* other) { new EdgePin(view, other); }

QString qstring(std::string_view text) {
    // The explicit length means `text` need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void draw_attributed_string(QPainter& painter, std::string_view text, const QRectF& rect, const Rgba& colour,
                            double size_px) {
    const auto font = ui_font(size_px);
    const QFontMetricsF metrics(font);
    const auto whole = qstring(text);
    // Save and restore leave the caller's font and pen unchanged after drawing.
    painter.save();
    painter.setFont(font);
    painter.setPen(to_qcolor(colour));
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     metrics.elidedText(whole, Qt::ElideRight, rect.width()));
    painter.restore();
}

}  // namespace bemlo_console::platform::qt
