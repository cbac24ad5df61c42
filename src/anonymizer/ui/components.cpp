/*
 * Builds the Qt widgets and layouts that pages are put together from, along with text conversions
 * and drag checks. Most factory functions return objects without a parent, which the caller must
 * place in a layout, table or widget that then owns them. The custom widgets paint themselves from
 * their current state, so a change of state has to be followed by update(). User actions leave
 * through signals: Stepper reports the clicked step and Dropzone the dropped paths or the wish to
 * choose files. FlowLayout measures and moves its items with one shared routine.
 */
#include "anonymizer/ui/components.hpp"

#include <QSignalBlocker>
#include <QTableWidgetItem>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "anonymizer/ui/design.hpp"

namespace anonymizer::ui {

namespace {

// place() reads this constant directly for the gaps within and between lines, so this is the value
// to change.
constexpr int kFlowSpacing = 8;
constexpr const char* kFocusRing = "#3478F6";

// Works on a copy, keeping the family of the base font. Sizes are in pixels because the painted
// shapes around the text have fixed pixel sizes too.
QFont pixel_font(const QFont& base, int pixels, bool bold) {
  QFont font = base;
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// The picture is an icon name; all four strings are UTF-8 and have to be converted with fromUtf8.
struct DropzoneTexts {
  const char* picture;
  const char* title;
  const char* hint;
  const char* action;
};

constexpr DropzoneTexts kUploadTexts = {"upload", "Перетащите файлы сюда",
                                        "или выберите их на компьютере", "Выбрать файлы"};
constexpr DropzoneTexts kRestoreTexts = {"file", "Загрузите обработанный файл",
                                         "После обработки во внешней системе", "Выбрать файл"};

}  // namespace

QString qs(std::string_view text) {
  // The length is passed along because a string_view need not end in a NUL.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString qs32(std::u32string_view text) {
  // A code point above U+FFFF becomes two QChars, so positions in the engine's text and in the
  // QString can differ.
  return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

QString path_text(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// Judges by the ending of the name alone and does not open the file: "A.XLSX" passes, "a.xls.bak"
// does not.
bool is_document_path(const QString& path) {
  static const char* const kSuffixes[] = {".xlsx", ".xls", ".csv", ".txt", ".docx"};
  const QString lower = path.toLower();
  for (const char* suffix : kSuffixes) {
    if (lower.endsWith(QLatin1String(suffix))) return true;
  }
  return false;
}

QTableWidgetItem* table_item(const QString& text, const QString& color) {
  auto* cell = new QTableWidgetItem(text);
  // The tool tip keeps the full text readable when the column is too narrow for it.
  cell->setToolTip(text);
  if (!color.isEmpty()) cell->setForeground(QColor(color));
  return cell;
}

QString plain_text(QString selected) {
  // Qt gives selected text with U+2029 between paragraphs, which other programs would not treat as
  // a line break.
  selected.replace(QChar(0x2029), QLatin1Char('\n'));
  return selected;
}

void refill(Combo* picker, const QString& all,
            const std::vector<std::pair<QString, QString>>& entries) {
  // Silences clear(), addItem() and setCurrentIndex(), each of which could otherwise report a
  // change of selection. Callers must therefore refresh whatever depends on the picker themselves.
  const QSignalBlocker quiet(picker);
  // Read before clear(), which discards it. Choices are matched by value, not by text, so a
  // relabelled entry stays selected.
  const QString previous = picker->currentData().toString();
  picker->clear();
  picker->addItem(all, QString());
  for (const auto& [text, value] : entries)
    picker->addItem(text, value);
  const int index = picker->findData(previous);
  // findData() gives -1 when the old value is gone, and the picker falls back to `all`. With the
  // values "", "a" and "b", a previous "b" selects index 2.
  picker->setCurrentIndex(index < 0 ? 0 : index);
}

QHBoxLayout* row_layout(int spacing) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

QLabel* label(const QString& text, const QString& role) {
  auto* widget = new QLabel(text);
  widget->setTextFormat(Qt::PlainText);
  // Dropzone also looks at this flag to decide how a label is placed in its column.
  widget->setWordWrap(true);
  if (!role.isEmpty()) widget->setObjectName(role);
  return widget;
}

QPushButton* button(const QString& text, std::function<void()> slot, bool primary,
                    const QString& icon_name) {
  auto* widget = new QPushButton(text);
  if (primary) widget->setObjectName(QStringLiteral("primary"));
  if (!icon_name.isEmpty()) {
    widget->setIcon(icon(icon_name, primary ? QColor(Qt::white) : QColor(PRIMARY), 20));
    widget->setIconSize(QSize(20, 20));
  }
  // An empty function is not connected, since calling it would throw. The button is the context
  // object, so the connection ends with it; whatever `slot` refers to must live as long as the
  // button.
  if (slot) QObject::connect(widget, &QPushButton::clicked, widget, [slot] { slot(); });
  return widget;
}

QScrollArea* scroll_page(QWidget* widget) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  // The content follows the width of the area, so it has to be able to shrink; a part that stays
  // wider cannot be reached by scrolling sideways.
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(widget);
  return area;
}

QDialog* dialog(QWidget* parent, const QString& title, int width, int height) {
  auto* box = new QDialog(parent);
  box->setWindowTitle(title);
  box->resize(width, height);
  // Constructing the layout with the dialog installs it there, which is where column_of() finds
  // it. The dialog is not deleted on closing; it lives until its parent or the caller deletes it.
  new QVBoxLayout(box);
  return box;
}

QVBoxLayout* column_of(QDialog* box) {
  // The unchecked cast holds for dialogs made by dialog(); one with another kind of layout must
  // not be passed.
  return static_cast<QVBoxLayout*>(box->layout());
}

QDialogButtonBox* save_cancel(const QString& save, const QString& cancel) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  if (!save.isEmpty()) buttons->button(QDialogButtonBox::Save)->setText(save);
  if (!cancel.isEmpty()) buttons->button(QDialogButtonBox::Cancel)->setText(cancel);
  // Comes after the relabelling, so the accessible names take the final texts.
  for (QAbstractButton* b : buttons->buttons())
    b->setAccessibleName(b->text());
  return buttons;
}

// A table stretches a cell widget over the whole cell, so the box sits in a holder that centres
// it. The layout makes the box a child of the holder, which is how checkbox_in() finds it.
QWidget* check_cell(QCheckBox* box) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(box, 0, Qt::AlignCenter);
  return holder;
}

QCheckBox* checkbox_in(QTableWidget* table, int row, int column) {
  QWidget* holder = table->cellWidget(row, column);
  return holder == nullptr ? nullptr : holder->findChild<QCheckBox*>();
}

std::optional<QStringList> local_paths(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return std::nullopt;
  const QList<QUrl> urls = data->urls();
  if (urls.isEmpty()) return std::nullopt;
  QStringList paths;
  for (const QUrl& url : urls) {
    // All or nothing: a single web address among several files rejects the whole drag. A returned
    // list thus holds at least one entry.
    if (!url.isLocalFile()) return std::nullopt;
    paths << url.toLocalFile();
  }
  return paths;
}

// The body is installed as the card's layout at once and belongs to the card; callers add to it
// but must not delete it.
Card::Card(const QString& title, const QString& subtitle, bool shadow, QWidget* parent)
    : QFrame(parent), body(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("card"));
  body->setContentsMargins(20, 18, 20, 18);
  body->setSpacing(12);
  if (!title.isEmpty()) body->addWidget(label(title, QStringLiteral("heading")));
  if (!subtitle.isEmpty()) body->addWidget(label(subtitle, QStringLiteral("hint")));
  if (shadow) {
    auto* effect = new QGraphicsDropShadowEffect(this);
    effect->setBlurRadius(18);
    effect->setOffset(0, 4);
    effect->setColor(QColor(33, 49, 93, 16));
    setGraphicsEffect(effect);
  }
}

