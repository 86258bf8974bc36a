// The console's colours and small widgets: the matrix palette read for legibility in each appearance
// (and with names missing), the appearance choice, the pill's tones and size, and tail-cut text
// drawing.

#include "platform/qt/theme.hpp"
#include "platform/qt/widgets.hpp"

#include "qt_support.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPalette>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace bemlo_console::platform::qt {
namespace {

using logic::PillTone;

// Relative luminance of sRGB and the contrast ratio (lighter + 0.05) / (darker + 0.05): whether text in
// one colour reads on another.
double luminance(const Rgba& c) {
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

double contrast(const Rgba& a, const Rgba& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` painted over the opaque `under`.
Rgba over(const Rgba& top, const Rgba& under) {
    const auto mix = [&](double t, double u) { return u + (t - u) * top.alpha; };
    return {mix(top.red, under.red), mix(top.green, under.green), mix(top.blue, under.blue), 1};
}

// What the palette is for: the matrix's and the canvas's text reads on the page and on the boxes,
// the secondary text a step quieter, the accent (selection, drawn cables) shows on the page, and a
// high-contrast appearance is stronger than its normal one.
void expect_legible(const MatrixTheme& theme) {
    const std::pair<const char*, Rgba> backgrounds[] = {{"page", theme.background},
                                                         {"box", theme.control_background}};
    for (const auto& [name, under] : backgrounds) {
        SCOPED_TRACE(name);
        const double label = contrast(over(theme.label, under), under);
        const double secondary = contrast(over(theme.secondary_label, under), under);
        EXPECT_GE(label, 4.5);
        EXPECT_GE(secondary, 3);
        EXPECT_LT(secondary, label);
    }
    EXPECT_GE(contrast(over(theme.accent, theme.background), theme.background), 3);
}

double label_contrast(Appearance appearance) {
    const auto theme = MatrixTheme::current(appearance);
    return contrast(over(theme.label, theme.background), theme.background);
}

TEST(MatrixTheme, TextReadsInEveryAppearance) {
    struct Case {
        const char* name;
        Appearance appearance;
        bool dark;
    };
    const Case cases[] = {{"Light", Appearance::light, false},
                          {"Dark", Appearance::dark, true},
                          {"LightHighContrast", Appearance::light_high_contrast, false},
                          {"DarkHighContrast", Appearance::dark_high_contrast, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto theme = MatrixTheme::current(c.appearance);
        expect_legible(theme);
        EXPECT_EQ(luminance(theme.background) < luminance(over(theme.label, theme.background)), c.dark);
    }
    EXPECT_GT(label_contrast(Appearance::light_high_contrast), label_contrast(Appearance::light));
    EXPECT_GT(label_contrast(Appearance::dark_high_contrast), label_contrast(Appearance::dark));
}

// A table without some names still gives a palette that reads; colours made from the label follow the
// label the table gave, not the label's own fallback.
TEST(MatrixTheme, MissingNamesStillReadAndLabelShadesFollowTheLabel) {
    expect_legible(MatrixTheme::resolve({}));
    NamedColors named = named_colors(Appearance::light);
    named.erase("controlAccentColor");
    named.erase("secondaryLabelColor");
    named["labelColor"] = {0.1, 0.15, 0.2, 1};
    const auto theme = MatrixTheme::resolve(named);
    EXPECT_EQ(theme.label, named.at("labelColor"));
    for (const auto& shade : {theme.secondary_label, theme.tint_faint, theme.tint, theme.tint_strong}) {
        EXPECT_EQ(with_alpha(shade, 1), with_alpha(theme.label, 1));
    }
    EXPECT_LT(theme.tint_faint.alpha, theme.tint.alpha);
    EXPECT_LT(theme.tint.alpha, theme.tint_strong.alpha);
    EXPECT_LT(theme.tint_strong.alpha, theme.secondary_label.alpha);
}

// Each field reads its own system colour: in a palette where every name has a colour of its own, each
// field holds the one its name gives, and the text colours follow the labels.
TEST(MatrixTheme, EachFieldReadsItsOwnNamedColour) {
    const std::pair<const char*, Rgba MatrixTheme::*> fields[] = {
        {"labelColor", &MatrixTheme::label},
        {"secondaryLabelColor", &MatrixTheme::secondary_label},
        {"underPageBackgroundColor", &MatrixTheme::background},
        {"controlBackgroundColor", &MatrixTheme::control_background},
        {"separatorColor", &MatrixTheme::separator},
        {"controlAccentColor", &MatrixTheme::accent},
    };
    NamedColors colors;
    for (std::size_t i = 0; i < std::size(fields); ++i)
        colors.emplace(fields[i].first, Rgba{0.1 * static_cast<double>(i + 1), 0.5, 0.25, 1.0});
    const auto theme = MatrixTheme::resolve(colors);
    for (const auto& [name, field] : fields) EXPECT_EQ(theme.*field, colors.at(name)) << name;
    EXPECT_EQ(theme.text, theme.label);
    EXPECT_EQ(theme.muted_text, theme.secondary_label);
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

// A badge's colour names its tone; its fill is its text colour, fainter, and fuller on the dark page.
// The dark shades serve the dark appearance at normal contrast only.
TEST(PillColors, EachToneKeepsItsHueAndDarkShadesOnlyOnTheDarkPage) {
    struct Case {
        const char* name;
        PillTone tone;
        test::Hue hue;
    };
    using test::Hue;
    const Case cases[] = {{"Gray", PillTone::gray, Hue::gray},       {"Green", PillTone::green, Hue::green},
                          {"Orange", PillTone::orange, Hue::orange}, {"Red", PillTone::red, Hue::red},
                          {"Blue", PillTone::blue, Hue::blue},       {"Purple", PillTone::purple, Hue::purple}};
    const Appearance all[] = {Appearance::light, Appearance::dark, Appearance::light_high_contrast,
                              Appearance::dark_high_contrast};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto light = pill_colors(c.tone, Appearance::light);
        for (const auto appearance : all) {
            SCOPED_TRACE(static_cast<int>(appearance));
            const auto colours = pill_colors(c.tone, appearance);
            EXPECT_EQ(test::hue_of(to_qcolor(colours.text)), c.hue);
            EXPECT_EQ(colours.text.alpha, 1);
            EXPECT_EQ(with_alpha(colours.fill, 1), colours.text);
            EXPECT_LT(colours.fill.alpha, 0.25);
            if (appearance == Appearance::dark) {
                EXPECT_NE(colours.text, light.text);
                EXPECT_GT(colours.fill.alpha, light.fill.alpha);
            } else {
                EXPECT_EQ(colours, light);
            }
        }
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
