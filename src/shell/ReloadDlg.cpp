/*
 * A fixed-size dialog with two check boxes that, on OK, reads the current parameter file into
 * scratch arrays and copies back only the ticked kinds of values: parameters, state variables, or
 * both. Reading into temporaries first means a failed read changes nothing in ParamVars or
 * StateVars. OK closes the dialog whether or not the read worked, so the caller learns only that
 * it was accepted.
 */
#include "shell/ReloadDlg.h"

#include <QCheckBox>
#include <QFrame>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "files/fileio.h"
#include "model/stypes.h"
#include "platform/controls.h"
#include "platform/platform.h"

TDlgReload* DlgReload = nullptr;

TDlgReload::TDlgReload(QWidget* parent) : QDialog(parent)
{
    setObjectName("DlgReload");
    setWindowTitle("Dialog");
    setFixedSize(313, 179);
    Bevel1 = new QFrame(this);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Bevel1->setGeometry(8, 8, 297, 121);
    MoDirections = platform::MakeTextBlock(this, "MoDirections", {25, 16, 262, 57},
                                           "Choose which items to reload from the parameter file.  \n"
                                           "Changes to parameters or state variables which \n"
                                           "haven't been saved will be lost when you reload.",
                                           10, palette().color(QPalette::Window));
    CbParams = new QCheckBox("Parameters", this);
    CbParams->setObjectName("CbParams");
    CbParams->setGeometry(40, 88, 97, 17);
    // Both kinds start ticked, so OK with nothing changed reloads every value.
    CbParams->setChecked(true);
    CbState = new QCheckBox("State Variables", this);
    CbState->setObjectName("CbState");
    CbState->setGeometry(168, 88, 120, 17);
    CbState->setChecked(true);
    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(79, 140, 75, 25);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(159, 140, 75, 25);
    // Escape rejects a QDialog already, which is the Cancel button's role.
    connect(OKBtn, &QPushButton::clicked, this, [this] {
        platform::Guard([this] { OKBtnClick(); });
        // The dialog closes with OK even when the file could not be read.
        accept();
    });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TDlgReload::OKBtnClick()
{
    // The file is read into separate heap arrays rather than ParamVars and StateVars, so an
    // unticked kind keeps its current values and a read that returns false leaves both kinds
    // untouched.
    auto states = std::make_unique<statearray>();
    auto params = std::make_unique<paramarray>();
    if (!ReadParamFile(ParamFileName, ModelDef.numparam, *params, ModelDef.numstate, *states)) return;
    // Indices 1 through numstate inclusive are copied, and only each entry's value field; the rest
    // of each state entry stays as it was. The parameter loop below does the same for 1 through
    // numparam.
    if (CbState->isChecked())
        for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].value = (*states)[i].value;
    if (CbParams->isChecked())
        for (int i = 1; i <= ModelDef.numparam; ++i) ParamVars[i].value = (*params)[i].value;
}