Combo::Combo(QWidget* parent) : QComboBox(parent) {
  // Takes the width from the minimum length set below instead of the longest entry, so long
  // entries do not widen the page.
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(10);
}

void Combo::paintEvent(QPaintEvent* event) {
  // The base class paints first, because the chevron has to lie on top of the frame and text.
  QComboBox::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(isEnabled() ? "#66718B" : "#B5BDD0"), 1.5));
  // The tip is 15 px from the right edge. At 200 x 36 px the line runs from (181, 16) through
  // (185, 20) to (189, 16).
  const int x = width() - 15;
  const int y = height() / 2;
  painter.drawPolyline(QPolygon(QList<QPoint>{{x - 4, y - 2}, {x, y + 2}, {x + 4, y - 2}}));
}

Toggle::Toggle(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(42, 26);
  setCursor(Qt::PointingHandCursor);
}

QSize Toggle::sizeHint() const {
  return {42, 26};
}

void Toggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Disabled wins over the on/off colour, but the position of the knob still shows the state.
  const char* track = !isEnabled() ? "#CCD4E4" : (isChecked() ? SUCCESS : "#BAC3D5");
  painter.setBrush(QColor(track));
  painter.drawRoundedRect(QRectF(1, 4, 40, 19), 9.5, 9.5);
  painter.setBrush(Qt::white);
  // The track spans x from 1 to 41; the 15 px knob covers 3 to 18 when off and 23 to 38 when on.
  painter.drawEllipse(QRectF(isChecked() ? 23 : 3, 6, 15, 15));
  if (hasFocus()) {
    painter.setPen(QPen(QColor(kFocusRing), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(0.8, 1, 40, 24), 11, 11);
  }
}

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
  setFixedSize(130, 130);
}

