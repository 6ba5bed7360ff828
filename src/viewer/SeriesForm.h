// Chooses the series plotted along X (one) or shows and changes the series
// chosen for plotting (many).
#pragma once

#include <QDialog>

class QPushButton;
class QWidget;
class TSeriesList;

class TFmSeries : public QDialog {
public:
    explicit TFmSeries(QWidget* parent = nullptr);

    QWidget *Panel1, *Panel2;
    TSeriesList* LbxChooseSeries;
    QPushButton *BtnClearSelection, *OKBtn, *CancelBtn;

    void FormShow();
    void OKBtnClick();
    void BtnClearSelectionClick();
    void FormResize();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

extern TFmSeries* FmSeries;
