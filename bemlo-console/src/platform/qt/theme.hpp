#pragma once
// The console's colours: a table of named system colours for each appearance (what the desktop of
// the product's platform offers by name), the routing matrix and canvas palette resolved from it, and
// the badge colours of the six pill tones. Pure lookups; main thread or any other, no state.

#include "logic/events.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

class QColor;
class QPalette;

namespace bemlo_console::platform::qt {

// A colour as red, green, blue and alpha, each 0 to 1.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Appearance { light, dark, light_high_contrast, dark_high_contrast };

// The named colours an appearance offers ("labelColor", "controlAccentColor", ...), in sRGB.
using NamedColors = std::map<std::string, Rgba, std::less<>>;

// The project's own table for `appearance`; every name the console asks for is in it.
[[nodiscard]] const NamedColors& named_colors(Appearance appearance);

// `BEMLO_APPEARANCE` "dark" or "light" (exactly, letter case counts) forces that appearance; any
// other value, or none, leaves it to the palette: a dark window colour is the dark appearance, pure
// black on white (or white on black) a high-contrast one.
[[nodiscard]] Appearance appearance_from(std::optional<std::string_view> forced, const QPalette& palette);
// The same with the environment variable and the application's palette.
[[nodiscard]] Appearance current_appearance();

// The colour named `name` in `colors`, or `fallback` when the table lacks it.
[[nodiscard]] Rgba resolve_semantic(const NamedColors& colors, std::string_view name, Rgba fallback);
[[nodiscard]] Rgba resolve_semantic(std::string_view name, Rgba fallback);  // current appearance

// The palette the routing matrix and the node canvas paint with, resolved afresh for every paint.
struct MatrixTheme {
    Rgba background;
    Rgba control_background;
    Rgba tint_faint;  // label colour at alpha 0.05
    Rgba separator;
    Rgba tint;  // label colour at alpha 0.09
    Rgba label;
    Rgba secondary_label;
    Rgba accent;
    Rgba tint_strong;  // label colour at alpha 0.12
    Rgba text;         // = label
    Rgba muted_text;   // = secondary_label

    [[nodiscard]] static MatrixTheme resolve(const NamedColors& colors);
    [[nodiscard]] static MatrixTheme current(Appearance appearance);
    [[nodiscard]] static MatrixTheme current();
};

// A badge's fill and text colours for a tone: the dark components only in the dark appearance at
// normal contrast (fill alpha 51/255), the light ones everywhere else (fill alpha 31/255); the text
// is opaque.
struct PillColors {
    Rgba fill;
    Rgba text;
    friend bool operator==(const PillColors&, const PillColors&) = default;
};
[[nodiscard]] PillColors pill_colors(logic::PillTone tone, Appearance appearance);

[[nodiscard]] QColor to_qcolor(const Rgba& colour);
[[nodiscard]] Rgba with_alpha(Rgba colour, double alpha);

}  // namespace bemlo_console::platform::qt
