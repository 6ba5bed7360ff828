// Shows one window of the desktop program and saves a picture of it:
//   dezadizoz-shot WINDOW OUT.png
// WINDOW is a window's name (MainForm, FmRunOptions, DlgReload, FmProgress,
// FmAbout, FmTrouble, ...). Run under an X server (scripts/screenshot.sh),
// from examples/. Two names show a run of the example files: MainForm-run
// (the main window after it) and FmProgress-run (the progress window half-way,
// as the X server has it, which shows that the bar is painted during the run).
// DlgOpenParam shows the parameter file dialog. DataForm-open, FmParameter-open
// and FmNote-open show the editors on the example files, DataForm-process the
// process table opened from the parameter editor.
// The output window after a run of the example: FmDisplayData-chart (five
// series), FmDisplayData-relative (relative change), FmDisplayData-log
// (logarithmic dependent axis), FmDisplayData-table, and its two dialogs
// FmSeries (the dependent axis) and DlgScale (the dependent axis).
// Whole-screen shots under a window manager (Openbox): Stacked-FmProgress (the
// progress window after the user clicked the main window during the run),
// Stacked-DlgScale and Stacked-FmSeries (the axis dialog or the series chooser
// after the user clicked the output window), and MainForm-stop-refused (Run
// with the stop time before the start time).
// The menus of the steady state: Menu-Calculate and Menu-Run (opened by
// keyboard over the main window, Run to Steady State highlighted), and
// FmProgress-steady (the progress window of a run to steady state).
// The many-run results, each with a third argument: FmResults-sweep FOLDER
// (a sweep's folder: its runs and the envelope of its first kept series),
// FmResults-analysis FOLDER (the folder's mu*-sigma plane, or its first chart
// of an analysis file), FmDisplayData-compare FILE (the example's run
// charted with FILE's series dashed over it) and Menu-Recent FOLDER (Files,
// Recent Files after the example files and FOLDER's outputs and result
// folders were opened; the lists kept in FOLDER/recent.ini).
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QDialog>
#include <QProgressBar>
#include <QGuiApplication>
#include <QScreen>
#include <QTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <QListWidget>

#include "editors/data.h"
#include "model/stypes.h"
#include "platform/platform.h"
#include "shell/ProgressBar.h"
#include "shell/frontend.h"
#include "shell/program.h"
#include "shell/recentfiles.h"
#include "shell/trouble.h"
#include "run/runcontrol.h"
#include "viewer/ScaleDlg.h"
#include "viewer/SeriesForm.h"
#include "charts/chart.h"
#include "viewer/display.h"
#include "viewer/results.h"
#include "viewer/serieslist.h"
#include <QComboBox>

