/*
 * Holds the application style sheet, paints the icons and sets the base font. Small functions
 * issue pen strokes on a 24 x 24 grid, and a table maps an icon name to one of them. icon()
 * prepares the pixmap, scale and pen, looks the name up and lets the chosen function draw, so the
 * drawing functions set no colour or width themselves. The font function changes application-wide
 * state.
 */
#include "anonymizer/ui/design.hpp"

#include <QApplication>
#include <QFont>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QtMath>
#include <array>
#include <string_view>

namespace anonymizer::ui {

// Rules with an object name are more specific than plain type rules and win where both set a
// property: a button named primary gets padding 11px 18px, not 9px 14px. Changing a widget's
// object name therefore changes its look without any compile error.
const QString QSS = QStringLiteral(R"(
* { color: #1B2540; font-size: 14px; }
QMainWindow, QWidget#root, QWidget#page { background: #F5F7FF; color: #1B2540; }
QLabel { background: transparent; }
QLabel#title { font-size: 25px; font-weight: 700; }
QLabel#subtitle, QLabel#hint { color: #66718B; font-size: 13px; }
QLabel#heading { font-size: 18px; font-weight: 700; }
QLabel#small { color: #66718B; font-size: 12px; }
QLabel#pill { color: #15966B; background: #E5F8EF; border-radius: 12px; padding: 7px 12px;
  font-size: 12px; }
QLabel#success { color: #107D58; background: #E4F8EF; border: 1px solid #C8EDDE;
  border-radius: 10px; padding: 14px; }
QLabel#warning { color: #92601C; background: #FFF5E3; border: 1px solid #F5DFB8;
  border-radius: 10px; padding: 12px; }
QLabel#error { color: #B7364E; background: #FFF0F2; border-radius: 8px; padding: 10px; }
QFrame#card { background: white; border: 1px solid #E4E9F5; border-radius: 14px; }
QFrame#sidebar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #202D50,
  stop:1 #17233D); border-radius: 16px; }
QFrame#sidebar QLabel { color: white; }
QFrame#sidebar QPushButton { background: transparent; color: #DAE1F7; border: none;
  text-align: left; padding: 12px 14px; font-size: 14px; border-radius: 9px; }
QFrame#sidebar QPushButton:hover { background: #34466C; }
QFrame#sidebar QPushButton:checked { background: qlineargradient(x1:0, y1:0, x2:1, y2:1,
  stop:0 #9C69F1, stop:1 #6655F5); color: white; font-weight: 600; }
QFrame#sidebar QPushButton:checked:hover { background: #775AF0; }
QPushButton { background: white; border: 1px solid #DDE3F3; border-radius: 8px;
  padding: 9px 14px; font-weight: 500; }
