#include "view/paint.h"

#include "view/window_state.h"

#include <QDateTime>
#include <QDir>
#include <QFontDatabase>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>

#include <stdexcept>

namespace pogoda {

void load_fonts() {
    const auto files = QDir("fonts").entryList({"*.ttf"}, QDir::Files);
    for (const auto& f : files)
        QFontDatabase::addApplicationFont("fonts/" + f);
}

QFont font(const QStringList& families, int points) {
    QFont f;
    f.setFamilies(families);
    f.setPointSize(points);
    return f;
}

namespace {

void set_colours(QWidget* wd, const QString& bg, const QString& fg) {
    QPalette p = wd->palette();
    p.setColor(QPalette::Window, QColor(bg));
    if (!fg.isEmpty()) p.setColor(QPalette::WindowText, QColor(fg));
    if (p != wd->palette()) wd->setPalette(p);
    wd->setAutoFillBackground(true);
}

void on_top(QWidget* wd) {
    wd->show();
    wd->raise();
}

} // namespace

void place_rect(QWidget* r, int x, int y, int width, int height, const QString& colour) {
    set_colours(r, colour, "");
    r->setGeometry(x, y, width, height);
    on_top(r);
}

void place_text(QLabel* l, const QString& text, const QFont& f, const QString& bg,
                const QString& fg, int x, int y) {
    l->setTextFormat(Qt::PlainText);
    if (l->font() != f) l->setFont(f);
    if (l->text() != text) l->setText(text);
    set_colours(l, bg, fg);
    // the size of the text itself, as adjustSize() would give it, at a fraction of the cost
    l->setGeometry(QRect(QPoint(x, y), QFontMetrics(f).size(0, text)));
    on_top(l);
}

void place_picture(QLabel* l, const QImage& picture, int x, int y) {
    l->setPixmap(QPixmap::fromImage(picture));
    l->setGeometry(x, y, picture.width(), picture.height());
    on_top(l);
}

QWidget* rect(int x, int y, int width, int height, const QString& colour) {
    auto* r = new QWidget(w);
    place_rect(r, x, y, width, height, colour);
    return r;
}

QLabel* text_label(const QString& text, const QFont& f, const QString& bg, const QString& fg, int x,
                   int y) {
    auto* l = new QLabel(w);
    place_text(l, text, f, bg, fg, x, y);
    return l;
}

QLabel* picture_label(const QImage& picture, int x, int y) {
    auto* l = new QLabel(w);
    place_picture(l, picture, x, y);
    return l;
}

QImage load_picture(const QString& file) {
    // Decoding is most of a lookup's own time; a file changed or removed since is still noticed.
    struct Decoded {
        QDateTime modified;
        qint64 size;
        QImage image;
    };
    static QHash<QString, Decoded> decoded;
    const QFileInfo info(file);
    if (info.isFile()) {
        auto it = decoded.constFind(file);
        if (it != decoded.cend() && it->modified == info.lastModified() && it->size == info.size())
            return it->image;
    }
    QImageReader reader(file);
    QImage image = reader.read();
    if (image.isNull()) {
        decoded.remove(file);
        throw std::runtime_error("cannot load " + file.toStdString() + ": " +
                                 reader.errorString().toStdString());
    }
    decoded.insert(file, {info.lastModified(), info.size(), image});
    return image;
}

} // namespace pogoda
