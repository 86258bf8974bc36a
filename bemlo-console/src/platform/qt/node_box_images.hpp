#pragma once
// Pictures of the node canvas's boxes, each drawn once into a transparent image and copied onto the
// canvas by later paints while the box looks the same. Main thread only.

#include "logic/node_canvas.hpp"
#include "platform/qt/theme.hpp"

#include <QtGui/QImage>

#include <functional>
#include <string>
#include <unordered_map>

class QPainter;

namespace bemlo_console::platform::qt {

// A box's outline, header, button, dots and labels blend translucent colours over long runs of
// pixels, which Qt's raster engine spreads over its thread pool batch by batch, and its text is shaped
// anew each time; a copied image is neither. Keyed by device key, an image is drawn again when
// anything it shows changes (name, ports, theme colours, pixel ratio), never for a move.
class NodeBoxImages {
public:
    // Paints `node` as if its corner were at `corner`; it must stay within `margin` of the box.
    using Paint = std::function<void(QPainter&, const logic::DeviceNode& node, logic::CanvasPoint corner)>;

    // Points around the box that its picture keeps: port dots stand 4 beyond the sides, and the
    // outline's antialiased edge half a point beyond.
    static constexpr double margin = 5;

    // The picture of `node`, to be drawn with its top left at (node.x - margin, node.y - margin).
    [[nodiscard]] const QImage& image(const logic::DeviceNode& node, const MatrixTheme& theme, qreal ratio,
                                      const Paint& paint);
    // Drops the pictures not asked for since the previous call: boxes gone or out of sight.
    void end_paint();

private:
    struct Entry {
        logic::DeviceNode look;  // position zeroed: a move keeps the picture
        MatrixTheme theme;
        qreal ratio = 0;
        QImage image;
        bool used = false;
    };
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace bemlo_console::platform::qt
