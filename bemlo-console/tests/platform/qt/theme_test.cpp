// The console's colours and small widgets: the matrix palette resolved from named colours (and its
// fallbacks), the appearance choice, the pill's tones and size, and tail-cut text drawing.

#include "platform/qt/theme.hpp"
#include "platform/qt/widgets.hpp"

#include "qt_support.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPalette>

#include <gtest/gtest.h>

namespace bemlo_console::platform::qt {
namespace {

using logic::PillTone;

TEST(MatrixTheme, ResolvesEveryFieldFromTheNamedColours) {
    const auto& named = named_colors(Appearance::dark);
    const auto theme = MatrixTheme::resolve(named);
    EXPECT_EQ(theme.label, named.at("labelColor"));
    EXPECT_EQ(theme.secondary_label, named.at("secondaryLabelColor"));
    EXPECT_EQ(theme.background, named.at("underPageBackgroundColor"));
    EXPECT_EQ(theme.control_background, named.at("controlBackgroundColor"));
    EXPECT_EQ(theme.separator, named.at("separatorColor"));
    EXPECT_EQ(theme.accent, named.at("controlAccentColor"));
    EXPECT_EQ(theme.text, theme.label);
    EXPECT_EQ(theme.muted_text, theme.secondary_label);
}

TEST(MatrixTheme, MissingNamesFallBackAndTintsKeepTheirAlpha) {
    NamedColors named = named_colors(Appearance::light);
    named.erase("controlAccentColor");
    named.erase("secondaryLabelColor");
    named["labelColor"] = {0.2, 0.3, 0.4, 0.5};  // translucent
    const auto theme = MatrixTheme::resolve(named);
    EXPECT_EQ(theme.accent, (Rgba{0.0, 0.48, 1.0, 1.0}));
    EXPECT_EQ(theme.background, named.at("underPageBackgroundColor"));
    // Built from the label actually resolved, not from the label's own fallback.
    EXPECT_EQ(theme.secondary_label, (Rgba{0.2, 0.3, 0.4, 0.55}));
    EXPECT_EQ(theme.tint_faint, (Rgba{0.2, 0.3, 0.4, 0.05}));
    EXPECT_EQ(theme.tint, (Rgba{0.2, 0.3, 0.4, 0.09}));
    EXPECT_EQ(theme.tint_strong, (Rgba{0.2, 0.3, 0.4, 0.12}));
    EXPECT_EQ(MatrixTheme::resolve({}).label, (Rgba{0.11, 0.11, 0.11, 1.0}));
}

TEST(AppearanceFrom, ForcedNameElsePaletteTable) {
    test::qt_app();
    const QPalette light(QColor(20, 20, 20), QColor(236, 236, 236));  // button, window
    const QPalette dark(QColor(230, 230, 230), QColor(40, 40, 40));
    QPalette white_on_black(QColor(255, 255, 255), QColor(0, 0, 0));
    white_on_black.setColor(QPalette::WindowText, Qt::white);
    QPalette black_on_white(QColor(0, 0, 0), QColor(255, 255, 255));
    black_on_white.setColor(QPalette::WindowText, Qt::black);
    struct Case {
        const char* name;
        std::optional<std::string_view> forced;
        const QPalette& palette;
        Appearance want;
    };
    const Case cases[] = {
        {"ForcedDark", "dark", light, Appearance::dark},
        {"ForcedLight", "light", dark, Appearance::light},
        {"CaseCounts", "Dark", light, Appearance::light},
        {"OtherValue", "high", dark, Appearance::dark},
        {"DarkPalette", std::nullopt, dark, Appearance::dark},
        {"LightPalette", std::nullopt, light, Appearance::light},
        {"BlackOnWhite", std::nullopt, black_on_white, Appearance::light_high_contrast},
        {"WhiteOnBlack", "", white_on_black, Appearance::dark_high_contrast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appearance_from(c.forced, c.palette), c.want);
    }
}

TEST(PillColors, DarkComponentsOnlyInTheDarkAppearanceAtNormalContrast) {
    struct Case {
        const char* name;
        PillTone tone;
        Appearance appearance;
        Rgba text;
        double fill_alpha;
    };
    const Case cases[] = {
        {"OrangeDark",
         PillTone::orange,
         Appearance::dark,
         {255 / 255.0, 159 / 255.0, 10 / 255.0, 1},
         51 / 255.0},
        {"OrangeDarkHighContrast",
         PillTone::orange,
         Appearance::dark_high_contrast,
         {255 / 255.0, 149 / 255.0, 0, 1},
         31 / 255.0},
        {"OrangeLight", PillTone::orange, Appearance::light, {255 / 255.0, 149 / 255.0, 0, 1}, 31 / 255.0},
        {"BlueLightHighContrast",
         PillTone::blue,
         Appearance::light_high_contrast,
         {0, 122 / 255.0, 255 / 255.0, 1},
         31 / 255.0},
        {"GrayDark",
         PillTone::gray,
         Appearance::dark,
         {152 / 255.0, 152 / 255.0, 157 / 255.0, 1},
         51 / 255.0},
        {"PurpleLight",
         PillTone::purple,
         Appearance::light,
         {175 / 255.0, 82 / 255.0, 222 / 255.0, 1},
         31 / 255.0},
        {"GreenDark",
         PillTone::green,
         Appearance::dark,
         {48 / 255.0, 209 / 255.0, 88 / 255.0, 1},
         51 / 255.0},
        {"RedLight", PillTone::red, Appearance::light, {255 / 255.0, 59 / 255.0, 48 / 255.0, 1}, 31 / 255.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto colours = pill_colors(c.tone, c.appearance);
        EXPECT_EQ(colours.text, c.text);
        EXPECT_EQ(colours.fill, with_alpha(c.text, c.fill_alpha));
    }
}

TEST(Pill, WidthFollowsTheTextBetweenTwoInsets) {
    test::qt_app();
    QWidget owner;
    const auto pill = Pill::make(PillTone::blue, &owner);
    EXPECT_EQ(pill.view->sizeHint(), QSize(16, 18));
    pill.label->setText("Leader: Stage Box");
    pill.view->adjustSize();
    EXPECT_EQ(pill.view->height(), 18);
    EXPECT_EQ(pill.view->width(), 16 + pill.label->sizeHint().width());
    EXPECT_GT(pill.label->sizeHint().width(), 50);
    pill.set_tone(PillTone::orange);
    EXPECT_EQ(pill.view->tone(), PillTone::orange);
    EXPECT_EQ(pill.label->palette().color(QPalette::WindowText),
              to_qcolor(pill_colors(PillTone::orange, current_appearance()).text));
}

// Columns of `image` between `from` and `to` holding ink (anything darker than mid grey).
int inked_columns(const QImage& image, int from, int to) {
    int columns = 0;
    for (int x = from; x < to; ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(x, y).lightness() < 128) {
                ++columns;
                break;
            }
        }
    }
    return columns;
}

TEST(DrawAttributedString, LongTextEndsInAnEllipsisInsideItsRectangle) {
    test::qt_app();
    const auto draw = [](double width) {
        QImage image(400, 30, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        draw_attributed_string(painter, "Monitor mix for the stage left wedge", {10, 5, width, 18},
                               {0, 0, 0, 1}, 12);
        return image;
    };
    const auto wide = draw(380);
    const auto narrow = draw(80);
    EXPECT_GT(inked_columns(wide, 90, 400), 20);
    EXPECT_EQ(inked_columns(narrow, 90, 400), 0);
    // The text ends in three low dots: its last three runs of ink are narrow and below mid-height.
    struct Run {
        int width = 0;
        int top = 0;
    };
    std::vector<Run> runs;
    bool previous = false;
    for (int x = 10; x < 90; ++x) {
        int top = -1;
        for (int y = 0; y < narrow.height() && top < 0; ++y)
            top = narrow.pixelColor(x, y).lightness() < 160 ? y : -1;
        if (top >= 0 && !previous) runs.push_back({0, top});
        if (top >= 0) runs.back() = {runs.back().width + 1, std::min(runs.back().top, top)};
        previous = top >= 0;
    }
    ASSERT_GE(runs.size(), 4u);
    for (auto it = runs.end() - 3; it != runs.end(); ++it) {
        EXPECT_LE(it->width, 3);
        EXPECT_GE(it->top, 5 + 8);
    }
    EXPECT_LT((runs.end() - 4)->top, 5 + 8);  // before them, a letter
}

TEST(PinEdgesTo, FollowsTheOtherViewsFrame) {
    test::qt_app();
    QWidget window;
    window.resize(400, 300);
    auto* other = new QWidget(&window);
    auto* view = new QWidget(&window);
    other->setGeometry(10, 20, 100, 50);
    window.show();
    pin_edges_to(view, other);
    EXPECT_EQ(view->geometry(), QRect(10, 20, 100, 50));
    other->setGeometry(30, 40, 200, 60);
    EXPECT_EQ(view->geometry(), QRect(30, 40, 200, 60));
    auto* child = new QWidget(other);
    pin_edges_to(child, other);
    other->resize(120, 80);
    EXPECT_EQ(child->geometry(), QRect(0, 0, 120, 80));
}

}  // namespace
}  // namespace bemlo_console::platform::qt