namespace {

// The example files chosen and a long run set up, as a user would type them.
void SetUpExampleRun()
{
    auto set = [](QLineEdit* box, const char* text, auto handler) {
        box->setText(text);
        static_cast<platform::TEdit*>(box)->Modified = true;
        handler();
    };
    set(MainForm->ParamBox, "deza.par", [] { MainForm->ChooseParamFile(MainForm->ParamBox); });
    set(MainForm->DriverBox, "deza.drr", [] { MainForm->ChooseDriver(MainForm->DriverBox); });
    set(MainForm->OutputBox, "/tmp/dezadizoz-shot.out", [] { MainForm->ChooseOutputFile(MainForm->OutputBox); });
    set(MainForm->MEStartTime, "0", [] { MainForm->StartBoxChange(); });
    set(MainForm->MEStopTime, "3000000", [] { MainForm->StopBoxChange(); });
    OutputStep = 600;
    set(MainForm->METimeStep, "60", [] { MainForm->StepBoxChange(); });
}

// The output window ------------------------------------------------------------

const char* const kViewerShots[] = {"FmDisplayData-chart",
                                    "FmDisplayData-relative",
                                    "FmDisplayData-log",
                                    "FmDisplayData-table",
                                    "FmSeries",
                                    "DlgScale"};

// Runs the example, opens the output window and sets it up for `shot`;
// `grab` takes the window the shot is of, which is then closed.
void ShowViewer(const QString& shot, const std::function<void(QWidget*)>& grab)
{
    SetUpExampleRun();
    MainForm->BtnRunClick();
    const bool table = shot == "FmDisplayData-table";
    QTimer::singleShot(800, [shot, grab] {
        TFmDisplayData& d = *FmDisplayData;
        for (const char* name : {"Dissolved Org Carbon @0", "Bacterial carbon @0", "Carbon in predator @0",
                                 "Dissolved nitrogen @0", "Bacterial Nitrogen @0"})
            for (QListWidgetItem* item : d.LbxSeries->findItems(name, Qt::MatchExactly)) item->setSelected(true);
        if (shot == "FmDisplayData-relative") d.RbValueType[1]->setChecked(true);
        if (shot == "FmDisplayData-log") d.SetLogScale(false, true);
        if (shot != "FmDisplayData-table") d.UpdateChart();
        QWidget* dialog = shot == "FmSeries"   ? static_cast<QWidget*>(FmSeries)
                          : shot == "DlgScale" ? static_cast<QWidget*>(DlgScale)
                                               : nullptr;
        QTimer::singleShot(700, [&d, dialog, grab] {
            QWidget* w = dialog ? dialog : static_cast<QWidget*>(&d);
            w->raise();
            w->activateWindow();
            QApplication::processEvents();
            grab(w);
            if (dialog) static_cast<QDialog*>(dialog)->reject();
            d.BtnCloseDisplay->click();
        });
        if (shot == "FmSeries") d.ChooseSeries(false);
        if (shot == "DlgScale") d.ScaleClick(false);
    });
    MainForm->DisplayOutput(table ? MainForm->MITable : MainForm->MIChart);
}

// Whole-screen shots ------------------------------------------------------------

// A window brought up as the window manager does when the user clicks it.
void Click(QWidget* w)
{
    w->raise();
    w->activateWindow();
}

const char* const kScreenShots[] = {"Stacked-FmProgress", "Stacked-DlgScale", "Stacked-FmSeries",
                                    "MainForm-stop-refused"};

// Sets up the named whole-screen shot; `grab` takes the screen.
void ShowScreen(const QString& name, const std::function<void()>& grab)
{
    if (name == "Stacked-FmProgress") {
        QTimer::singleShot(1000, [grab] {
            SetUpExampleRun();
            QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [grab](int v) {
                if (v == 20) Click(MainForm);
                if (v == 60) grab();
            });
            MainForm->BtnRunClick();
            QApplication::quit();
        });
    } else if (name == "Stacked-DlgScale" || name == "Stacked-FmSeries") {
        QTimer::singleShot(1000, [name, grab] {
            SetUpExampleRun();
            MainForm->BtnRunClick();
            QTimer::singleShot(1000, [name, grab] {
                TFmDisplayData& d = *FmDisplayData;
                for (QListWidgetItem* item : d.LbxSeries->findItems("Dissolved Org Carbon @0", Qt::MatchExactly))
                    item->setSelected(true);
                d.UpdateChart();
                QDialog* dialog = name == "Stacked-DlgScale" ? static_cast<QDialog*>(DlgScale) : FmSeries;
                QTimer::singleShot(1000, [&d, dialog, grab] {
                    Click(&d);
                    QTimer::singleShot(1000, [&d, dialog, grab] {
                        grab();
                        dialog->reject();
                        QTimer::singleShot(300, [&d] { d.BtnCloseDisplay->click(); });
                    });
                });
                if (dialog == DlgScale)
                    d.ScaleClick(false);
                else
                    d.ChooseSeries(false);
            });
            MainForm->DisplayOutput(MainForm->MIChart);
            QApplication::quit();
        });
    } else if (name == "MainForm-stop-refused") {
        QTimer::singleShot(1000, [grab] {
            SetUpExampleRun();
            MainForm->MEStopTime->setText("0");
            MainForm->MEStopTime->Modified = true;
            MainForm->StopBoxChange();
            QTimer::singleShot(1000, [grab] {
                grab();
                if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
            });
            QTest::mouseClick(MainForm->BtnRun, Qt::LeftButton);
            QApplication::quit();
        });
    }
}

