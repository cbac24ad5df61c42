// The widget kit: icons, labels, buttons, the stepper, the toggle, the progress ring, the drop
// zone and the flow layout.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"

using namespace anonymizer::ui;

namespace {

QImage icon_image(const QString& name) {
  return icon(name, QColor(PRIMARY), 24).pixmap(QSize(24, 24), 2.0).toImage();
}

int opaque_pixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x)
      count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  return count;
}

// QApplication passes a drop only to the target of an ongoing drag, which a test has none of.
void deliver(QWidget& widget, QDropEvent& event) {
  static_cast<QObject&>(widget).event(&event);
}

QImage render(QWidget& widget) {
  return widget.grab().toImage();
}

// Distance of two colours, loose enough for antialiasing and gradients.
bool near(QColor a, QColor b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

std::unique_ptr<QMimeData> urls(const QList<QUrl>& list) {
  auto data = std::make_unique<QMimeData>();
  data->setUrls(list);
  return data;
}

}  // namespace

class ComponentsTest : public QObject {
  Q_OBJECT

 private slots:
  void every_icon_draws_something_at_double_resolution() {
    const QStringList names = {"shield",   "upload",  "folder",  "open",  "file",
                               "settings", "restore", "history", "help",  "check",
                               "lock",     "person",  "search",  "trash", "grid"};
    for (const QString& name : names) {
      const QImage image = icon_image(name);
      QCOMPARE(image.size(), QSize(48, 48));
      QVERIFY2(opaque_pixels(image) > 20, qPrintable(name));
    }
    QCOMPARE(icon_image("open"), icon_image("folder"));
    QCOMPARE(icon_image("history"), icon_image("restore"));
    QVERIFY(icon_image("shield") != icon_image("grid"));
  }

  void unknown_icon_names_draw_the_grid() {
    QCOMPARE(icon_image("no-such-icon"), icon_image("grid"));
    QCOMPARE(icon_image(""), icon_image("grid"));
  }

