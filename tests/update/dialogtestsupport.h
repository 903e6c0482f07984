#pragma once

#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// Helpers for tests that drive the update dialogs as a user would.
namespace HelperTest {

// The first visible top-level widget of the type, or null.
template <typename T>
T *visibleTopLevel()
{
    const QList<QWidget *> widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (auto *typed = qobject_cast<T *>(widget); typed && typed->isVisible())
            return typed;
    }
    return nullptr;
}

// Runs the action once a top-level widget of the type is visible, from the event loop (which a
// modal exec() keeps running). The check ends after the timeout without acting.
template <typename T>
void whenVisible(std::function<void(T *)> action, int timeoutMs = 20000)
{
    auto *timer = new QTimer;
    auto remaining = std::make_shared<int>(timeoutMs / 10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, remaining, action] {
        if (T *widget = visibleTopLevel<T>()) {
            timer->deleteLater();
            timer->stop();
            action(widget);
        } else if (--*remaining <= 0) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// Records every top-level widget that is shown while it exists.
class ShownWindows final : public QObject
{
public:
    ShownWindows() { qApp->installEventFilter(this); }
    ~ShownWindows() override { qApp->removeEventFilter(this); }

    QList<QPointer<QWidget>> windows;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            if (widget->isWindow())
                windows.append(widget);
        }
        return false;
    }
};

// The visible widgets below the window that are narrower than their contents need (labels and
// buttons whose text would be cut off), as "objectName class width < needed".
inline QStringList cutOffWidgets(const QWidget *window)
{
    QStringList cut;
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        if (widget->isVisible() && widget->width() < widget->sizeHint().width())
            cut << QStringLiteral("%1 %2 %3 < %4")
                       .arg(widget->objectName(), QString::fromLatin1(widget->metaObject()->className()))
                       .arg(widget->width())
                       .arg(widget->sizeHint().width());
    }
    return cut;
}

// Drops the offscreen platform's notes about window operations it cannot do (raise(), size hints
// for a window manager), which say nothing about the code under test.
inline void quietOffscreenWarnings()
{
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support")))
            return;
        previous(type, context, message);
    });
}

// A shell script that writes its own path and its arguments, one per line, to the record file,
// atomically, so that a test sees the record complete or not at all.
inline QByteArray recordingScript(const QString &record)
{
    const QByteArray quoted = "'" + QFile::encodeName(record) + "'";
    return "#!/bin/sh\n"
           "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
        + quoted
        + ".part\n"
          "mv "
        + quoted + ".part " + quoted + "\n";
}

} // namespace HelperTest
