#pragma once
// The node canvas widget: device boxes with their ports, the cables between them, box drags, cable
// drags that route and a selected cable that Backspace or Delete unroutes. Every paint and click
// rebuilds the graph under the state lock and works on that copy after releasing it; routing changes
// only post `UiMessage`s for the controller. Main thread only.

#include "app/state.hpp"
#include "logic/node_canvas.hpp"
#include "platform/qt/matrix_layout.hpp"
#include "platform/qt/node_box_images.hpp"
#include "platform/qt/theme.hpp"

#include "bemlo_lib/sync.hpp"

#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace bemlo_console::platform::qt {

struct CanvasIdle {
    friend bool operator==(const CanvasIdle&, const CanvasIdle&) = default;
};
// A box follows the pointer; the grab offset is the pointer minus the box's corner at the press.
struct NodeDrag {
    std::string key;
    double grab_dx = 0;
    double grab_dy = 0;
    friend bool operator==(const NodeDrag&, const NodeDrag&) = default;
};
// A cable drawn from a transmit port (its centre is `start`) to the pointer.
struct CableDrag {
    std::string transmitter_key;
    logic::CanvasPoint start;
    logic::CanvasPoint current;
    std::uint16_t transmitter_channel = 0;
    friend bool operator==(const CableDrag&, const CableDrag&) = default;
};
using CanvasDrag = std::variant<CanvasIdle, NodeDrag, CableDrag>;

// The view's state. Lock order: `drag`, then the `AppState` lock; `selected_cable` is never held
// with either.
struct NodeCanvasDelegate {
    app::SharedAppState state;
    bemlo_lib::sync::Mutex<CanvasDrag> drag{"canvas drag lock"};
    bemlo_lib::sync::Mutex<std::optional<logic::NodeCable>> selected_cable{"canvas selection lock"};

    // The graph of the state as it stands, built under its lock; empty when the lock is poisoned.
    [[nodiscard]] logic::NodeGraph graph() const;
};

// Colour and drag rules of the canvas, pure so tests need no display; its geometry is the model's
// (logic/node_canvas.hpp).
// The stroke of a cable that is not selected: by the matrix's cell state of its crossing.
[[nodiscard]] Rgba cable_colour(std::uint8_t state, const MatrixTheme& theme);
// Where a dragged box lands: the pointer minus the grab offset, never left of or above the origin,
// rounded half away from zero.
[[nodiscard]] bemlo_lib::presets::NodePosition dragged_position(double pointer_x, double pointer_y,
                                                                double grab_dx, double grab_dy);
// The cable the pointer picks: the last one in the graph with a point of its curve (25 samples)
// within 6 points of the pointer; none when no cable is that close.
[[nodiscard]] std::optional<logic::NodeCable> pick_cable(const logic::NodeGraph& graph,
                                                         logic::CanvasPoint point);

class NodeCanvasView : public QWidget {
public:
    explicit NodeCanvasView(app::SharedAppState state, QWidget* parent = nullptr);

    // Paints the whole view into `painter` over `bounds` with `theme`; takes the state lock only to
    // copy the graph, never while drawing.
    void canvas_draw_rect(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme);
    // Points in the view's coordinates (top left origin).
    void canvas_mouse_down(logic::CanvasPoint point);
    void canvas_mouse_dragged(logic::CanvasPoint point);
    void canvas_mouse_up(logic::CanvasPoint point);
    // A Qt key code: only Backspace and Delete act.
    void canvas_key_down(int key);

    [[nodiscard]] NodeCanvasDelegate& delegate() { return delegate_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void start_drag(const logic::NodeGraph& graph, const logic::NodeHit& hit, logic::CanvasPoint point);
    void paint_nodes(QPainter& painter, const logic::NodeGraph& graph, const MatrixTheme& theme,
                     const QRectF& visible);

    NodeCanvasDelegate delegate_;
    NodeBoxImages box_images_;  // the boxes of the last paint
};

}  // namespace bemlo_console::platform::qt
