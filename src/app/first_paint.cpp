#include "app/first_paint.h"

#include <QApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QTimer>

namespace pogoda {
namespace {

Q_LOGGING_CATEGORY(lc_startup, "pogoda.startup", QtWarningMsg)

class FirstPaint : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            // the whole window paints in this pass; the timer runs once it is on screen
            QTimer::singleShot(0, [] { qCDebug(lc_startup, "first screen painted"); });
            qApp->removeEventFilter(this);
            deleteLater();
        }
        return QObject::eventFilter(o, e);
    }
};

} // namespace

void report_first_paint() {
    if (lc_startup().isDebugEnabled()) qApp->installEventFilter(new FirstPaint(qApp));
}

} // namespace pogoda
