#include "platform/qt/node_canvas_view.hpp"

#include "platform/qt/matrix_painter.hpp"
#include "platform/qt/matrix_view.hpp"
#include "platform/qt/widgets.hpp"
#include "ui_message.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QWheelEvent>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace bemlo_console::platform::qt {
namespace {

using logic::CanvasPoint;
using logic::DeviceNode;
using logic::NodeCable;
using logic::NodeGraph;
using logic::NodeHit;

constexpr double pick_distance = 6;
constexpr int pick_samples = 24;  // intervals: 25 points from start to end
constexpr double port_dot_radius = 4;

CanvasPoint point_of(const QPointF& position) { return {position.x(), position.y()}; }
QPointF qpoint(CanvasPoint p) { return {p.x, p.y}; }

// Qt's raster engine hands the antialiased spans of a translucent fill to its thread pool in batches
// of a few dozen, and on a busy machine waking those threads costs many times the blending itself: a
// canvas of long cables took over 20 ms that way. A cable lies only on the background and on other
// cables (boxes are painted after them), so its colour is mixed over the background once and stroked
// opaque, which Qt fills in place. Over the background that is the same pixel; where cables cross,
// the upper one lets through none of the lower instead of the few percent its alpha would.
QColor cable_ink(const Rgba& colour, const Rgba& background) {
    if (background.alpha < 1) return to_qcolor(colour);
    const double a = colour.alpha;
    const auto mix = [a](double ink, double under) { return ink * a + under * (1 - a); };
    return to_qcolor({mix(colour.red, background.red), mix(colour.green, background.green),
                      mix(colour.blue, background.blue), 1});
}

// Core Graphics strokes with flat caps and miter joins; the canvas keeps that look.
void stroke_curve(QPainter& painter, const logic::CablePath& path, const QColor& colour, double width) {
    QPainterPath curve(qpoint(path.start));
    curve.cubicTo(qpoint(path.control1), qpoint(path.control2), qpoint(path.end));
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(curve);
}

// A curve lies inside the hull of its four points; the margin covers the widest stroke.
bool curve_meets(const logic::CablePath& path, const QRectF& visible) {
    const auto [min_x, max_x] = std::minmax({path.start.x, path.control1.x, path.control2.x, path.end.x});
    const auto [min_y, max_y] = std::minmax({path.start.y, path.control1.y, path.control2.y, path.end.y});
    return QRectF(min_x, min_y, max_x - min_x, max_y - min_y).adjusted(-2, -2, 2, 2).intersects(visible);
}

// Port dots reach beyond the box's sides.
bool node_meets(const DeviceNode& node, const QRectF& visible) {
    return QRectF(node.x - port_dot_radius, node.y, logic::node_width + 2 * port_dot_radius, node.height())
        .intersects(visible);
}

// Where a cable can lie: between its two boxes, and up to its curve's largest bend beside them, with
// room for the widest stroke.
QRectF cable_reach(const DeviceNode& transmitter, const DeviceNode& receiver) {
    constexpr double reach = logic::cable_bend_max + 2;
    const auto box = [](const DeviceNode& node) {
        return QRectF(node.x, node.y, logic::node_width, node.height()).adjusted(-reach, -2, reach, 2);
    };
    return box(transmitter).united(box(receiver));
}

// Cables in graph order, each stroked on its own so later ones cover earlier ones.
void paint_cables(QPainter& painter, const NodeGraph& graph, const std::optional<NodeCable>& selected,
                  const MatrixTheme& theme, const QRectF& visible) {
    // Finding a cable's boxes by key for every cable would cost cables times nodes.
    std::unordered_map<std::string_view, const DeviceNode*> by_key;
    for (const auto& node : graph.nodes) by_key.emplace(node.key, &node);
    for (const auto& cable : graph.cables) {
        const auto transmitter = by_key.find(cable.transmitter_key);
        const auto receiver = by_key.find(cable.receiver_key);
        if (transmitter == by_key.end() || receiver == by_key.end()) continue;
        if (!cable_reach(*transmitter->second, *receiver->second).intersects(visible)) continue;
        const auto path = logic::node_cable_path(*transmitter->second, *receiver->second, cable);
        if (!path || !curve_meets(*path, visible)) continue;
        if (selected == cable) {
            stroke_curve(painter, *path, cable_ink(with_alpha(theme.accent, 1), theme.background), 3);
        } else {
            stroke_curve(painter, *path, cable_ink(cable_colour(cable.state, theme), theme.background), 2);
        }
    }
}

// The canvas's three text sizes, made once per paint: a font and its metrics per label cost more than
// the drawing of a short label.
struct CanvasText {
    QFont font;
    QFontMetricsF metrics;
    explicit CanvasText(double size_px) : font(ui_font(size_px)), metrics(font) {}
};
struct CanvasFonts {
    CanvasText name{12};
    CanvasText port{10};
    CanvasText info{9};
};

// One line at the top left of `rect`, cut at the tail, as `draw_attributed_string` draws it.
void draw_text(QPainter& painter, const CanvasText& text, std::string_view value, const QRectF& rect,
               const QColor& colour) {
    painter.setFont(text.font);
    painter.setPen(colour);
    const auto whole = qstring(value);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     text.metrics.elidedText(whole, Qt::ElideRight, rect.width()));
}

