/*
 * A dialog that chooses series from the display window's table for one axis, read through
 * FmDisplayData. XAxisChosen, set by ChooseSeries before showing it, picks the mode. For X the
 * list allows one row, preselected by matching GetXSeries's text. For Y the list allows many and
 * mirrors the main list LbxSeries row by row. OK copies the choice back through SetXSeries or into
 * LbxSeries's selection, and the plotting itself waits for the main window's next update. Rows
 * pair by index because FillListBox fills both lists.
 */
#include "viewer/SeriesForm.h"

#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/platform.h"
#include "viewer/display.h"
#include "viewer/serieslist.h"

using platform::Guarded;

// ChooseSeries opens the dialog through this pointer.
TFmSeries* FmSeries = nullptr;

TFmSeries::TFmSeries(QWidget* parent) : QDialog(parent)
{
    setObjectName("FmSeries");
    setWindowTitle("Choose series");
    resize(393, 297);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    layout->addWidget(Panel1, 1);
    auto* inner = new QVBoxLayout(Panel1);
    inner->setContentsMargins(4, 4, 4, 4);
    LbxChooseSeries = new TSeriesList(Panel1);
    LbxChooseSeries->setObjectName("LbxChooseSeries");
    inner->addWidget(LbxChooseSeries);
    Panel2 = new QWidget(this);
    Panel2->setObjectName("Panel2");
    Panel2->setFixedHeight(37);
    layout->addWidget(Panel2);
    // Centres the 24-pixel buttons in the 37-pixel panel: top = 13 / 2 = 6.
    const int top = (37 - 24) / 2;
    BtnClearSelection = new QPushButton("Clear Selection", Panel2);
    BtnClearSelection->setObjectName("BtnClearSelection");
    BtnClearSelection->setGeometry(48, top, 80, 24);
    OKBtn = new QPushButton("OK", Panel2);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(195, top, 75, 24);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", Panel2);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(280, top, 75, 24);
    // The buttons stay in the window and a few rows of the list above them.
    setMinimumSize(CancelBtn->geometry().right() + 1 + 8, Panel2->height() + 4 * 16 + 16);
    connect(BtnClearSelection, &QPushButton::clicked, this, Guarded([this] { BtnClearSelectionClick(); }));
    // accept runs only after OKBtnClick returns, so an error raised while copying the choice back
    // leaves the dialog open.
    connect(OKBtn, &QPushButton::clicked, this, Guarded([this] {
                OKBtnClick();
                accept();
            }));
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TFmSeries::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only a show made by code refills the list; a spontaneous one, such as a restore, keeps the
    // rows the user has chosen.
    if (!event->spontaneous()) platform::Guard([this] { FormShow(); });
}

void TFmSeries::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The column count follows the dialog's width on every resize.
    platform::Guard([this] { FormResize(); });
}

void TFmSeries::FormShow()
{
    TFmDisplayData& d = *FmDisplayData;
    // Refilled on each show, so the list holds the table's current labels in sorted order.
    d.FillListBox(LbxChooseSeries);
    if (d.XAxisChosen) {
        setWindowTitle("Independent Axis - Choose one series.");
        LbxChooseSeries->SetMultiSelect(false);
        const QString x = QString::fromStdString(d.GetXSeries());
        // Matched by text. When no label equals the X series, no row is selected.
        for (int i = 0; i < LbxChooseSeries->count(); ++i)
            if (LbxChooseSeries->item(i)->text() == x) {
                LbxChooseSeries->setCurrentRow(i);
                LbxChooseSeries->item(i)->setSelected(true);
                break;
            }
    } else {
        setWindowTitle("Dependent Axis - Choose series.");
        LbxChooseSeries->SetMultiSelect(true);
        // Bounded by both counts, so a list longer than the other does not index past the shorter
        // one.
        for (int i = 0; i < LbxChooseSeries->count() && i < d.LbxSeries->count(); ++i)
            LbxChooseSeries->item(i)->setSelected(d.LbxSeries->item(i)->isSelected());
    }
    FormResize();
}

void TFmSeries::OKBtnClick()
{
    TFmDisplayData& d = *FmDisplayData;
    if (d.XAxisChosen) {
        // The list is single-select here, so at most one text is applied. With nothing selected
        // the X series stays as it was.
        for (const QString& text : LbxChooseSeries->SelectedTexts()) d.SetXSeries(text.toStdString());
        return;
    }
    // What the chooser shows becomes the window's choice for the next update.
    for (int i = 0; i < LbxChooseSeries->count() && i < d.LbxSeries->count(); ++i)
        d.LbxSeries->item(i)->setSelected(LbxChooseSeries->item(i)->isSelected());
}

// Clears only this dialog's list; LbxSeries changes only if OK is then pressed.
void TFmSeries::BtnClearSelectionClick() { FmDisplayData->ClearSelection(LbxChooseSeries); }

void TFmSeries::FormResize()
{
    // Does nothing until FmDisplayData is set. The column count is the window width / 200,
    // rounded, and at least 1: for example, 393 gives 1.965, which rounds to 2 columns.
    if (FmDisplayData) FmDisplayData->SetListColumns(LbxChooseSeries);
}