void ProgressRing::set_value(int new_value) {
  value = new_value;
  // Schedules the repaint; writing the public field directly would leave the old picture on
  // screen.
  update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 9 px pen reaches 4.5 px beyond this box, so the ring covers 7.5 to 122.5 and is not
  // clipped by the 130 px widget.
  const QRectF box(12, 12, 106, 106);
  painter.setPen(QPen(QColor("#E4E8FD"), 9));
  painter.drawEllipse(box);
  // Qt measures arcs in sixteenths of a degree, counter-clockwise when positive, so the minus sign
  // makes the ring fill clockwise. 25 percent gives -25 * 3.6 * 16 = -1440, a quarter turn.
  const int span = static_cast<int>(-value * 3.6 * 16);
  // A zero-length arc with round caps would still leave a dot at 12 o'clock.
  if (span != 0) {
    QLinearGradient gradient(QPointF(0, 0), QPointF(130, 130));
    gradient.setColorAt(0, QColor("#3478F6"));
    gradient.setColorAt(1, QColor("#8659FF"));
    painter.setPen(QPen(QBrush(gradient), 9, Qt::SolidLine, Qt::RoundCap));
    // 90 degrees is 12 o'clock, where the arc starts.
    painter.drawArc(box, 90 * 16, span);
  }
  painter.setFont(pixel_font(font(), 26, true));
  painter.setPen(QColor(TEXT));
  painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("%1%").arg(value));
}

StepButton::StepButton(int index_, const QString& title_, QWidget* parent)
    : QAbstractButton(parent), index(index_), title(title_) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(95, 56);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The index counts from 0, the number shown to users from 1. The tool tip carries the full title
  // because the painted one may be shortened.
  const int n = index + 1;
  setToolTip(QStringLiteral("%1. %2").arg(n).arg(title));
  setAccessibleName(QStringLiteral("Шаг %1: %2").arg(n).arg(title));
}

QSize StepButton::sizeHint() const {
  return {170, 56};
}
QSize StepButton::minimumSizeHint() const {
  return {95, 56};
}

