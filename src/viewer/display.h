#pragma once

#include <string>

#include "shell/standin.h"

class TFmDisplayData : public TStandIn {
public:
    explicit TFmDisplayData(QWidget* parent = nullptr) : TStandIn("FmDisplayData", "Output", parent) {}

    std::string OutFileName;   // the file shown
    bool ShowTable = false;    // table, or chart
    bool NeedsReload = false;  // read the file again before the next showing
    double OutputStep = 0.0;
    void SetOutputStep(double step)
    {
        OutputStep = step;
        NeedsReload = true;
    }
};

extern TFmDisplayData* FmDisplayData;