void paint_ports(QPainter& painter, const DeviceNode& node, const MatrixTheme& theme,
                 const CanvasFonts& fonts) {
    const auto dot = to_qcolor(with_alpha(theme.label, 0.7));
    const auto label = to_qcolor(theme.label);
    const auto draw_dot = [&painter](CanvasPoint c) {
        painter.drawEllipse(QRectF(c.x - port_dot_radius, c.y - port_dot_radius, 2 * port_dot_radius,
                                   2 * port_dot_radius));
    };
    // Labels stand inside the box, each side's in its own half.
    for (std::size_t i = 0; i < node.receive_ports.size(); ++i) {
        const auto c = logic::receive_port_centre(node, i);
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        draw_dot(c);
        draw_text(painter, fonts.port, node.receive_ports[i].label, QRectF(c.x + 8, c.y - 7, 98, 16), label);
    }
    for (std::size_t i = 0; i < node.transmit_ports.size(); ++i) {
        const auto c = logic::transmit_port_centre(node, i);
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        draw_dot(c);
        draw_text(painter, fonts.port, node.transmit_ports[i].label, QRectF(c.x - 106, c.y - 7, 98, 16),
                  label);
    }
}

// The box's top band: the box's outline down to the header's foot, top corners rounded as the box's.
QPainterPath header_path(const DeviceNode& node) {
    const double x = node.x, y = node.y, w = logic::node_width, r = 8;
    QPainterPath path;
    path.moveTo(x, y + logic::node_header_height);
    path.lineTo(x, y + r);
    path.arcTo(QRectF(x, y, 2 * r, 2 * r), 180, -90);
    path.lineTo(x + w - r, y);
    path.arcTo(QRectF(x + w - 2 * r, y, 2 * r, 2 * r), 90, -90);
    path.lineTo(x + w, y + logic::node_header_height);
    path.closeSubpath();
    return path;
}

