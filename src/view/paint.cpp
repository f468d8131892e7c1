#include "view/paint.h"

#include "view/window_state.h"

#include <QImageReader>

#include <stdexcept>

namespace pogoda {

QFont font(const QStringList& families, int points) {
    QFont f;
    f.setFamilies(families);
    f.setPointSize(points);
    return f;
}

QWidget* rect(int x, int y, int width, int height, const QString& colour) {
    auto* r = new QWidget(w);
    QPalette p = r->palette();
    p.setColor(QPalette::Window, QColor(colour));
    r->setPalette(p);
    r->setAutoFillBackground(true);
    r->setGeometry(x, y, width, height);
    r->show();
    return r;
}

QLabel* text_label(const QString& text, const QFont& f, const QString& bg, const QString& fg,
                   int x, int y) {
    auto* l = new QLabel(text, w);
    l->setTextFormat(Qt::PlainText);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, QColor(bg));
    if (!fg.isEmpty()) p.setColor(QPalette::WindowText, QColor(fg));
    l->setPalette(p);
    l->setAutoFillBackground(true);
    l->adjustSize();
    l->move(x, y);
    l->show();
    return l;
}

QLabel* picture_label(const QImage& picture, int x, int y) {
    auto* l = new QLabel(w);
    l->setPixmap(QPixmap::fromImage(picture));
    l->resize(picture.size());
    l->move(x, y);
    l->show();
    return l;
}

QImage load_picture(const QString& file) {
    QImageReader reader(file);
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error("cannot load " + file.toStdString() + ": " +
                                 reader.errorString().toStdString());
    return image;
}

} // namespace pogoda
