/*
 * Builds one name-to-colour table per appearance from a fixed four-column table, then derives the
 * matrix palette, the badge colours and the current appearance. `current_appearance` checks the
 * `BEMLO_APPEARANCE` variable before the application palette. Every call that resolves by the
 * current appearance repeats that check, so a palette change shows up on the next call.
 * `MatrixTheme::resolve` looks up six names, each with a fallback, and derives the rest from the
 * label colour it resolved. `pill_colors` picks a tone's light or dark pair without using the
 * tables.
 */
#include "platform/qt/theme.hpp"

#include <QtGui/QColor>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

#include <array>
#include <cstdlib>

namespace bemlo_console::platform::qt {
namespace {

constexpr Rgba grey(double level, double alpha = 1) { return {level, level, level, alpha}; }
// Scales 0–255 channels to the 0–1 range, always opaque: bytes(0, 122, 255) gives (0, 0.478, 1,
// 1).
constexpr Rgba bytes(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }

// Light, dark, light high-contrast, dark high-contrast.
struct NamedEntry {
    const char* name;
    // Indexed by the `Appearance` value cast to an index, so the column order must follow the
    // order in which the enum is declared.
    std::array<Rgba, 4> by_appearance;
};

const NamedEntry named_table[] = {
    {"labelColor", {grey(0, 0.85), grey(1, 0.85), grey(0), grey(1)}},
    {"secondaryLabelColor", {grey(0, 0.5), grey(1, 0.55), grey(0, 0.7), grey(1, 0.75)}},
    {"underPageBackgroundColor", {grey(0.9), grey(0.157), grey(1), grey(0)}},
    {"controlBackgroundColor", {grey(1), grey(0.118), grey(1), grey(0)}},
    {"windowBackgroundColor", {grey(0.925), grey(0.196), grey(1), grey(0)}},
    {"separatorColor", {grey(0, 0.1), grey(1, 0.1), grey(0, 0.5), grey(1, 0.5)}},
    {"controlAccentColor", {bytes(0, 122, 255), bytes(10, 132, 255), bytes(0, 64, 221), bytes(64, 156, 255)}},
    {"systemGreenColor", {bytes(52, 199, 89), bytes(48, 209, 88), bytes(36, 138, 61), bytes(48, 219, 91)}},
    {"systemGrayColor",
     {bytes(142, 142, 147), bytes(142, 142, 147), bytes(108, 108, 112), bytes(174, 174, 178)}},
};

NamedColors build_table(Appearance appearance) {
    NamedColors colors;
    for (const auto& entry : named_table) {
        // `emplace` keeps the first entry for a name, so a name repeated in the table would have
        // its later row ignored.
        colors.emplace(entry.name, entry.by_appearance[static_cast<std::size_t>(appearance)]);
    }
    return colors;
}

struct ToneComponents {
    Rgba light;
    Rgba dark;
};

ToneComponents tone_components(logic::PillTone tone) {
    switch (tone) {
    case logic::PillTone::gray: return {bytes(110, 110, 115), bytes(152, 152, 157)};
    case logic::PillTone::green: return {bytes(52, 199, 89), bytes(48, 209, 88)};
    case logic::PillTone::orange: return {bytes(255, 149, 0), bytes(255, 159, 10)};
    case logic::PillTone::red: return {bytes(255, 59, 48), bytes(255, 69, 58)};
    case logic::PillTone::blue: return {bytes(0, 122, 255), bytes(10, 132, 255)};
    case logic::PillTone::purple: return {bytes(175, 82, 222), bytes(191, 90, 242)};
    }
    return {bytes(110, 110, 115), bytes(152, 152, 157)};  // a byte outside the enumeration: gray
}

// Alpha is ignored and only an exact match counts, so a channel of 254 is not extreme.
bool is_extreme(const QColor& colour, int level) {
    return colour.red() == level && colour.green() == level && colour.blue() == level;
}

}  // namespace

const NamedColors& named_colors(Appearance appearance) {
    // Built once on the first call and kept for the program's life, so the returned reference
    // stays valid; `Appearance::dark` selects index 1.
    static const std::array<NamedColors, 4> tables{
        build_table(Appearance::light), build_table(Appearance::dark),
        build_table(Appearance::light_high_contrast), build_table(Appearance::dark_high_contrast)};
    return tables[static_cast<std::size_t>(appearance)];
}

Appearance appearance_from(std::optional<std::string_view> forced, const QPalette& palette) {
    // An absent value compares unequal to both strings and falls through to the palette, as does
    // "Dark".
    if (forced == "dark") return Appearance::dark;
    if (forced == "light") return Appearance::light;
    const auto window = palette.color(QPalette::Window);
    const auto text = palette.color(QPalette::WindowText);
    // Window and text must be exact pure white and black; otherwise the lightness threshold
    // decides, so a grey window of level 50 (under 128) gives the dark appearance.
    if (is_extreme(window, 255) && is_extreme(text, 0)) return Appearance::light_high_contrast;
    if (is_extreme(window, 0) && is_extreme(text, 255)) return Appearance::dark_high_contrast;
    return window.lightness() < 128 ? Appearance::dark : Appearance::light;
}

Appearance current_appearance() {
    const char* forced = std::getenv("BEMLO_APPEARANCE");
    return appearance_from(forced ? std::optional<std::string_view>(forced) : std::nullopt,
                           QGuiApplication::palette());
}

Rgba resolve_semantic(const NamedColors& colors, std::string_view name, Rgba fallback) {
    // The transparent comparator `std::less<>` lets a `string_view` be looked up without building
    // a `std::string`.
    const auto found = colors.find(name);
    return found == colors.end() ? fallback : found->second;
}

Rgba resolve_semantic(std::string_view name, Rgba fallback) {
    // Reads the environment and the palette on every call, then uses the cached table for that
    // appearance.
    return resolve_semantic(named_colors(current_appearance()), name, fallback);
}

MatrixTheme MatrixTheme::resolve(const NamedColors& colors) {
    MatrixTheme theme;
    theme.label = resolve_semantic(colors, "labelColor", {0.11, 0.11, 0.11, 1.0});
    // The fallback comes from the label colour actually resolved, not from the label's fallback.
    theme.secondary_label = resolve_semantic(colors, "secondaryLabelColor", with_alpha(theme.label, 0.55));
    theme.background = resolve_semantic(colors, "underPageBackgroundColor", {0.93, 0.93, 0.93, 1.0});
    theme.control_background = resolve_semantic(colors, "controlBackgroundColor", {0.96, 0.97, 0.98, 1.0});
    theme.separator = resolve_semantic(colors, "separatorColor", {0.70, 0.75, 0.80, 1.0});
    theme.accent = resolve_semantic(colors, "controlAccentColor", {0.0, 0.48, 1.0, 1.0});
    // The tints replace the label's alpha rather than scale it: a dark label of (1, 1, 1, 0.85)
    // gives a faint tint of (1, 1, 1, 0.05).
    theme.tint_faint = with_alpha(theme.label, 0.05);
    theme.tint = with_alpha(theme.label, 0.09);
    theme.tint_strong = with_alpha(theme.label, 0.12);
    theme.text = theme.label;
    theme.muted_text = theme.secondary_label;
    return theme;
}

MatrixTheme MatrixTheme::current(Appearance appearance) { return resolve(named_colors(appearance)); }

MatrixTheme MatrixTheme::current() { return current(current_appearance()); }

PillColors pill_colors(logic::PillTone tone, Appearance appearance) {
    const auto components = tone_components(tone);
    // Only `dark` takes the dark pair; `dark_high_contrast` falls through to the light one. For
    // example, green in `dark` is (48, 209, 88) with a fill alpha of 0.2.
    if (appearance == Appearance::dark) return {with_alpha(components.dark, 51 / 255.0), components.dark};
    return {with_alpha(components.light, 31 / 255.0), components.light};
}

QColor to_qcolor(const Rgba& colour) {
    // Each channel is narrowed to float for `QColor::fromRgbF`.
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

Rgba with_alpha(Rgba colour, double alpha) {
    colour.alpha = alpha;
    return colour;
}

}  // namespace bemlo_console::platform::qt
