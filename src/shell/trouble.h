// The parameterisation-help window: a failed run's message beside a picture.
#pragma once

#include "shell/aboutbox.h"

class QTextEdit;

class TFmTrouble : public TFmAbout {
public:
    explicit TFmTrouble(QWidget* parent = nullptr);

    QTextEdit* MmError;

    void Image1Click();
};

extern TFmTrouble* FmTrouble;
