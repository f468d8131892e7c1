#include "view/lookup.h"

#include "service/weather_data.h"
#include "view/number_text.h"
#include "view/paint.h"
#include "view/panel_rules.h"
#include "view/window_state.h"

#include <QMessageBox>
#include <QPointer>

namespace pogoda {
namespace {

// Layout of the header and the panel.
const QStringList header_font = {"Microsoft JhengHei UI Light", "Microsoft JhengHei UI"};
const QStringList panel_font = {"Poppins"};
struct LabelPlace {
    int points, x, y;
};
constexpr LabelPlace label_places[5] = {
    {25, 330, 335}, // date
    {11, 510, 135}, // humidity
    {11, 510, 175}, // pressure
    {11, 510, 215}, // wind
    {40, 330, 150}, // temperature
};
const char* not_found_text = "    Nie znaleziono miasta    ";

// The widgets a lookup paints with, made once and placed again by each lookup: placing one
// covers what was there, as painting a new one would, and nothing piles up.
struct Shown {
    QPointer<QWidget> cover, panel;
    QPointer<QLabel> name, picture, word;
    QPointer<QLabel> labels[5];
};
Shown shown;

template <class T> T* made(QPointer<T>& slot) {
    if (!slot) slot = new T(w);
    return slot;
}

} // namespace

void label(const QString& a) {
    // 1. City header, over the previous name but not the search box.
    place_rect(made(shown.cover), 0, 0, 500, 50, bar_colour);
    auto* name = made(shown.name);
    place_text(name, a, font(header_font, 18), bar_colour, "white", 20, 8);
    name->setAccessibleName(a);
    // A long name stops at the header's edge instead of covering the search box.
    if (name->width() > 480) name->resize(480, name->height());

    // 2.-5. First request: temperature and category.
    const std::string query = city_query(a.toStdString());
    const auto first = weather_data(query);
    const auto kelvin = temperature_text(first);
    if (!kelvin) {
        QMessageBox::information(w, "", not_found_text);
        return;
    }
    const int c = degrees(*kelvin);
    const std::string category = category_text(first);

    // 6. Panel in the colour of the first rule that holds, with its picture or the category.
    const PanelRule rule = panel_rule(category, c, local_hour());
    const QString bcolor = QString::fromStdString(rule.panel);
    const QString fcolor = QString::fromStdString(rule.fcolor);
    place_rect(made(shown.panel), 0, 50, 800, 350, bcolor);
    // the new panel covers the previous lookup's picture and labels
    for (QWidget* old : {(QWidget*)shown.picture, (QWidget*)shown.word})
        if (old) old->hide();
    for (auto& old : shown.labels)
        if (old) old->hide();
    if (!rule.picture.empty()) {
        img = load_picture(QString::fromStdString(rule.picture));
        place_picture(made(shown.picture), img, 170, 130);
        shown.picture->setAccessibleName(QString::fromStdString(category));
    } else {
        place_text(made(shown.word), QString::fromStdString(category), font(panel_font, 18),
                   "white", "", 160, 130);
    }

    // 7.-9. Second request: the detail labels.
    const auto second = weather_data(query);
    set_date_text();
    const auto texts = panel_texts(second, month.toStdString(), date.toStdString(), c);
    for (int i = 0; i < 5; ++i) {
        const auto& p = label_places[i];
        place_text(made(shown.labels[i]), QString::fromStdString(texts[i]),
                   font(panel_font, p.points), bcolor, fcolor, p.x, p.y);
    }
}

} // namespace pogoda
