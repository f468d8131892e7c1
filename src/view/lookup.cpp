#include "view/lookup.h"

#include "service/failure_line.h"
#include "service/weather_data.h"
#include "view/answer.h"
#include "view/layout.h"
#include "view/number_text.h"
#include "view/paint.h"
#include "view/panel_rules.h"
#include "view/speech.h"
#include "view/state.h"

#include <QPointer>

#include <array>
#include <string>

namespace pogoda {
namespace {

// The widget in `slot`, made on w the first time.
template <class T> T* reused(QPointer<T>& slot) {
    if (!slot) slot = new T(w);
    return slot;
}

// 1. City header, over the previous name but not the search box.
void place_header(const QString& a) {
    using namespace layout;
    place_rect(reused(panel_widgets.header_cover), header_cover, bar_colour);
    auto* name = reused(panel_widgets.name);
    place_text(name, a, font(families(header_font), header_points), bar_colour, header_colour,
               header_at);
    name->setAccessibleName(a);
    if (name->width() > header_max_width) name->resize(header_max_width, name->height());
}

// No temperature for `a`: the box says no more than that; the terminal says what the service
// said.
void tell_not_found(const QString& a, const Answer& first) {
    std::string line =
        "no weather for \"" + quoted(a.toStdString()) + "\": HTTP " + std::to_string(first.status);
    const std::string message = service_message(first.body);
    if (!message.empty()) line += ": " + quoted(message);
    failure_line(line);
    show_message(layout::not_found_text);
}

// 6. Panel in the colour of `rule`, with its picture or the category. Gives what a screen reader
// calls the weather: the picture's Polish name, or the word as shown.
QString place_panel(const PanelRule& rule, const std::string& category) {
    using namespace layout;
    place_rect(reused(panel_widgets.panel), panel, QString::fromStdString(rule.bcolor));
    // the new panel covers the previous lookup's picture and labels
    for (QLabel* old : {panel_widgets.picture.data(), panel_widgets.word.data()})
        if (old) old->hide();
    for (auto& old : panel_widgets.labels)
        if (old) old->hide();
    // Both are made at once, before the labels, so that neither is ever above a label; the one
    // not placed stays hidden, not an empty node at the window's corner.
    auto* picture = reused(panel_widgets.picture);
    auto* word = reused(panel_widgets.word);
    // the one shown names the temperature beside it (speech.cpp); before a screen reader asks
    picture->setObjectName("sky");
    word->setObjectName("sky");
    picture->hide();
    word->hide();
    const QString weather =
        QString::fromStdString(rule.picture.empty() ? category : picture_name(category));
    if (!rule.picture.empty()) {
        img = load_picture(QString::fromStdString(rule.picture));
        place_picture(picture, img, picture_at);
    } else {
        place_text(word, QString::fromStdString(category), font({panel_font}, word_points),
                   word_background, word_colour, word_at);
    }
    return weather;
}

// 9. The detail labels, in the panel's colours.
void place_labels(const std::array<std::string, 5>& texts, const PanelRule& rule) {
    using namespace layout;
    const QString bcolor = QString::fromStdString(rule.bcolor);
    const QString fcolor = QString::fromStdString(rule.fcolor);
    // made in the order they are read, the temperature beside the picture first and the date at
    // the bottom last; they do not overlap, so the order they are painted in shows nowhere
    for (int i : {4, 1, 2, 3, 0})
        reused(panel_widgets.labels[i]);
    panel_widgets.labels[4]->setObjectName("temperature"); // before a screen reader asks
    for (int i = 0; i < 5; ++i) {
        const auto& p = label_places[i];
        place_text(reused(panel_widgets.labels[i]), QString::fromStdString(texts[i]),
                   font({panel_font}, p.points), bcolor, fcolor, p.at);
    }
    panel_widgets.labels[0]->setAccessibleName(said_date);
}

} // namespace

void label(const QString& a) {
    place_header(a);

    // 2.-5. First request: temperature and category.
    const std::string query = city_query(a.toStdString());
    const auto first = weather_data(query);
    const auto kelvin = temperature_text(first.body);
    if (!kelvin) {
        tell_not_found(a, first);
        return;
    }
    const int c = degrees(*kelvin);
    const std::string category = category_text(first.body);
    // the first rule that holds
    const PanelRule rule = panel_rule(category, c, local_hour());
    const QString weather = place_panel(rule, category);

    // 7.-9. Second request: the detail labels.
    const auto second = weather_data(query);
    set_date_text();
    place_labels(panel_texts(second.body, month.toStdString(), date.toStdString(), c), rule);
    // the picture (or the word) names the temperature beside it, which flat review would read
    // on the details' lines (speech.cpp)
    const QString temperature = panel_widgets.labels[4]->text();
    for (QLabel* shown : {panel_widgets.picture.data(), panel_widgets.word.data()})
        if (!shown->isHidden()) shown->setAccessibleName(weather + ", " + temperature);

    // Told as a sighted user reads it: the city and the temperature first.
    announce(QStringList{a + ", " + panel_widgets.labels[4]->text(), weather,
                         panel_widgets.labels[1]->text(), panel_widgets.labels[2]->text(),
                         panel_widgets.labels[3]->text(), said_date}
                 .join(". ") +
             '.');
}

} // namespace pogoda