// The steady-state menus and progress ----------------------------------------

const char* const kSteadyShots[] = {"Menu-Calculate", "Menu-Run", "FmProgress-steady"};

// `grab` takes an area of the screen, `grabWindow` one window.
void ShowSteady(const QString& name, const std::function<void(const QRect&)>& grab,
                const std::function<void(QWidget*)>& grabWindow)
{
    if (name.startsWith("Menu-")) {
        QTimer::singleShot(700, [name, grab] {
            const bool run = name == "Menu-Run";
            // What Alt+N or Alt+C does; without a window manager the window
            // may not have the keyboard.
            MainForm->menuBar()->setActiveAction((run ? MainForm->Run1 : MainForm->MICalculate)->menuAction());
            if (run)
                if (QWidget* popup = QApplication::activePopupWidget()) {
                    QTest::keyClick(popup, Qt::Key_S);
                    QTest::keyClick(popup, Qt::Key_S);
                }
            QTimer::singleShot(700, [grab] {
                QRect area = MainForm->frameGeometry();
                if (QWidget* popup = QApplication::activePopupWidget()) {
                    area = area.united(popup->geometry());
                    grab(area.adjusted(-8, -8, 8, 8));
                    popup->close();
                }
                QApplication::quit();
            });
        });
        return;
    }
    QTimer::singleShot(700, [grabWindow] {
        SetUpExampleRun();
        auto set = [](platform::TEdit* box, const char* text, auto handler) {
            box->setText(text);
            box->Modified = true;
            handler();
        };
        set(MainForm->MEStopTime, "60100", [] { MainForm->StopBoxChange(); });
        OutputStep = 60100;
        set(MainForm->METimeStep, "100", [] { MainForm->StepBoxChange(); });
        RunControl.RepeatDriveTime = 60000;
        MainForm->MIRuntoSS->trigger();
        QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [grabWindow](int v) {
            if (v == 60 && FmProgress->LblCycle->text().startsWith("Cycles done: 12,")) grabWindow(FmProgress);
        });
        // The result's message box closes itself.
        auto* closer = new QTimer(MainForm);
        QObject::connect(closer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
        });
        closer->start(300);
        QTest::mouseClick(MainForm->BtnRun, Qt::LeftButton);
        QApplication::quit();
    });
}

// The many-run results ----------------------------------------------------------

const char* const kResultsShots[] = {"FmResults-sweep", "FmResults-analysis", "FmDisplayData-compare", "Menu-Recent"};

