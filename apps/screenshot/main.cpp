// Shows one window of the desktop program and saves a picture of it:
//   dezadizoz-shot WINDOW OUT.png
// WINDOW is a window's name (MainForm, FmRunOptions, DlgReload, FmProgress,
// FmAbout, FmTrouble, ...). Run under an X server (scripts/screenshot.sh).
#include <QDialog>
#include <QProgressBar>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>

#include "model/stypes.h"
#include "platform/platform.h"
#include "shell/ProgressBar.h"
#include "shell/frontend.h"
#include "shell/program.h"
#include "shell/trouble.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: dezadizoz-shot WINDOW OUT.png\n");
        return 2;
    }
    platform::TApplication app(argc, argv);
    platform::SetApplicationTitle("dezadizoz");
    CreateForms();
    const QString name = argv[1];
    const QString out = argv[2];
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::allWidgets())
        if (w->isWindow() && w->objectName() == name) window = w;
    if (!window) {
        std::fprintf(stderr, "dezadizoz-shot: no window named %s\n", argv[1]);
        return 2;
    }
    MainForm->show();
    if (name == "FmTrouble") FmTrouble->MmError->setPlainText("Step size too small in routine ODEIntegrator");
    if (name == "FmProgress") FmProgress->runProgressBar->setValue(40);
    if (window != MainForm) window->show();
    int rc = 1;
    QTimer::singleShot(700, [&] {
        window->raise();
        window->activateWindow();
        QApplication::processEvents();
        const QPixmap shot = window->screen()->grabWindow(window->winId());
        rc = shot.save(out) ? 0 : 1;
        if (rc) std::fprintf(stderr, "dezadizoz-shot: cannot save %s\n", argv[2]);
        app.quit();
    });
    app.exec();
    DestroyForms();
    return rc;
}
