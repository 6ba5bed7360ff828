#pragma once

#include "shell/standin.h"

class TFmSeries : public TStandIn {
public:
    explicit TFmSeries(QWidget* parent = nullptr) : TStandIn("FmSeries", "Choose series", parent) {}

};

extern TFmSeries* FmSeries;
