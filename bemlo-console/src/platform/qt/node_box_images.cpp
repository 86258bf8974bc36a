/*
 * Caches one picture of each node box, keyed by device key. image() draws the picture again only
 * when the pixel ratio, the name, the ports or the four box colours differ from what is stored, so
 * a moved box reuses its picture. Each use marks the entry. end_paint drops the entries left
 * unmarked and then clears every mark, so the image() calls between two end_paint calls decide
 * what survives.
 */
#include "platform/qt/node_box_images.hpp"

#include <QtGui/QPainter>

#include <cmath>
#include <utility>

namespace bemlo_console::platform::qt {
namespace {

// The colours a box is painted with; the rest of the theme may change without touching its picture.
bool same_box_colours(const MatrixTheme& a, const MatrixTheme& b) {
    return a.control_background == b.control_background && a.separator == b.separator && a.tint == b.tint &&
           a.label == b.label;
}

logic::DeviceNode look_of(const logic::DeviceNode& node) {
    // The stored look carries no position, so it says nothing about where the box was.
    auto look = node;
    look.x = 0;
    look.y = 0;
    return look;
}

bool same_look(const logic::DeviceNode& look, const logic::DeviceNode& node) {
    return look.name == node.name && look.receive_ports == node.receive_ports &&
           look.transmit_ports == node.transmit_ports;
}

QImage draw(const logic::DeviceNode& node, qreal ratio, const NodeBoxImages::Paint& paint) {
    const double width = logic::node_width + 2 * NodeBoxImages::margin;
    // The box plus the margin on every side, rounded up to whole device pixels.
    const double height = node.height() + 2 * NodeBoxImages::margin;
    QImage image(static_cast<int>(std::ceil(width * ratio)), static_cast<int>(std::ceil(height * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, node, {NodeBoxImages::margin, NodeBoxImages::margin});
    return image;
}

}  // namespace

const QImage& NodeBoxImages::image(const logic::DeviceNode& node, const MatrixTheme& theme, qreal ratio,
                                   const Paint& paint) {
    // operator[] creates an empty entry for a new key, and its null image forces the first draw.
    auto& entry = entries_[node.key];
    if (entry.image.isNull() || entry.ratio != ratio || !same_look(entry.look, node) ||
        !same_box_colours(entry.theme, theme)) {
        entry.image = draw(node, ratio, paint);
        entry.look = look_of(node);
        entry.theme = theme;
        entry.ratio = ratio;
    }
    entry.used = true;
    return entry.image;
}

void NodeBoxImages::end_paint() {
    // Sweeps the entries not asked for since the last call, then clears the marks on the survivors
    // for the next paint.
    std::erase_if(entries_, [](const auto& item) { return !item.second.used; });
    for (auto& [key, entry] : entries_) entry.used = false;
}

}  // namespace bemlo_console::platform::qt
