// The look of the window: colour constants, the one application style sheet and the icons,
// every one of which is drawn in code so that the program ships no image files.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace anonymizer::ui {

inline constexpr const char* BG = "#F5F7FF";       // page and dialog background
inline constexpr const char* PRIMARY = "#6655F5";  // accent and default icon colour
inline constexpr const char* TEXT = "#1B2540";     // body text
inline constexpr const char* MUTED = "#66718B";    // secondary text
inline constexpr const char* SUCCESS = "#15966B";  // positive states

// The application style sheet; widgets pick their role by object name.
extern const QString QSS;

// The system's interface font at 14 px for the whole application.
void apply_application_font();

// A square icon of `size` logical pixels drawn at device pixel ratio 2. Unknown names draw the
// four-square grid, so a caller never gets an empty picture.
QIcon icon(const QString& name, const QColor& color = QColor(PRIMARY), int size = 24);

}  // namespace anonymizer::ui