QPushButton:hover { background: #F0EEFF; border-color: #BFB6FF; }
QPushButton:pressed { background: #E5E0FF; }
QPushButton:focus { border: 2px solid #3478F6; }
QPushButton:disabled { color: #A1A9BD; background: #F3F5FA; border-color: #E5E9F3; }
QPushButton#primary { color: white; background: qlineargradient(x1:0, y1:0, x2:1, y2:1,
  stop:0 #7A62FF, stop:1 #6655F5); border: 1px solid #6655F5; font-weight: 600;
  padding: 11px 18px; }
QPushButton#primary:hover { background: #5544DE; }
QPushButton#primary:disabled { background: #BFB7EF; border-color: #BFB7EF; color: #F7F5FF; }
QPushButton#danger { color: #C94458; }
QPushButton#quiet { background: transparent; border: none; color: #6655F5; }
QLineEdit, QComboBox, QTextEdit, QPlainTextEdit { background: white; border: 1px solid #DDE3F3;
  border-radius: 7px; padding: 7px 9px; selection-background-color: #6655F5; }
QLineEdit:focus, QComboBox:focus, QTextEdit:focus, QPlainTextEdit:focus {
  border: 1px solid #6655F5; }
QComboBox::drop-down { width: 24px; border: none; }
QComboBox QAbstractItemView { background: white; selection-background-color: #EDE9FF;
  selection-color: #1B2540; }
QTableView, QTableWidget { background: white; alternate-background-color: #F8F9FF;
  border: 1px solid #E4E9F5; border-radius: 8px; gridline-color: #E8ECF6;
  selection-background-color: #EDE9FF; selection-color: #1B2540; }
QTableView::item { padding: 4px; }
QHeaderView::section { background: #F0F3FC; color: #59647E; padding: 8px 6px; border: none;
  border-right: 1px solid #E4E9F5; border-bottom: 1px solid #E4E9F5; font-size: 12px;
  font-weight: 600; }
QScrollArea { border: none; background: transparent; }
QScrollArea > QWidget#qt_scrollarea_viewport { background: transparent; }
QScrollBar:vertical { width: 9px; margin: 3px; background: transparent; border: none; }
QScrollBar::handle:vertical { background: #CAD2E5; min-height: 28px; border-radius: 3px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 17px; height: 17px; }
QToolTip { color: white; background: #202D50; padding: 7px; border: none; }
QDialog { background: #F5F7FF; }
QTabWidget::pane { border: none; }
QTabBar::tab { background: #F0F2FB; color: #66718B; padding: 10px 18px; margin-right: 6px;
  margin-bottom: 12px; border: 1px solid #E4E9F5; border-radius: 8px; font-weight: 600; }
QTabBar::tab:hover { color: #6655F5; }
QTabBar::tab:selected { background: #EDE9FF; color: #6655F5; border-color: #C8BEFF; }
QProgressBar { background: #ECEFF9; min-height: 8px; max-height: 8px; border: none;
  border-radius: 4px; }
QProgressBar::chunk { background: #6655F5; border-radius: 4px; }
)");

namespace {

using Painter = void (*)(QPainter&);

// Leaves the line open: the last point is not joined to the first, which check marks and arrow
// heads rely on.
void polyline(QPainter& p, std::initializer_list<QPointF> points) {
  p.drawPolyline(QPolygonF(QList<QPointF>(points)));
}

void draw_shield(QPainter& p) {
  // The outline mirrors around x = 12: corners at 21 and 3, then 20 and 4. If a point on one side
  // moves, its partner has to move too.
  QPainterPath path(QPointF(12, 2));
  path.lineTo(21, 6);
  path.lineTo(20, 15);
  path.quadTo(18, 20, 12, 23);
  path.quadTo(6, 20, 4, 15);
  path.lineTo(3, 6);
  path.closeSubpath();
  p.drawPath(path);
  polyline(p, {{8, 12}, {11, 15}, {16, 9}});
}

void draw_upload(QPainter& p) {
  // The path stays open between (18, 18) and (7, 18), leaving a gap in the base through which the
  // arrow shaft at x = 12 passes.
  QPainterPath cloud(QPointF(7, 18));
  cloud.cubicTo(-2, 18, -1, 7, 6, 8);
  cloud.cubicTo(7, -1, 20, 0, 19, 9);
  cloud.cubicTo(26, 9, 25, 18, 18, 18);
  p.drawPath(cloud);
  p.drawLine(QPointF(12, 22), QPointF(12, 10));
  polyline(p, {{8, 14}, {12, 10}, {16, 14}});
}

void draw_folder(QPainter& p) {
  p.drawRoundedRect(QRectF(2, 7, 20, 14), 2, 2);
  // Both ends sit at y = 7, the top edge of the rectangle, so the tab joins it.
  polyline(p, {{3, 7}, {3, 4}, {9, 4}, {12, 7}});
}

void draw_file(QPainter& p) {
  p.drawPolygon(QPolygonF(QList<QPointF>{{5, 2}, {15, 2}, {20, 7}, {20, 22}, {5, 22}}));
  // The fold starts and ends on the two points where the outline cuts off the corner.
  polyline(p, {{15, 2}, {15, 7}, {20, 7}});
  for (double y : {11.0, 15.0, 18.0})
    p.drawLine(QPointF(9, y), QPointF(16, y));
}

void draw_settings(QPainter& p) {
  p.drawEllipse(QRectF(6, 6, 12, 12));
  p.drawEllipse(QRectF(10, 10, 4, 4));
  // Spokes run from radius 7 to 10, just outside the circle of radius 6. The sine is subtracted
  // because y grows downwards: k = 2 gives 90 degrees and a spoke from (12, 5) up to (12, 2).
  for (int k = 0; k < 8; ++k) {
    const double a = qDegreesToRadians(45.0 * k);
    p.drawLine(QPointF(12 + 7 * std::cos(a), 12 - 7 * std::sin(a)),
               QPointF(12 + 10 * std::cos(a), 12 - 10 * std::sin(a)));
  }
}

void draw_restore(QPainter& p) {
  // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. Starting
  // at -40 and spanning 305 ends at 265, which leaves a gap of 55 degrees at the lower right.
  p.drawArc(QRectF(4, 3, 17, 18), -40 * 16, 305 * 16);
  polyline(p, {{3, 3}, {3, 9}, {9, 9}});
  polyline(p, {{12, 7}, {12, 13}, {16, 15}});
}

void draw_help(QPainter& p) {
  p.drawEllipse(QRectF(2, 2, 20, 20));
  p.drawArc(QRectF(9, 6, 7, 7), 0, 210 * 16);
  p.drawLine(QPointF(12, 12), QPointF(12, 15));
  // A single point shows as a round dot because icon() sets a pen with round caps and a width of
  // 1.6.
  p.drawPoint(QPointF(12, 18));
}

void draw_check(QPainter& p) {
  polyline(p, {{5, 12}, {10, 17}, {20, 6}});
}

void draw_lock(QPainter& p) {
  p.drawRoundedRect(QRectF(5, 10, 14, 12), 2, 2);
  // The half ellipse ends at the middle of its box, y = 2 + 14 / 2 = 9, one unit above the body;
  // the thickness of the two strokes bridges that unit.
  p.drawArc(QRectF(8, 2, 8, 14), 0, 180 * 16);
  p.drawLine(QPointF(12, 14), QPointF(12, 18));
}

void draw_person(QPainter& p) {
  p.drawEllipse(QRectF(8, 2, 8, 8));
  // The middle of this box is y = 11 + 14 / 2 = 18, so the arc ends exactly where the line below
  // closes it.
  p.drawArc(QRectF(4, 11, 16, 14), 0, 180 * 16);
  p.drawLine(QPointF(4, 18), QPointF(20, 18));
}

void draw_search(QPainter& p) {
  p.drawEllipse(QRectF(3, 3, 13, 13));
  p.drawLine(QPointF(15, 15), QPointF(22, 22));
}

void draw_trash(QPainter& p) {
  p.drawLine(QPointF(4, 6), QPointF(20, 6));
  p.drawLine(QPointF(9, 3), QPointF(15, 3));
  p.drawRoundedRect(QRectF(6, 6, 12, 16), 2, 2);
  p.drawLine(QPointF(10, 10), QPointF(10, 18));
  p.drawLine(QPointF(14, 10), QPointF(14, 18));
}

void draw_grid(QPainter& p) {
  // Squares of 7 placed at 3 and 14 leave a margin of 3 at both edges and a gap of 4 between them.
  for (const QPointF& at : {QPointF(3, 3), QPointF(14, 3), QPointF(3, 14), QPointF(14, 14)}) {
    p.drawRoundedRect(QRectF(at, QSizeF(7, 7)), 1, 1);
  }
}

// The name views a string literal, so the table owns no text and can be a compile-time constant.
struct IconEntry {
  std::string_view name;
  Painter draw;
};

// Name -> drawing on the 24 x 24 grid; names missing here draw the grid.
constexpr std::array<IconEntry, 15> ICONS = {{
    {"shield", draw_shield},
    {"upload", draw_upload},
    {"folder", draw_folder},
    {"open", draw_folder},
    {"file", draw_file},
    {"settings", draw_settings},
    {"restore", draw_restore},
    {"history", draw_restore},
    {"help", draw_help},
    {"check", draw_check},
    {"lock", draw_lock},
    {"person", draw_person},
    {"search", draw_search},
    {"trash", draw_trash},
    {"grid", draw_grid},
}};

}  // namespace

// The size has to be positive, since a pixmap of zero pixels is null and cannot be painted on.
QIcon icon(const QString& name, const QColor& color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  // Set before the painter opens, so that painting uses logical pixels: size 24 gives 48 device
  // pixels addressed as 24.
  pixmap.setDevicePixelRatio(2);
  // A new pixmap has undefined content, so it is cleared before anything is drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Maps the 24-unit grid to the requested size. The pen scales along: at size 36 the factor is
  // 1.5 and the 1.6 stroke becomes 2.4 logical pixels.
  painter.scale(size / 24.0, size / 24.0);
  QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const std::string wanted = name.toStdString();
  // The fallback stays in place when the loop finds no match. The comparison is exact, including
  // case.
  Painter draw = draw_grid;
  for (const IconEntry& entry : ICONS) {
    if (entry.name == wanted) {
      draw = entry.draw;
      break;
    }
  }
  draw(painter);
  // Painting has to finish before the pixmap is handed to the icon; otherwise the painter would
  // still be active on it during the copy.
  painter.end();
  return QIcon(pixmap);
}

// Starts from the current application font, so its other properties survive, and on platforms
// other than macOS and Windows the family does too.
void apply_application_font() {
  QFont font = QApplication::font();
#if defined(Q_OS_MACOS)
  font.setFamily(QStringLiteral("Helvetica Neue"));
#elif defined(Q_OS_WIN)
  font.setFamily(QStringLiteral("Segoe UI"));
#endif
  // A pixel size replaces any point size and matches the 14px that the style sheet gives to all
  // widgets.
  font.setPixelSize(14);
  QApplication::setFont(font);
}

}  // namespace anonymizer::ui
