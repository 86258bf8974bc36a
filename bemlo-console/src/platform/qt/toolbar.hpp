#pragma once
// The main window's toolbar: a status area (coloured dot, one-line status text, leader badge), the
// view switch and the events button. The display refresh writes the texts, the dot colour and the
// badge; the buttons only post messages. Main thread only.

#include "platform/qt/widgets.hpp"

#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolBar>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_console::platform::qt {

inline constexpr std::string_view toolbar_identifier = "bemlo.main";
inline constexpr std::string_view status_item_identifier = "bemlo.status";
inline constexpr std::string_view events_item_identifier = "bemlo.events";
inline constexpr std::string_view viewmode_item_identifier = "bemlo.viewmode";
inline constexpr std::string_view flexible_space_identifier = "NSToolbarFlexibleSpaceItem";
inline constexpr std::string_view space_identifier = "NSToolbarSpaceItem";

// A toolbar item: its identifier, its label (not shown: the bar shows icons only) and its widget.
struct ToolbarItem {
    std::string identifier;
    std::string label;
    QWidget* view = nullptr;
};
[[nodiscard]] ToolbarItem labelled_item(std::string_view identifier, std::string_view label);

// What the display refresh showed last, so an unchanged refresh leaves the toolbar alone.
struct ToolbarShown {
    std::string leader;
    std::string source_status;
    std::string bandwidth;
    std::optional<std::string> status_line;
    std::size_t device_count = 0;
    std::size_t warnings = 0;
    bool up = false;
    friend bool operator==(const ToolbarShown&, const ToolbarShown&) = default;
};

// The status dot: a 10-point circle in system green while the source is up, system gray otherwise,
// resolved for the appearance of every paint.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_up(bool up);
    [[nodiscard]] bool up() const { return up_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool up_ = false;
};

// The toolbar's widgets; they belong to `status_view`'s and the buttons' Qt parent (the toolbar).
struct BemloToolbarDelegate {
    ToolbarItem status_item;
    ToolbarItem events_item;
    QPushButton* events_button = nullptr;
    ToolbarItem viewmode_item;
    QPushButton* viewmode_button = nullptr;
    QWidget* status_view = nullptr;  // 340 x 24
    StatusDot* status_dot = nullptr;
    ElidedLabel* status_label = nullptr;
    Pill status_pill;
    std::optional<ToolbarShown> last_shown;

    // Builds every widget with `parent` as their owner; the buttons post ToggleEventsPanel and
    // ToggleViewMode.
    [[nodiscard]] static BemloToolbarDelegate make(QWidget* parent);
};

[[nodiscard]] std::vector<std::string_view> allowed_item_identifiers();
[[nodiscard]] std::vector<std::string_view> default_item_identifiers();
[[nodiscard]] std::vector<std::string_view> selectable_item_identifiers();
// The same item every time; any other identifier is a broken invariant and aborts the process.
[[nodiscard]] const ToolbarItem& item_for_identifier(const BemloToolbarDelegate& delegate,
                                                     std::string_view identifier);

// The toolbar "bemlo.main" with the default items, left to right; the delegate's widgets move into it.
[[nodiscard]] QToolBar* make_main_toolbar(BemloToolbarDelegate& delegate, QWidget* parent = nullptr);

}  // namespace bemlo_console::platform::qt
