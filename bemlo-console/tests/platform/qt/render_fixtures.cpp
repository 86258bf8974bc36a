// Renders the routing matrix fixtures (light and dark) and the toolbar into PNG files under the
// folder given as the only argument, so a person can look at what the probes check.
//   bemlo_console_render_fixtures OUT_DIR

#include "platform/qt/matrix_view.hpp"
#include "platform/qt/toolbar.hpp"
#include "qt_support.hpp"

#include <QtCore/QDir>
#include <QtGui/QPainter>

#include <cstdio>
#include <functional>
#include <string>

namespace {

namespace qt = bemlo_console::platform::qt;
namespace fixtures = bemlo_console::test::fixtures;
using bemlo_console::app::AppState;

// One picture to render: `name` goes into the file name, `state` builds a fresh AppState for each
// render so light and dark never share one, and `hover` is the cell drawn as hovered, if any.
struct Fixture {
    const char* name;
    std::function<AppState()> state;
    std::optional<qt::MatrixCellRef> hover;
};

// Collapses Desk's receiver group, which is keyed by the device key rather than the shown name.
AppState collapsed_studio() {
    auto state = fixtures::studio_state();
    state.collapsed_receiver_groups.insert("desk.local");
    return state;
}

// Six devices of 16 channels each way, scrolled down 5 rows and right 3 columns, so the window
// starts mid-matrix.
AppState scrolled_large() {
    auto state = fixtures::large_state(6, 16);
    state.matrix_row_offset = 5;
    state.matrix_column_offset = 3;
    return state;
}

// Paints one fixture in one appearance at 1400 by 720; on a failed save it reports the path and
// returns false rather than stopping the run.
bool render_matrix(const Fixture& fixture, qt::Appearance appearance, const char* suffix,
                   const QString& dir) {
    qt::MatrixView view(bemlo_console::app::share(fixture.state()), qt::make_matrix_layout());
    view.resize(1400, 720);
    view.set_hovered_cell(fixture.hover);
    QImage image(1400, 720, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&image);
        view.matrix_draw_rect(painter, QRectF(0, 0, 1400, 720), qt::MatrixTheme::current(appearance));
    }
    // For example "OUT/matrix-studio-hover-dark.png".
    const auto path = QString("%1/matrix-%2-%3.png").arg(dir, fixture.name, suffix);
    if (image.save(path)) return true;
    std::fprintf(stderr, "could not write %s\n", path.toUtf8().constData());
    return false;
}

// Grabs the toolbar widget itself at 900 by 36 with sample texts and the status dot up; the file
// name always says light.
bool render_toolbar(const QString& dir) {
    QWidget window;
    auto delegate = qt::BemloToolbarDelegate::make(&window);
    auto* bar = qt::make_main_toolbar(delegate, &window);
    delegate.status_label->setText("A status line long enough to be cut before it reaches the leader badge");
    delegate.status_pill.label->setText("Leader: Stage Box");
    delegate.status_dot->set_up(true);
    bar->resize(900, 36);
    const auto path = dir + "/toolbar-light.png";
    if (bar->grab().save(path)) return true;
    std::fprintf(stderr, "could not write %s\n", path.toUtf8().constData());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 on wrong usage and 1 when a folder or file cannot be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    // The application and its font must exist before any widget or view is built.
    bemlo_console::test::qt_app();
    const auto dir = QString::fromLocal8Bit(argv[1]);
    // Succeeds when the folder already exists too.
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "could not create %s\n", argv[1]);
        return 1;
    }
    const Fixture all[] = {
        {"studio", fixtures::studio_state, std::nullopt},
        {"studio-hover", fixtures::studio_state, qt::MatrixCellRef{5, 4}},
        {"collapsed", collapsed_studio, std::nullopt},
        {"scrolled", scrolled_large, qt::MatrixCellRef{3, 10}},
        {"empty", [] { return AppState{}; }, std::nullopt},
    };
    bool ok = render_toolbar(dir);
    for (const auto& fixture : all) {
        // The render call comes before `&& ok` so a failure never short-circuits the remaining
        // renders.
        ok = render_matrix(fixture, qt::Appearance::light, "light", dir) && ok;
        ok = render_matrix(fixture, qt::Appearance::dark, "dark", dir) && ok;
    }
    // Printed even when some files failed; the exit code tells them apart.
    std::printf("fixtures written to %s\n", argv[1]);
    return ok ? 0 : 1;
}