// Sets up the named shot on `arg` (a folder, an output file or the recent
// lists' store); `grab` takes a window, `grabArea` an area of the screen.
void ShowResults(const QString& name, const std::string& arg, const std::function<void(QWidget*)>& grab,
                 const std::function<void(const QRect&)>& grabArea)
{
    if (name.startsWith("FmResults-")) {
        QTimer::singleShot(700, [name, arg, grab] {
            // As the user opens it: Files, Open Results Folder..., folder chosen.
            MainForm->ShowResults(arg);
            TFmResults& r = *FmResults;
            r.resize(1100, 700);
            if (name == "FmResults-analysis") {
                int chart = -1;
                for (int i = 0; i < r.CbChart->count(); ++i)
                    if (r.CbChart->itemText(i).contains("mu*-sigma") ||
                        (chart < 0 && r.CbChart->itemText(i).contains(".csv:")))
                        chart = i;
                if (chart >= 0) r.CbChart->setCurrentIndex(chart);
            } else {
                // The failed run in view and chosen.
                for (int i = 0; i < r.LbxRuns->count(); ++i)
                    if (!r.LbxRuns->item(i)->text().contains(": ok")) r.LbxRuns->setCurrentRow(i);
            }
            QTimer::singleShot(900, [&r, grab] {
                r.raise();
                r.activateWindow();
                QApplication::processEvents();
                grab(&r);
                QApplication::quit();
            });
        });
        return;
    }
    if (name == "FmDisplayData-compare") {
        QTimer::singleShot(700, [arg, grab] {
            SetUpExampleRun();
            MainForm->BtnRunClick();
            QTimer::singleShot(800, [arg, grab] {
                TFmDisplayData& d = *FmDisplayData;
                for (const char* series : {"Dissolved Org Carbon @0", "Bacterial carbon @0"})
                    for (QListWidgetItem* item : d.LbxSeries->findItems(series, Qt::MatchExactly))
                        item->setSelected(true);
                d.UpdateChart();
                // What Chart, Compare With File... does once the file is chosen.
                d.CompareWith(arg);
                QTimer::singleShot(700, [&d, grab] {
                    d.raise();
                    d.activateWindow();
                    QApplication::processEvents();
                    grab(&d);
                    d.BtnCloseDisplay->click();
                });
            });
            MainForm->DisplayOutput(MainForm->MIChart);
            QApplication::quit();
        });
        return;
    }
    // Menu-Recent: the lists as a session leaves them, the menu opened by
    // keyboard (Alt+F, F).
    QTimer::singleShot(700, [grabArea] {
        MainForm->menuBar()->setActiveAction(MainForm->MIFiles->menuAction());
        QTimer::singleShot(400, [grabArea] {
            MainForm->MIFiles->setActiveAction(MainForm->MIRecent->menuAction());
            MainForm->MIRecent->popup(MainForm->MIFiles->mapToGlobal(
                MainForm->MIFiles->actionGeometry(MainForm->MIRecent->menuAction()).topRight()));
            QTimer::singleShot(700, [grabArea] {
                QRect area = MainForm->frameGeometry().united(MainForm->MIFiles->geometry());
                area = area.united(MainForm->MIRecent->geometry());
                grabArea(area.adjusted(-8, -8, 8, 8));
                MainForm->MIRecent->close();
                MainForm->MIFiles->close();
                QApplication::quit();
            });
        });
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: dezadizoz-shot WINDOW OUT.png [FOLDER|FILE]\n");
        return 2;
    }
    platform::TApplication app(argc, argv);
    platform::SetApplicationTitle("dezadizoz");
    CreateForms();
    QString name = argv[1];
    const QString out = argv[2];
    const bool run = name.endsWith("-run");
    if (run) name.chop(4);
    // WINDOW-open: the window opened from its menu on the example files;
    // DataForm-process: the process table beside the parameter editor.
    const bool open = name.endsWith("-open") || name == "DataForm-process";
    const bool process = name == "DataForm-process";
    if (name.endsWith("-open")) name.chop(5);
    if (process) name.chop(8);

    int rc = 1;
    // The window as the X server has it.
    auto grab = [&](QWidget* w) {
        const QPixmap shot = w->screen()->grabWindow(w->winId());
        rc = shot.save(out) ? 0 : 1;
        if (rc) std::fprintf(stderr, "dezadizoz-shot: cannot save %s\n", argv[2]);
    };

    if (std::find(std::begin(kScreenShots), std::end(kScreenShots), name) != std::end(kScreenShots)) {
        MainForm->show();
        ShowScreen(name, [&] {
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
            rc = shot.save(out) ? 0 : 1;
            if (rc) std::fprintf(stderr, "dezadizoz-shot: cannot save %s\n", argv[2]);
        });
        app.exec();
        DestroyForms();
        return rc;
    }

    if (std::find(std::begin(kResultsShots), std::end(kResultsShots), name) != std::end(kResultsShots)) {
        if (argc != 4) {
            std::fprintf(stderr, "dezadizoz-shot: %s needs a third argument\n", argv[1]);
            return 2;
        }
        const std::string arg = argv[3];
        if (name == "Menu-Recent") {
            // What a session on the fixture leaves in the lists, oldest first.
            recent::SetStore(QString::fromLocal8Bit(argv[3]) + "/recent.ini");
            recent::Add(recent::Kind::Params, "deza.par");
            recent::Add(recent::Kind::Drivers, "deza.drr");
            for (const char* f : {"/doc1-high.out", "/base.out"}) recent::Add(recent::Kind::Outputs, arg + f);
            for (const char* f : {"/morris", "/lhs"}) recent::Add(recent::Kind::Folders, arg + f);
        }
        MainForm->show();
        ShowResults(name, arg, grab, [&](const QRect& area) {
            const QPixmap shot =
                QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
            rc = shot.save(out) ? 0 : 1;
            if (rc) std::fprintf(stderr, "dezadizoz-shot: cannot save %s\n", argv[2]);
        });
        app.exec();
        DestroyForms();
        return rc;
    }

    if (std::find(std::begin(kSteadyShots), std::end(kSteadyShots), name) != std::end(kSteadyShots)) {
        MainForm->show();
        ShowSteady(
            name,
            [&](const QRect& area) {
                const QPixmap shot =
                    QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
                rc = shot.save(out) ? 0 : 1;
                if (rc) std::fprintf(stderr, "dezadizoz-shot: cannot save %s\n", argv[2]);
            },
            grab);
        app.exec();
        DestroyForms();
        return rc;
    }

    QWidget* window = nullptr;
    for (QWidget* w : QApplication::allWidgets())
        if (w->isWindow() && w->objectName() == name) window = w;
    const bool viewer = std::find(std::begin(kViewerShots), std::end(kViewerShots), name) != std::end(kViewerShots);
    if (!window && name != "DlgOpenParam" && !viewer) {
        std::fprintf(stderr, "dezadizoz-shot: no window named %s\n", argv[1]);
        return 2;
    }
    MainForm->show();

    if (viewer) {
        QTimer::singleShot(700, [&] {
            ShowViewer(name, grab);
            app.quit();
        });
    } else if (name == "DlgOpenParam") {
        // Shown for real from its menu item, taken, and cancelled.
        QTimer::singleShot(1500, [&] {
            if (QWidget* dlg = QApplication::activeModalWidget()) {
                grab(dlg);
                static_cast<QDialog*>(dlg)->reject();
            }
        });
        QTimer::singleShot(500, [&] {
            MainForm->MIChooseParam->trigger();
            app.quit();
        });
    } else if (open) {
        QTimer::singleShot(700, [&] {
            SetUpExampleRun();
            QTimer::singleShot(800, [&] {
                auto* dlg = static_cast<QDialog*>(QApplication::activeModalWidget());
                if (!dlg) return;
                if (process) {
                    DataForm->ShowProcess();
                    DataForm->move(120, 60);  // on the small screen
                }
                QTimer::singleShot(500, [&, dlg] {
                    grab(process ? DataForm : dlg);
                    if (process) DataForm->hide();
                    dlg->reject();
                });
            });
            if (name == "DataForm" && !process)
                MainForm->MIEditStates->trigger();
            else if (name == "FmNote")
                MainForm->MIEditDrv->trigger();
            else
                MainForm->MIEditParam->trigger();
            app.quit();
        });
    } else if (run) {
        QTimer::singleShot(700, [&] {
            SetUpExampleRun();
            if (window == FmProgress)
                QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [&](int v) {
                    if (v == 50) grab(FmProgress);
                });
            QTest::mouseClick(MainForm->BtnRun, Qt::LeftButton);
            if (window == MainForm) {
                QApplication::processEvents();
                grab(MainForm);
            }
            app.quit();
        });
    } else {
        if (window == FmTrouble) FmTrouble->MmError->setPlainText("Step size too small in routine ODEIntegrator");
        if (window == FmProgress) FmProgress->runProgressBar->setValue(40);
        window->show();
        QTimer::singleShot(700, [&] {
            window->raise();
            window->activateWindow();
            QApplication::processEvents();
            grab(window);
            app.quit();
        });
    }
    app.exec();
    DestroyForms();
    return rc;
}
