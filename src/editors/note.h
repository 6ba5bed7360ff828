// The driver editor: the current driver file as plain text in 26-character
// columns, saved back as the next driver file.
#pragma once

#include <QDialog>
#include <functional>

#include "platform/platform.h"

class QObject;
class QPlainTextEdit;
class QPushButton;
class QWidget;

class TFmNote : public QDialog {
public:
    explicit TFmNote(QWidget* parent = nullptr);

    QPlainTextEdit* MoDrivers;
    QWidget* PnButtons;
    QPushButton *BtnChooseFile, *BtnSaveFile, *BtnClose;
    platform::TFileDialog DlgSaveDriver;

    // The main window's driver choice from its dialog, wired where the
    // windows are made; `sender` is the button asking.
    std::function<void(QObject* sender)> OnChooseDriver;

    // Fills the memo from the model's driver table and the driver file.
    void FormActivate();
    // Writes the memo to a file the user names, then closes with OK. The
    // window stays open when the user cancels the file dialog (false) or the
    // file cannot be written (raises; the old file is left as it was).
    bool BtnSaveFileClick();
    void BtnChooseFileClick();
    void BtnCloseClick();

    // Escape and the title-bar button go through BtnCloseClick's question.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool SaveDriverFile();
    bool saved_ = false;  // a file was written during this showing
};

extern TFmNote* FmNote;
