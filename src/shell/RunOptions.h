// Chooses a normal or a special run and sets the special-run options.
#pragma once

#include <QDialog>
#include <functional>

#include "platform/controls.h"

class QCheckBox;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

class TFmRunOptions : public QDialog {
public:
    explicit TFmRunOptions(QWidget* parent = nullptr);

    QGroupBox* RgRunType;
    QRadioButton* RbNormal;  // item 0
    QRadioButton* RbSpecial;  // item 1
    QCheckBox* CbRepeatDrivers;
    platform::TEdit* EdRepeatDriveTime;
    QLabel* LblTimeUnit1;
    QCheckBox* CbResetStates;
    platform::TEdit* EdResetStateTime;
    QLabel* LblTimeUnit2;
    QPlainTextEdit* MmInfo;
    QPushButton* BtnClose;

    // What the main window must follow, wired where the windows are made:
    // the run type shown (true: special) and a forced return to a normal run.
    std::function<void(bool special)> OnRunTypeShown;
    std::function<void()> OnNormalRun;

    void FormCreate();
    void FormShow();
    void RgRunTypeClick();
    void CbRepeatDriversClick();
    void CbResetStatesClick();
    void EdRepeatDriveTimeChange();
    void EdResetStateTimeChange();
    void EdRepeatDriveTimeExit();
    void EdResetStateTimeExit();
    void BtnCloseClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowRunType(bool special);
    void IntervalExit(platform::TEdit* edit, int32_t& interval, const char* message);
};

extern TFmRunOptions* FmRunOptions;
