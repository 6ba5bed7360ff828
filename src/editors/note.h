#pragma once

#include "shell/standin.h"

class TFmNote : public TStandIn {
public:
    explicit TFmNote(QWidget* parent = nullptr) : TStandIn("FmNote", "Drivers", parent) {}

};

extern TFmNote* FmNote;
