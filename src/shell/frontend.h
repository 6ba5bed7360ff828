// The main window: file choices, time settings, the Run and Reload buttons
// and the menus that open every other window.
#pragma once

#include <QMainWindow>
#include <QWidget>

#include "platform/controls.h"
#include "platform/platform.h"

class QAction;
class QActionGroup;
class QMenu;
class QPushButton;

// The decorative background: a horizontal gradient over the client area.
class TGradientPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override;
};

class TMainForm : public QMainWindow {
public:
    explicit TMainForm(QWidget* parent = nullptr);

    // Controls.
    TGradientPanel* DummyChart;
    platform::TClickLabel *ParamLabel, *DriverLabel, *OutputLabel;
    platform::TEdit *ParamBox, *DriverBox, *OutputBox;
    QLabel *StartLabel, *StopLabel, *StepLabel, *PresentLabel;
    platform::TEdit *MEStartTime, *MEStopTime, *METimeStep;
    QPushButton *BtnRun, *BtnReload;
    QLineEdit* PresentBox;

    // Menus.
    QMenu *MIFiles, *MIParamFile, *MIDriverFile, *MIRecent, *MIEdit, *MICalculate, *Run1, *MIView, *Help1;
    QAction *MIChooseParam, *MISaveParam, *MISaveAsParam, *MIChooseDrv, *MIEditDrv, *MIOutputFile, *MIOpenResults,
        *MIBar, *MIExit;
    QAction *MIEditParam, *MIEditStates, *MIEditDrv2, *MICalTime, *MICalcSS;
    QAction *MINormalRun, *MISpecialRun, *MIRuntoSS, *N1;
    QAction *MIChart, *MITable, *MIViewOutFile, *MIOutTimeStep, *MIAbout;
    QActionGroup* RunTypeGroup;

    // File dialogs.
    platform::TFileDialog DlgOpenParam, DlgSaveParam, DlgOpenDriver, DlgSaveOutput, DlgOpenOutput, DlgOpenResults;

    // Handlers. A Sender that is an edit box means "take the name from it".
    void FormCreate();
    void ChooseParamFile(QObject* Sender);
    void ChooseDriver(QObject* Sender);
    void ChooseOutputFile(QObject* Sender);
    void MISaveParamClick();
    void MISaveAsParamClick();
    void MIEditParamClick();
    void MIEditStatesClick();
    void MIEditDrvClick();
    void MICalTimeClick();
    // The steady state at CalcTime from the tables' values; OK on its
    // result puts the states into the tables.
    void MICalcSSClick();
    void DisplayOutput(QObject* Sender);
    void MIViewOutFileClick();
    // A result folder of the many-run commands in the results window; a
    // folder it refuses is named in an error box and nothing of it is shown.
    void MIOpenResultsClick();
    void ShowResults(const std::string& folder);
    // Files, Recent Files: the lists as they are now, each entry opening its
    // file or folder as the menu item of its kind does.
    void FillRecentMenu();
    void BtnReloadClick();
    void MIExitClick();
    void MIAboutClick();
    void MINormalRunClick();
    void MISpecialRunClick();
    // Run then repeats the driver cycle (the repeat interval) until the
    // states stop drifting.
    void MIRuntoSSClick();
    bool RunToSteadyState() const { return checkedRunType_ == MIRuntoSS; }
    void UpdateMainForm();
    void BtnRunClick();

    // Time settings.
    void StartBoxChange();
    void StopBoxChange();
    void StepBoxChange();
    void MIOutTimeStepClick();

    // Checks one of the Run menu's radio items.
    void CheckRunType(QAction* item);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Asks about unsaved parameter edits; false keeps the program open.
    bool MayClose();
    void ReadTimeBox(platform::TEdit* box, double& setting);
    void RepairOutputStep();
    void ShowRunError(const std::string& message);

    QAction* checkedRunType_ = nullptr;
    bool closeConfirmed_ = false;
    bool shown_ = false;
    friend class TMainRunObserver;
};

extern TMainForm* MainForm;
