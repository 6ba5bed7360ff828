#pragma once

#include "shell/standin.h"

class TFmParameter : public TStandIn {
public:
    explicit TFmParameter(QWidget* parent = nullptr) : TStandIn("FmParameter", "Parameters", parent) {}

};

extern TFmParameter* FmParameter;