  void icon_uses_the_requested_colour() {
    const QImage image =
        icon(QStringLiteral("check"), QColor("#FF0000")).pixmap(QSize(24, 24), 2.0).toImage();
    bool found_red = false;
    for (int y = 0; y < image.height() && !found_red; ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() == 255 && c.red() == 255 && c.green() == 0 && c.blue() == 0) found_red = true;
      }
    }
    QVERIFY(found_red);
  }

  void labels_show_markup_literally_and_take_their_role() {
    std::unique_ptr<QLabel> plain(label(QStringLiteral("<b>ООО «Ромашка»</b>"), "hint"));
    QCOMPARE(plain->textFormat(), Qt::PlainText);
    QVERIFY(plain->wordWrap());
    QCOMPARE(plain->text(), QStringLiteral("<b>ООО «Ромашка»</b>"));
    QCOMPARE(plain->objectName(), QStringLiteral("hint"));
    // Shown as rich text, the tags would vanish and the label would be narrower.
    QLabel rich(QStringLiteral("<b>ООО «Ромашка»</b>"));
    rich.setTextFormat(Qt::RichText);
    plain->setWordWrap(false);
    QVERIFY(plain->sizeHint().width() > rich.sizeHint().width());
  }

  void buttons_connect_their_slot_and_mark_primary() {
    int clicks = 0;
    std::unique_ptr<QPushButton> primary(button(
        "Сохранить", [&] { ++clicks; }, true, "check"));
    QCOMPARE(primary->objectName(), QStringLiteral("primary"));
    QVERIFY(!primary->icon().isNull());
    QCOMPARE(primary->iconSize(), QSize(20, 20));
    primary->click();
    QCOMPARE(clicks, 1);
    std::unique_ptr<QPushButton> plain(button("Отмена"));
    QVERIFY(plain->objectName().isEmpty());
    QVERIFY(plain->icon().isNull());
    plain->click();
  }

  void stepper_enables_steps_up_to_the_furthest_and_marks_states() {
    struct Case {
      int current, maximum;
      bool busy;
      QList<bool> enabled;
      QStringList states;
    };
    const QList<Case> cases = {
        {0,
         0,
         false,
         {true, false, false, false, false},
         {"active", "pending", "pending", "pending", "pending"}},
        {2,
         3,
         false,
         {true, true, true, true, false},
         {"complete", "complete", "active", "pending", "pending"}},
        {2,
         3,
         true,
         {false, false, false, false, false},
         {"complete", "complete", "active", "pending", "pending"}},
        {4,
         4,
         false,
         {true, true, true, true, true},
         {"complete", "complete", "complete", "complete", "active"}},
    };
    Stepper stepper;
    QCOMPARE(stepper.items.size(), size_t{5});
    for (const Case& c : cases) {
      stepper.set_step(c.current, c.maximum, c.busy);
      for (int i = 0; i < 5; ++i) {
        QCOMPARE(stepper.items[i]->isEnabled(), c.enabled[i]);
        QCOMPARE(stepper.items[i]->state, c.states[i]);
      }
    }
  }

  void stepper_reports_clicks_only_on_enabled_steps() {
    Stepper stepper;
    QSignalSpy chosen(&stepper, &Stepper::chosen);
    stepper.set_step(1, 1);
    stepper.resize(900, 80);
    stepper.show();
    QTest::mouseClick(stepper.items[1], Qt::LeftButton);
    QTest::mouseClick(stepper.items[3], Qt::LeftButton);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toInt(), 1);
  }

  void step_buttons_name_themselves_for_tooltips_and_screen_readers() {
    Stepper stepper;
    QCOMPARE(stepper.items[2]->toolTip(), QStringLiteral("3. Категории"));
    QCOMPARE(stepper.items[2]->accessibleName(), QStringLiteral("Шаг 3: Категории"));
    QCOMPARE(stepper.items[0]->sizeHint(), QSize(170, 56));
    QCOMPARE(stepper.items[0]->minimumSizeHint(), QSize(95, 56));
  }

  void toggle_switches_and_paints_its_state() {
    Toggle toggle;
    QCOMPARE(toggle.size(), QSize(42, 26));
    QSignalSpy toggled(&toggle, &Toggle::toggled);
    // (left track pixel, right track pixel) for off, on and disabled.
    QImage image = render(toggle);
    QVERIFY(near(image.pixelColor(33, 13), QColor("#BAC3D5")));
    QVERIFY(near(image.pixelColor(10, 13), Qt::white));

    QTest::mouseClick(&toggle, Qt::LeftButton);
    QVERIFY(toggle.isChecked());
    QCOMPARE(toggled.count(), 1);
    image = render(toggle);
    QVERIFY(near(image.pixelColor(8, 13), QColor(SUCCESS)));
    QVERIFY(near(image.pixelColor(30, 13), Qt::white));

    toggle.setEnabled(false);
    image = render(toggle);
    QVERIFY(near(image.pixelColor(8, 13), QColor("#CCD4E4")));
    QTest::mouseClick(&toggle, Qt::LeftButton);
    QVERIFY(toggle.isChecked());
    QCOMPARE(toggled.count(), 1);
  }

  void progress_ring_draws_only_the_pale_circle_at_zero_and_closes_at_hundred() {
    ProgressRing ring;
    QCOMPARE(ring.size(), QSize(130, 130));
    // Points on the ring: 12 o'clock, 3 o'clock and just left of 12 o'clock.
    const QPoint top(65, 12), right(118, 65), before_top(58, 12);
    const QColor pale("#E4E8FD");
    QImage image = render(ring);
    for (const QPoint& p : {top, right, before_top})
      QVERIFY(near(image.pixelColor(p), pale));

    ring.set_value(25);
    QCOMPARE(ring.value, 25);
    image = render(ring);
    QVERIFY(!near(image.pixelColor(right), pale, 30));
    QVERIFY(near(image.pixelColor(before_top), pale));

    ring.set_value(100);
    image = render(ring);
    for (const QPoint& p : {top, right, before_top})
      QVERIFY(!near(image.pixelColor(p), pale, 30));
  }

  void dropzone_accepts_only_drags_of_local_files() {
    Dropzone zone;
    const QUrl local = QUrl::fromLocalFile("/tmp/Отчёт.xlsx");
    const QUrl web(QStringLiteral("https://example.org/a.xlsx"));
    struct Case {
      const char* name;
      QList<QUrl> list;
      bool accepted;
    };
    const QList<Case> cases = {
        {"local file", {local}, true},
        {"two local files", {local, QUrl::fromLocalFile("/tmp/b.csv")}, true},
        {"web address", {web}, false},
        {"local and web", {local, web}, false},
        {"no addresses", {}, false},
    };
    for (const Case& c : cases) {
      auto data = urls(c.list);
      QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton,
                            Qt::NoModifier);
      QCoreApplication::sendEvent(&zone, &enter);
      QVERIFY2(enter.isAccepted() == c.accepted, c.name);
    }
    auto text_only = std::make_unique<QMimeData>();
    text_only->setText(QStringLiteral("/tmp/a.csv"));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, text_only.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&zone, &enter);
    QVERIFY(!enter.isAccepted());
  }

  void dropzone_drop_emits_paths_in_drag_order_without_filtering_types() {
    Dropzone zone;
    QSignalSpy files(&zone, &Dropzone::files);
    auto data = urls({QUrl::fromLocalFile("/tmp/z.pdf"), QUrl::fromLocalFile("/tmp/a b.xlsx")});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    deliver(zone, drop);
    QCOMPARE(files.count(), 1);
    QVERIFY(drop.isAccepted());
    QCOMPARE(files.at(0).at(0).toStringList(), QStringList({"/tmp/z.pdf", "/tmp/a b.xlsx"}));

    auto mixed = urls({QUrl::fromLocalFile("/tmp/a.csv"), QUrl("https://example.org/x.csv")});
    QDropEvent refused(QPointF(10, 10), Qt::CopyAction, mixed.get(), Qt::LeftButton,
                       Qt::NoModifier);
    deliver(zone, refused);
    QCOMPARE(files.count(), 1);
  }

  void dropzone_texts_and_choose_button_follow_the_variant() {
    for (bool restore : {false, true}) {
      Dropzone zone(restore);
      QStringList texts;
      for (QLabel* l : zone.findChildren<QLabel*>())
        texts << l->text();
      QVERIFY(texts.contains(restore ? "Загрузите обработанный файл" : "Перетащите файлы сюда"));
      QVERIFY(texts.contains("XLSX · XLS · CSV · TXT · DOCX"));
      QSignalSpy choose(&zone, &Dropzone::choose);
      auto* action = zone.findChild<QPushButton*>();
      QCOMPARE(action->text(),
               restore ? QStringLiteral("Выбрать файл") : QStringLiteral("Выбрать файлы"));
      action->click();
      QCOMPARE(choose.count(), 1);
      QVERIFY(zone.minimumHeight() >= 260);
    }
  }

  void flow_layout_wraps_items_to_the_width() {
    QWidget host;
    auto* flow = new FlowLayout(&host);
    flow->setContentsMargins(0, 0, 0, 0);
    const QList<QSize> sizes = {{100, 30}, {100, 40}, {100, 30}, {300, 20}};
    QList<QWidget*> items;
    for (const QSize& size : sizes) {
      auto* w = new QWidget;
      w->setFixedSize(size);
      flow->addWidget(w);
      items << w;
    }
    // Width 250: two items per line; the 300 px item is alone on its own line.
    flow->setGeometry(QRect(0, 0, 250, 500));
    QCOMPARE(items[0]->geometry(), QRect(0, 0, 100, 30));
    QCOMPARE(items[1]->geometry(), QRect(108, 0, 100, 40));
    QCOMPARE(items[2]->geometry(), QRect(0, 48, 100, 30));
    QCOMPARE(items[3]->geometry(), QRect(0, 86, 300, 20));
    QCOMPARE(flow->heightForWidth(250), 106);
    // Exactly wide enough for all but the last on one line.
    QCOMPARE(flow->heightForWidth(316), 40 + 8 + 20);
    QVERIFY(flow->hasHeightForWidth());
    QCOMPARE(flow->expandingDirections(), Qt::Orientations());
    QCOMPARE(flow->minimumSize(), QSize(300, 40));
    flow->setContentsMargins(5, 6, 7, 8);
    QCOMPARE(flow->minimumSize(), QSize(312, 54));
    QCOMPARE(flow->heightForWidth(262), 6 + 106 + 8);
  }

  void combo_is_at_least_ten_characters_wide() {
    Combo combo;
    combo.addItem(QStringLiteral("А"));
    QComboBox plain;
    plain.addItem(QStringLiteral("А"));
    QVERIFY(combo.sizeHint().width() > plain.sizeHint().width());
    combo.resize(160, 36);
    const QImage image = render(combo);
    // The chevron's middle point (x - 0, y + 2) with x = width - 15, y = height / 2.
    QVERIFY(near(image.pixelColor(145, 19), QColor(MUTED), 60));
  }
};

QTEST_MAIN(ComponentsTest)
#include "test_components.moc"
