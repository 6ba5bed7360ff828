#pragma once

#include "platform/platform.h"
#include "shell/standin.h"

class TDataForm : public TStandIn {
public:
    explicit TDataForm(QWidget* parent = nullptr) : TStandIn("DataForm", "State Variables", parent) {}
    // Shows the table modally.
    void ShowStates() { platform::ShowModal(this); }
};

extern TDataForm* DataForm;
