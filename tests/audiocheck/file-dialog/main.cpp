// The check window as the program shows it, with Qt's translations installed: it presses the
// empty card, then prints what the file dialog that opens shows (one JSON object on standard
// output), saves a picture of it to the path given, and ends.
#include "audiocheck/AudioCheckWindowController.h"
#include "audiocheck/DropView.h"
#include "desktop/QtTranslations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murvale"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: file-dialog <picture.png>\n");
        return 2;
    }
    const bool translated = QtTranslations::install();
    AudioCheckWindowController controller;
    controller.showWindow();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 45), QPointF(150, 45), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(controller.rootView(), &press);
    auto* dialog = controller.window()->findChild<QFileDialog*>();
    if (!dialog) {
        std::fprintf(stderr, "no file dialog opened\n");
        return 1;
    }
    // Until the server shows it, bounded by what a hang would cross.
    QElapsedTimer shown;
    shown.start();
    while (!(dialog->windowHandle() && dialog->windowHandle()->isExposed()) &&
           shown.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    QJsonArray texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty()) texts.append(label->text());
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
        if (button->isVisible() && !button->text().isEmpty()) texts.append(button->text());
    for (const QComboBox* box : dialog->findChildren<QComboBox*>())
        if (box->isVisible() && !box->currentText().isEmpty()) texts.append(box->currentText());
    const QJsonObject report{
        {QStringLiteral("translated"), translated},
        {QStringLiteral("exposed"), dialog->windowHandle() && dialog->windowHandle()->isExposed()},
        {QStringLiteral("title"), dialog->windowTitle()},
        {QStringLiteral("directory"), dialog->directory().absolutePath()},
        {QStringLiteral("texts"), texts},
    };
    dialog->grab().save(QString::fromLocal8Bit(argv[1]));
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
