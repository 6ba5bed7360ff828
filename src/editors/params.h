// The parameter editor: one coloured page per process that owns parameters,
// with the process's value recalculated from the driver file at CalcTime.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <vector>

class TzelPageControl;
class TzelTabSheet;

class TFmParameter : public QDialog {
public:
    explicit TFmParameter(QWidget* parent = nullptr);
    ~TFmParameter() override;

    QWidget* PnBottom;
    QPushButton *BtnUpdateProc, *BtnShowAllProcess, *BtnOK, *BtnClose;

    // The process shown on each page, in page order.
    std::vector<int> PageProcess;
    TzelTabSheet* Page(int index) const;

    void FormCreate();
    void FormDestroy();
    void FormShow(QObject* Sender);
    // Stores every page's values, or none when a cell does not read as a
    // number (that cell is shown and the conversion error raised).
    void updateparams();
    void CalculateProcesses();
    bool UpdateProcesses();
    void BtnUpdateProcClick();
    void BtnShowAllProcessClick();
    void BtnOKClick();
    void BtnCloseClick();
    bool StringGridSelectCell(int col, int row) const;

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void HideProcessTable();
};

extern TFmParameter* FmParameter;
extern TzelPageControl* ParamPages;
// The user agreed, during this showing, that values may be stored before
// the editor closes.
extern bool UpdateConfirmed;