void paint_node(QPainter& painter, const DeviceNode& node, const MatrixTheme& theme,
                const CanvasFonts& fonts) {
    QPainterPath box;
    add_rounded_rect_path(box, Rect{node.x, node.y, logic::node_width, node.height()}, 8);
    painter.fillPath(box, to_qcolor(theme.control_background));
    painter.strokePath(box, QPen(to_qcolor(theme.separator), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    // Filled in its own shape rather than clipped to the box: a clip path per box costs a mask.
    painter.fillPath(header_path(node), to_qcolor(theme.tint));
    draw_text(painter, fonts.name, node.name, QRectF(node.x + 8, node.y + 5, 186, 16),
              to_qcolor(theme.label));
    const auto faint = to_qcolor(with_alpha(theme.label, 0.45));
    const auto button = logic::info_button_rect(node);
    painter.setPen(QPen(faint, 1.2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(button.x, button.y, button.width, button.height));
    const QRectF letter(button.x + 5.32, button.y + 1, button.width, button.height - 1);
    draw_text(painter, fonts.info, "i", letter, faint);
    paint_ports(painter, node, theme, fonts);
}

std::optional<CableDrag> cable_drag_of(NodeCanvasDelegate& delegate) {
    auto drag = delegate.drag.lock_or_skip();
    if (!drag) return std::nullopt;
    if (const auto* cable = std::get_if<CableDrag>(&**drag)) return *cable;
    return std::nullopt;
}

const DeviceNode* find_node(const NodeGraph& graph, const std::string& key) {
    const auto found = std::ranges::find(graph.nodes, key, &DeviceNode::key);
    return found == graph.nodes.end() ? nullptr : &*found;
}

}  // namespace

logic::NodeGraph NodeCanvasDelegate::graph() const {
    auto guard = state->lock_or_skip();
    if (!guard) return {};
    return app::node_graph_view_of(**guard);
}

Rgba cable_colour(std::uint8_t state, const MatrixTheme& theme) {
    switch (state) {
    case 1: return {0.30, 0.72, 0.16, 0.95};
    case 2: return {0.10, 0.45, 0.95, 0.95};
    case 5: return {0.95, 0.66, 0.14, 0.95};
    case 6: return {0.86, 0.14, 0.12, 0.95};
    default: return with_alpha(theme.secondary_label, 0.8);  // in practice a receiver without ARC
    }
}

bemlo_lib::presets::NodePosition dragged_position(double pointer_x, double pointer_y, double grab_dx,
                                                  double grab_dy) {
    // std::llround rounds halves away from zero, as the stored positions require.
    return {std::llround(std::max(pointer_x - grab_dx, 0.0)),
            std::llround(std::max(pointer_y - grab_dy, 0.0))};
}

std::optional<logic::NodeCable> pick_cable(const logic::NodeGraph& graph, logic::CanvasPoint point) {
    for (auto cable = graph.cables.rbegin(); cable != graph.cables.rend(); ++cable) {
        const auto path = logic::node_cable_path(graph.nodes, *cable);
        if (!path) continue;
        for (int k = 0; k <= pick_samples; ++k) {
            const auto p = logic::point_on(*path, static_cast<double>(k) / pick_samples);
            if (std::hypot(p.x - point.x, p.y - point.y) <= pick_distance) return *cable;
        }
    }
    return std::nullopt;
}

NodeCanvasView::NodeCanvasView(app::SharedAppState state, QWidget* parent)
    : QWidget(parent), delegate_{std::move(state)} {
    setFocusPolicy(Qt::ClickFocus);  // a click makes the canvas the target of Backspace and Delete
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void NodeCanvasView::canvas_draw_rect(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme) {
    painter.fillRect(bounds, to_qcolor(theme.background));
    const auto graph = delegate_.graph();  // the state lock is released before anything is drawn
    if (graph.nodes.empty()) {
        draw_attributed_string(painter, "No routable devices discovered yet.",
                               QRectF(30, 30, bounds.width() - 60, 18), theme.muted_text, 12);
        return;
    }
    std::optional<NodeCable> selected;
    if (auto guard = delegate_.selected_cable.lock_or_skip()) selected = **guard;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Only what reaches the painted area is drawn: a large network lays most boxes out of sight, and
    // their text alone would cost many frames.
    const auto visible = painter.hasClipping() ? bounds.intersected(painter.clipBoundingRect()) : bounds;
    paint_cables(painter, graph, selected, theme, visible);
    if (const auto drag = cable_drag_of(delegate_)) {
        stroke_curve(painter, logic::cable_curve(drag->start, drag->current),
                     cable_ink(with_alpha(theme.accent, 0.9), theme.background), 2);
    }
    paint_nodes(painter, graph, theme, visible);
    painter.restore();
}

void NodeCanvasView::paint_nodes(QPainter& painter, const logic::NodeGraph& graph, const MatrixTheme& theme,
                                 const QRectF& visible) {
    std::optional<CanvasFonts> made;  // only when a box is painted afresh
    const auto fonts = [&made]() -> const CanvasFonts& { return made ? *made : made.emplace(); };
    const NodeBoxImages::Paint paint = [&](QPainter& target, const DeviceNode& node, CanvasPoint corner) {
        target.translate(corner.x - node.x, corner.y - node.y);
        paint_node(target, node, theme, fonts());
    };
    // A picture is made for whole points on a plain device; anything else is drawn where it lands.
    const bool copy = painter.transform().isIdentity();
    const auto ratio = painter.device()->devicePixelRatioF();
    for (const auto& node : graph.nodes) {
        if (!node_meets(node, visible)) continue;
        if (!copy) {
            paint_node(painter, node, theme, fonts());
            continue;
        }
        const QPointF at(node.x - NodeBoxImages::margin, node.y - NodeBoxImages::margin);
        painter.drawImage(at, box_images_.image(node, theme, ratio, paint));
    }
    if (copy) box_images_.end_paint();
}

void NodeCanvasView::canvas_mouse_down(logic::CanvasPoint point) {
    setFocus(Qt::MouseFocusReason);
    const auto graph = delegate_.graph();
    const auto hit = logic::node_graph_hit(graph.nodes, point.x, point.y);
    if (hit && hit->kind == NodeHit::Kind::info_button) {
        ui_message::dispatch_ui(ui_message::OpenDevicePanel{hit->key});
        return;
    }
    if (hit) {
        start_drag(graph, *hit, point);
    } else if (auto selection = delegate_.selected_cable.lock_or_skip()) {
        // A click on empty canvas clears the selection.
        **selection = pick_cable(graph, point);
    }
    update();
}

void NodeCanvasView::start_drag(const logic::NodeGraph& graph, const logic::NodeHit& hit,
                                logic::CanvasPoint point) {
    const auto* node = find_node(graph, hit.key);
    if (node == nullptr || hit.kind == NodeHit::Kind::receive_port) return;
    auto drag = delegate_.drag.lock_or_skip();
    if (!drag) return;
    if (hit.kind == NodeHit::Kind::body) {
        **drag = NodeDrag{node->key, point.x - node->x, point.y - node->y};
        return;
    }
    const auto& ports = node->transmit_ports;
    const auto port = std::ranges::find(ports, hit.channel, &logic::NodePort::channel);
    if (port == ports.end()) return;
    const auto start = logic::transmit_port_centre(*node, static_cast<std::size_t>(port - ports.begin()));
    **drag = CableDrag{node->key, start, point, hit.channel};
}

void NodeCanvasView::canvas_mouse_dragged(logic::CanvasPoint point) {
    {
        auto drag = delegate_.drag.lock_or_skip();
        if (!drag) return;
        if (const auto* node = std::get_if<NodeDrag>(&**drag)) {
            // The one place the canvas holds two locks: its drag lock, then the state's.
            if (auto state = delegate_.state->lock_or_skip()) {
                (*state)->node_positions[node->key] =
                    dragged_position(point.x, point.y, node->grab_dx, node->grab_dy);
            }
        } else if (auto* cable = std::get_if<CableDrag>(&**drag)) {
            cable->current = point;
        } else {
            return;
        }
    }
    update();
}

void NodeCanvasView::canvas_mouse_up(logic::CanvasPoint point) {
    CanvasDrag taken = CanvasIdle{};
    if (auto drag = delegate_.drag.lock_or_skip()) taken = std::exchange(**drag, CanvasIdle{});
    if (const auto* cable = std::get_if<CableDrag>(&taken)) {
        const auto graph = delegate_.graph();
        const auto hit = logic::node_graph_hit(graph.nodes, point.x, point.y);
        // A drop on the cable's own device is posted too: the routing job refuses it as a local loop.
        if (hit && hit->kind == NodeHit::Kind::receive_port) {
            ui_message::dispatch_ui(ui_message::RouteCable{hit->channel, cable->transmitter_channel, hit->key,
                                                           cable->transmitter_key});
        }
    }
    update();
}

void NodeCanvasView::canvas_key_down(int key) {
    if (key != Qt::Key_Backspace && key != Qt::Key_Delete) return;
    std::optional<NodeCable> taken;
    if (auto selection = delegate_.selected_cable.lock_or_skip())
        taken = std::exchange(**selection, std::nullopt);
    // A cable always stands for a live or staged route, so the controller takes that route away.
    if (taken) {
        ui_message::dispatch_ui(ui_message::RouteCable{taken->receiver_channel, taken->transmitter_channel,
                                                       taken->receiver_key, taken->transmitter_key});
    }
    update();
}

void NodeCanvasView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    canvas_draw_rect(painter, QRectF(rect()), MatrixTheme::current());
}

void NodeCanvasView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) canvas_mouse_down(point_of(event->position()));
}

void NodeCanvasView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) canvas_mouse_dragged(point_of(event->position()));
}

void NodeCanvasView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) canvas_mouse_up(point_of(event->position()));
}

void NodeCanvasView::keyPressEvent(QKeyEvent* event) {
    // Other keys are swallowed too: nothing happens and nothing is passed on.
    canvas_key_down(event->key());
    event->accept();
}

// The window's container scrolls the matrix for a wheel over either main view.
void NodeCanvasView::wheelEvent(QWheelEvent* event) {
    content_scroll_wheel(*event);
    event->accept();
}

}  // namespace bemlo_console::platform::qt