// Being enabled decides the circle and number colours, the "active" state adds the background and
// the accent title, and the parity of the index picks the gradient.
void StepButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const bool active = state == QLatin1String("active");
  if (active) {
    painter.setBrush(QColor("#EDE9FF"));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
  }
  // With 10 px above and below its 36 px, the circle is centred only at the fixed height of 56 px.
  const QRectF circle(7, 10, 36, 36);
  if (isEnabled()) {
    QLinearGradient gradient(QPointF(8, 8), QPointF(42, 44));
    const bool even = index % 2 == 0;
    gradient.setColorAt(0, QColor(even ? "#4887FF" : "#A06BFF"));
    gradient.setColorAt(1, QColor(even ? "#3B5DF6" : "#7455F5"));
    painter.setBrush(gradient);
  } else {
    painter.setBrush(QColor("#DCE3FA"));
  }
  painter.drawEllipse(circle);

  painter.setFont(pixel_font(font(), 18, true));
  painter.setPen(isEnabled() ? QColor(Qt::white) : QColor("#8D9AC0"));
  painter.drawText(circle, Qt::AlignCenter, QString::number(index + 1));

  const QFont title_font = pixel_font(font(), 12, true);
  painter.setFont(title_font);
  painter.setPen(QColor(active ? PRIMARY : (isEnabled() ? TEXT : "#96A1BB")));
  // The title starts at x = 52 and leaves 6 px on the right, so a 170 px button has 112 px for it.
  // Measuring uses the same font as painting, otherwise the shortened text could overflow.
  const int text_width = width() - 58;
  const QString shown = QFontMetrics(title_font).elidedText(title, Qt::ElideRight, text_width);
  painter.drawText(QRect(52, 0, text_width, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);

  if (hasFocus()) {
    painter.setPen(QPen(QColor(kFocusRing), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
}

// The position in this list is the step index used by chosen() and set_step(); the constructor
// makes one button per title.
const QStringList Stepper::titles = {QStringLiteral("Загрузка"), QStringLiteral("Анализ"),
                                     QStringLiteral("Категории"), QStringLiteral("Проверка"),
                                     QStringLiteral("Результат")};

Stepper::Stepper(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 6, 0, 10);
  row->setSpacing(8);
  for (int i = 0; i < titles.size(); ++i) {
    auto* step = new StepButton(i, titles[i], this);
    // A click only reports the index. The highlighted step stays as it is until the receiver calls
    // set_step().
    connect(step, &StepButton::clicked, this, [this, i] { emit chosen(i); });
    row->addWidget(step);
    items.push_back(step);
  }
}

// With current 2 and maximum 3, steps 0 and 1 are complete, 2 is active, 3 is pending but
// clickable, and 4 is pending and disabled. While busy, all are disabled but keep their states.
void Stepper::set_step(int current, int maximum, bool busy) {
  for (StepButton* step : items) {
    const int i = step->index;
    step->setEnabled(i <= maximum && !busy);
    step->state = i == current  ? QStringLiteral("active")
                  : i < current ? QStringLiteral("complete")
                                : QStringLiteral("pending");
    // The state is a plain field, so a change that leaves the enabled flag alone would not repaint
    // by itself.
    step->update();
  }
}

Dropzone::Dropzone(bool restore, QWidget* parent) : QFrame(parent) {
  const DropzoneTexts& texts = restore ? kRestoreTexts : kUploadTexts;
  setObjectName(QStringLiteral("dropzone"));
  setAcceptDrops(true);
  setMinimumHeight(260);
  // The selector names the object because QLabel is a QFrame too; a bare QFrame rule would give
  // each label inside a dashed border.
  setStyleSheet(QStringLiteral(
      "QFrame#dropzone { background: #FAFBFF; border: 1px dashed #A5B8FF; border-radius: 12px; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 26, 28, 26);
  column->setSpacing(12);

  auto* picture = new QLabel;
  picture->setPixmap(icon(QString::fromUtf8(texts.picture), QColor(PRIMARY), 56).pixmap(56, 56));
  auto* title = label(QString::fromUtf8(texts.title), QStringLiteral("heading"));
  auto* hint = label(QString::fromUtf8(texts.hint), QStringLiteral("hint"));
  auto* action = button(
      QString::fromUtf8(texts.action), [this] { emit choose(); }, true);
  auto* footer = label(QStringLiteral("XLSX · XLS · CSV · TXT · DOCX"), QStringLiteral("small"));

  column->addStretch(1);
  for (QWidget* widget : std::initializer_list<QWidget*>{picture, title, hint, action, footer}) {
    // Wrapped texts take the full width and centre their lines; an alignment in the layout
    // would shrink them to their narrowest wrap.
    auto* text = qobject_cast<QLabel*>(widget);
    // The picture does not wrap and the button is no label, so both take the other branch and are
    // centred by the layout.
    if (text != nullptr && text->wordWrap()) {
      text->setAlignment(Qt::AlignCenter);
      column->addWidget(widget);
    } else {
      column->addWidget(widget, 0, Qt::AlignHCenter);
    }
  }
  column->addStretch(1);
}

void accept_local_drag(QDropEvent* event) {
  // Tests whether a list exists, not what is in it. Entering and moving share this check so that
  // the answer stays the same during the whole drag.
  if (local_paths(event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void Dropzone::dragEnterEvent(QDragEnterEvent* event) {
  accept_local_drag(event);
}

void Dropzone::dragMoveEvent(QDragMoveEvent* event) {
  accept_local_drag(event);
}

void Dropzone::dropEvent(QDropEvent* event) {
  const std::optional<QStringList> paths = local_paths(event->mimeData());
  if (!paths) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // Paths are passed on whatever their suffix; sorting out documents is left to the receiver.
  emit files(*paths);
}

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent) {
  setSpacing(kFlowSpacing);
}

FlowLayout::~FlowLayout() {
  // A layout owns its items, and takeAt() returns null once the list is empty, which ends the
  // loop. Widgets behind the items are not deleted here; they belong to their parent widget.
  while (QLayoutItem* item = takeAt(0))
    delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
  items_.append(item);
}
int FlowLayout::count() const {
  return static_cast<int>(items_.size());
}
QLayoutItem* FlowLayout::itemAt(int index) const {
  // value() yields null for an index out of range, as Qt expects when it walks a layout until the
  // first null.
  return items_.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

Qt::Orientations FlowLayout::expandingDirections() const {
  return {};
}
bool FlowLayout::hasHeightForWidth() const {
  return true;
}
int FlowLayout::heightForWidth(int width) const {
  // A dry run: the height of 0 does not matter, because place() wraps by width alone.
  return place(QRect(0, 0, width, 0), true);
}

// Large enough for the widest and the tallest item, since each may stand on a line of its own: 60
// x 24 and 90 x 20 give 90 x 24 plus margins. The height for several lines comes from
// heightForWidth().
QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_)
    size = size.expandedTo(item->minimumSize());
  const QMargins margins = contentsMargins();
  return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
  return minimumSize();
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, false);
}

// Measuring and moving share this loop, so the height promised by heightForWidth() matches the
// real placement. Three items of 90 x 30 in a width of 200 without margins land at x = 0 and 98,
// then at x = 0, y = 38, giving a height of 68.
int FlowLayout::place(const QRect& rect, bool test_only) const {
  const QMargins margins = contentsMargins();
  const QRect area = rect.marginsRemoved(margins);
  const int right = area.x() + area.width();
  int x = area.x();
  int y = area.y();
  int line_height = 0;
  bool line_has_item = false;
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    // The flag keeps the first item on the first line even when it is wider than the area, instead
    // of leaving an empty line above it.
    if (line_has_item && x + hint.width() > right) {
      x = area.x();
      y += line_height + kFlowSpacing;
      line_height = 0;
    }
    if (!test_only) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + kFlowSpacing;
    line_height = std::max(line_height, hint.height());
    line_has_item = true;
  }
  // Counts from the outer top edge, so both vertical margins are included; without items only they
  // remain.
  return y + line_height - rect.y() + margins.bottom();
}

}  // namespace anonymizer::ui
