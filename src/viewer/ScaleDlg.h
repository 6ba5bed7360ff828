#pragma once

#include "shell/standin.h"

class TDlgScale : public TStandIn {
public:
    explicit TDlgScale(QWidget* parent = nullptr) : TStandIn("DlgScale", "Axis Parameters", parent) {}

};

extern TDlgScale* DlgScale;
