// The series chooser and the axis dialog, opened from the output window's
// Chart menu; and dezaplot, the same chart drawn into a picture.
#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QWindow>
#include <QtTest/QTest>
#include <cstdlib>

#include "files/numforms.h"
#include "platform/controls.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "viewer/ScaleDlg.h"
#include "viewer/SeriesForm.h"
#include "charts/chart.h"
#include "viewer/display.h"
#include "viewer/serieslist.h"
#include "viewer/viewersupport.h"

using platform::MsgKind;
using testsupport::ReadFile;
using testsupport::SelectSeries;
using testsupport::WriteOutputFile;

namespace {

// Every test here shares one output file of four rows at times 10, 20, 30 and 40. Column 8 holds
// 10 - r, so it reads 10, 9, 8, 7 over rows 0 to 3. Every other column c holds c + 0.5 * r.
class ChartDialogs : public testsupport::ViewerTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so the fixture's temporary folder and window are ready
        // before the file is named and written there.
        ViewerTest::SetUp();
        // The file is written afresh for each test, so no test sees rows another one changed.
        file = dir.File("dialogs.out");
        // Column 8 ("Bacterial carbon @0") falls from row to row.
        WriteOutputFile(file, {10, 20, 30, 40}, [](int r, int c) { return c == 8 ? 10.0 - r : c + 0.5 * r; });
    }
    // Each test works on the one global output window.
    TFmDisplayData& d() { return *FmDisplayData; }
    // Clicks an item by its exact text as a user would, so the list's own rules apply: one choice
    // replaces another in the independent chooser, and a click toggles in the dependent one.
    static void Click(TSeriesList* list, const QString& text)
    {
        // A missing text yields a null item, and the assertion ends this helper before the click.
        QListWidgetItem* item = list->findItems(text, Qt::MatchExactly).value(0);
        ASSERT_NE(item, nullptr) << text.toStdString();
        // The item must be scrolled into view, or its rectangle lies outside the viewport and the
        // click lands on nothing.
        list->scrollToItem(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(item).center());
    }
    // Leaving a box or the radio group only acts in an active window. Asserting activation makes
    // the later setFocus calls produce real focus-out events.
    static void Activate(QWidget* w)
    {
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }
    // Opens the chooser from the window's menu item and works it.
    void Choose(QAction* item, const std::function<void()>& act)
    {
        // The dialog runs modally inside the menu item's trigger, so its handler must be
        // registered first. The handler returns the dialog's own result after the act, so OK or
        // Cancel clicked inside the act decides what the modal call reports.
        dialogs->ExpectModal("FmSeries", [act](QDialog*) {
            act();
            return FmSeries->result();
        });
        // The trigger returns only after the handler has closed the dialog.
        item->trigger();
    }
    // Same pattern as Choose, for the axis dialog opened from the scale items.
    void Scale(QAction* item, const std::function<void()>& act)
    {
        dialogs->ExpectModal("DlgScale", [act](QDialog*) {
            act();
            return DlgScale->result();
        });
        item->trigger();
    }
    std::string file;
};

TEST_F(ChartDialogs, IndependentChooserPicksOneSeriesAndTheNextUpdatePlotsAgainstIt)
{
    // With false the window is laid out for the chart; the body runs while it is shown.
    Show(file, false, [&] {
        SelectSeries(d().LbxSeries, {"Dissolved Org Carbon @0"});
        Choose(d().MIDefineX, [&] {
            EXPECT_EQ(FmSeries->windowTitle(), "Independent Axis - Choose one series.");
            // 113 items: Time plus every driver, state and process column.
            EXPECT_EQ(FmSeries->LbxChooseSeries->count(), 113);
            // The chooser opens with the current X, Time, selected.
            EXPECT_EQ(FmSeries->LbxChooseSeries->SelectedTexts(), QStringList{"Time"});
            FmSeries->BtnClearSelection->click();
            EXPECT_TRUE(FmSeries->LbxChooseSeries->SelectedTexts().isEmpty());
            FmSeries->OKBtn->click();
        });
        // OK with nothing selected keeps the old X, yet the window still records that the X axis
        // was chosen.
        EXPECT_EQ(d().GetXSeries(), "Time");  // nothing chosen: unchanged
        EXPECT_TRUE(d().XAxisChosen);

        Choose(d().MIDefineX, [&] {
            Click(FmSeries->LbxChooseSeries, "Carbon in predator @0");
            Click(FmSeries->LbxChooseSeries, "Bacterial carbon @0");  // one only: replaces the first
            EXPECT_EQ(FmSeries->LbxChooseSeries->SelectedTexts(), QStringList{"Bacterial carbon @0"});
            FmSeries->OKBtn->click();
        });
        EXPECT_EQ(d().GetXSeries(), "Bacterial carbon @0");
        // The chart changes at the next update, not before.
        EXPECT_EQ(d().ChOutput->xAxis->label(), "Time");
        // Column 8's values 10, 9, 8, 7 become the keys. The graph holds them sorted by key, so
        // they read back as 7 to 10.
        d().BtnUpdateChart->click();
        EXPECT_EQ(d().ChOutput->xAxis->label(), "Bacterial carbon @0");
        std::vector<double> keys;
        for (auto it = d().ChOutput->Series[0]->data()->constBegin(); it != d().ChOutput->Series[0]->data()->constEnd();
             ++it)
            keys.push_back(it->key);
        EXPECT_EQ(keys, (std::vector<double>{7, 8, 9, 10}));

        // Cancel changes nothing.
        Choose(d().MIDefineX, [&] {
            // Time is selected only in the chooser, and Cancel throws it away.
            Click(FmSeries->LbxChooseSeries, "Time");
            FmSeries->CancelBtn->click();
        });
        EXPECT_EQ(d().GetXSeries(), "Bacterial carbon @0");
    });
}

TEST_F(ChartDialogs, DependentChooserShowsTheWindowsSelectionAndOKCarriesItBack)
{
    Show(file, false, [&] {
        // Twelve selected in the window: the update before the chooser says
        // so and keeps the first ten.
        QStringList selected;
        // Items 0, 3, …, 33 give twelve selections spread over the alphabetical list.
        for (int i = 0; i < 12; ++i) {
            d().LbxSeries->item(i * 3)->setSelected(true);
            selected << d().LbxSeries->item(i * 3)->text();
        }
        // Registered before Choose, because the update that runs ahead of the chooser reports the
        // limit.
        dialogs->ExpectMessage(MsgKind::Error, "Cannot display series. Maximum is 10 series.");
        Choose(d().MIDefineY, [&] {
            EXPECT_EQ(FmSeries->windowTitle(), "Dependent Axis - Choose series.");
            // Only the first ten of the twelve reach the chooser.
            EXPECT_EQ(FmSeries->LbxChooseSeries->SelectedTexts(), selected.mid(0, 10));
            FmSeries->BtnClearSelection->click();
            Click(FmSeries->LbxChooseSeries, "Bacterial carbon @0");
            Click(FmSeries->LbxChooseSeries, "Time");
            Click(FmSeries->LbxChooseSeries, "Dissolved Org Carbon @0");
            Click(FmSeries->LbxChooseSeries, "Time");  // a click toggles
            FmSeries->OKBtn->click();
        });
        // Choosing the dependent series turns the independent choice off again.
        EXPECT_FALSE(d().XAxisChosen);
        // OK writes the chooser's selection back to the window's list, in the list's order.
        EXPECT_EQ(d().LbxSeries->SelectedTexts(), (QStringList{"Bacterial carbon @0", "Dissolved Org Carbon @0"}));
        d().BtnUpdateChart->click();
        EXPECT_EQ(d().NumSeries, 2);
        // The second plotted series follows the list order, not the order of the clicks.
        EXPECT_EQ(d().ChOutput->Series[1]->name(), "Dissolved Org Carbon @0");

        // Clearing and then cancelling leaves the window's two selections in place.
        Choose(d().MIDefineY, [&] {
            FmSeries->BtnClearSelection->click();
            FmSeries->CancelBtn->click();
        });
        EXPECT_EQ(d().LbxSeries->SelectedTexts().size(), 2);
    });
}

TEST_F(ChartDialogs, AxisDialogShowsWhatTheUpdateGaveEachAxis)
{
    Show(file, false, [&] {
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0"});
        Scale(d().MIScaleY, [&] {
            EXPECT_EQ(DlgScale->windowTitle(), "Dependent Axis");
            // The update scaled the dependent axis itself, from 0 to column 8's largest value, 10,
            // so Auto Scale is off. The increment box holds 0 and stays hidden.
            EXPECT_FALSE(DlgScale->CBAuto->isChecked());
            EXPECT_TRUE(DlgScale->RbLinear->isChecked());
            EXPECT_EQ(DlgScale->EdMinValue->text(), "0");
            EXPECT_EQ(DlgScale->EdMaxValue->text(), "10");
            EXPECT_EQ(DlgScale->EdIncrem->text(), "0");
            EXPECT_FALSE(DlgScale->EdIncrem->isVisible());
            DlgScale->CancelBtn->click();
        });
        Scale(d().MIScaleX, [&] {
            EXPECT_EQ(DlgScale->windowTitle(), "Independent Axis");
            // The independent axis is automatic and spans the times 10 to 40.
            EXPECT_TRUE(DlgScale->CBAuto->isChecked());
            EXPECT_EQ(DlgScale->EdMinValue->text(), "10");
            EXPECT_EQ(DlgScale->EdMaxValue->text(), "40");
            // A typed minimum unchecks Auto Scale when the box is left;
            // checking it again before OK scales automatically.
            Activate(DlgScale);
            DlgScale->EdMinValue->setFocus();
            Type(DlgScale->EdMinValue, "15");
            DlgScale->EdMaxValue->setFocus();
            // Moving focus away from the minimum box is what unchecks Auto Scale, not the typing
            // itself.
            EXPECT_FALSE(DlgScale->CBAuto->isChecked());
            DlgScale->CBAuto->setChecked(true);
            DlgScale->OKBtn->click();
        });
        // Auto Scale checked again wins over the typed 15, so the minimum stays at the first time,
        // 10.
        EXPECT_TRUE(d().ChOutput->Axis(true).automatic);
        EXPECT_EQ(d().ChOutput->Axis(true).minimum, 10);
        // Leaving a box without typing changes nothing.
        Scale(d().MIScaleX, [&] {
            Activate(DlgScale);
            DlgScale->EdMinValue->setFocus();
            DlgScale->EdMaxValue->setFocus();
            // Focus passing through the box with no typing leaves Auto Scale checked.
            EXPECT_TRUE(DlgScale->CBAuto->isChecked());
            DlgScale->CancelBtn->click();
        });
    });
}

TEST_F(ChartDialogs, AxisDialogSetsARangeUntilTheNextUpdate)
{
    // Each case is axis, typed minimum, typed maximum, and the range expected after OK. A reversed
    // pair is swapped, an equal pair is widened by 1e-10, E notation is read, and spaces around "
    // 12 " are ignored before the swap.
    const struct {
        bool isX;
        const char *min, *max;
        double expMin, expMax;
    } cases[] = {
        {false, "10", "2", 2, 10},
        {false, "3", "3", 3, 3 + 1e-10},
        {true, "-5", "2.5E2", -5, 250},
        {true, " 12 ", "11", 11, 12},
    };
    Show(file, false, [&] {
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0"});
        for (const auto& c : cases) {
            // The dialog is opened anew for each case, taking the range left by the previous one.
            Scale(c.isX ? d().MIScaleX : d().MIScaleY, [&] {
                Activate(DlgScale);
                DlgScale->EdMinValue->setFocus();
                Type(DlgScale->EdMinValue, c.min);
                DlgScale->EdMaxValue->setFocus();
                Type(DlgScale->EdMaxValue, c.max);
                // A real mouse click moves focus off the maximum box, as it would for a user,
                // before OK takes the values.
                QTest::mouseClick(DlgScale->OKBtn, Qt::LeftButton);
            });
            const TAxisScale& a = d().ChOutput->Axis(c.isX);
            // A typed range clears both automatic flags.
            EXPECT_FALSE(a.automatic || a.autoMaximum) << c.min;
            EXPECT_EQ(a.minimum, c.expMin) << c.min;
            EXPECT_EQ(a.maximum, c.expMax) << c.min;
            EXPECT_EQ(DlgScale->result(), QDialog::Accepted);
        }
        // The next update scales both axes again; the dependent one from 0.
        d().BtnUpdateChart->click();
        // The update rescales both axes: the dependent one from 0 to 10, the independent one back
        // to automatic.
        EXPECT_EQ(d().ChOutput->Axis(false).minimum, 0);
        EXPECT_EQ(d().ChOutput->Axis(false).maximum, 10);
        EXPECT_TRUE(d().ChOutput->Axis(true).automatic);
        // Auto Scale on the dependent axis: from 0 to the largest value.
        Scale(d().MIScaleY, [&] {
            // With Auto Scale checked the typed 5 is ignored and the axis starts at 0.
            DlgScale->EdMinValue->setText("5");
            DlgScale->CBAuto->setChecked(true);
            DlgScale->OKBtn->click();
        });
        EXPECT_EQ(d().ChOutput->Axis(false).minimum, 0);
    });
}

// Refused text keeps the dialog open at its box, so that it can be put right.
TEST_F(ChartDialogs, AxisDialogRefusesTextThatIsNoNumberAndStaysOpenAtItsBox)
{
    // Letters, an empty box and a comma decimal are all refused by the number parser.
    const char* texts[] = {"abc", "", "1,5"};
    Show(file, false, [&] {
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0"});
        for (const char* text : texts) {
            for (const bool minimum : {false, true}) {
                // The box is picked before the dialog opens; the pointer is used inside the
                // handler.
                platform::TEdit* box = minimum ? DlgScale->EdMinValue : DlgScale->EdMaxValue;
                Scale(d().MIScaleY, [&] {
                    box->setText(text);
                    // Auto Scale is off, so the typed text is read and checked.
                    DlgScale->CBAuto->setChecked(false);
                    // Expected before OK, which shows the error while the dialog is still open.
                    dialogs->ExpectMessage(MsgKind::Error,
                                           QString("'%1' is not a valid floating point value").arg(text));
                    DlgScale->OKBtn->click();
                    EXPECT_TRUE(DlgScale->isVisible());
                    // Focus is returned to the refused box so it can be corrected.
                    EXPECT_EQ(DlgScale->focusWidget(), box);
                    // Put right, it is taken.
                    box->setText(minimum ? "1" : "9");
                    DlgScale->OKBtn->click();
                });
                EXPECT_EQ(DlgScale->result(), QDialog::Accepted);
                // The other box keeps what the update gave. A corrected minimum gives 1 to 10; a
                // corrected maximum gives 0 to 9.
                EXPECT_EQ(d().ChOutput->Axis(false).minimum, minimum ? 1 : 0);
                EXPECT_EQ(d().ChOutput->Axis(false).maximum, minimum ? 10 : 9);
                // The update resets the range to 0 to 10, so each round starts from the same
                // state.
                d().BtnUpdateChart->click();
            }
        }
    });
}

// Zero and below have no place on a logarithmic axis: the chart counts the
// points it leaves out, and the axis dialog keeps its minimum above zero.
TEST_F(ChartDialogs, ALogarithmicAxisCountsThePointsItCannotShowAndStartsAboveZero)
{
    Show(file, false, [&] {
        // As cumulative change "Bacterial carbon @0" is 0, -1, -2, -3 and
        // "Dissolved Org Carbon @0" 0, 0.5, 1, 1.5: five points at or below 0.
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0", "Dissolved Org Carbon @0"});
        // Value type 2 is cumulative change. That gives four points at or below 0 for the falling
        // column and one for the other, which is five in all.
        d().RbValueType[2]->click();
        d().BtnUpdateChart->click();
        EXPECT_FALSE(d().ChOutput->LogNote->visible());
        // The first argument selects the dependent axis, as with Axis(false).
        d().SetLogScale(false, true);
        EXPECT_TRUE(d().ChOutput->LogNote->visible());
        EXPECT_EQ(d().ChOutput->LogNote->text(), "5 points at or below zero are not drawn on the logarithmic axis.");
        Scale(d().MIScaleY, [&] {
            // 0.5 is the smallest plotted value above zero.
            EXPECT_EQ(DlgScale->EdMinValue->text(), "0.5");  // where the axis starts
            DlgScale->EdMinValue->setText("-1");
            DlgScale->CBAuto->setChecked(false);
            // Registered before OK, which refuses -1 and keeps the dialog open at the minimum box.
            dialogs->ExpectMessage(MsgKind::Error,
                                   "A logarithmic axis shows only values above zero. Enter a minimum above zero.");
            DlgScale->OKBtn->click();
            EXPECT_TRUE(DlgScale->isVisible());
            EXPECT_EQ(DlgScale->focusWidget(), DlgScale->EdMinValue);
            DlgScale->EdMinValue->setText("0.25");
            DlgScale->OKBtn->click();
        });
        EXPECT_EQ(d().ChOutput->Axis(false).minimum, 0.25);
        // Linear again: the box shows the range's own minimum and the note goes.
        d().SetLogScale(false, false);
        EXPECT_FALSE(d().ChOutput->LogNote->visible());
        // The update recomputes the points, and switching back to logarithmic counts the same
        // five.
        d().BtnUpdateChart->click();
        d().SetLogScale(false, true);
        EXPECT_EQ(d().ChOutput->LogNote->text(), "5 points at or below zero are not drawn on the logarithmic axis.");
        // Choosing logarithmic in the dialog puts the start in the box too.
        d().SetLogScale(false, false);
        Scale(d().MIScaleY, [&] {
            // On a linear axis the box shows the range's minimum, -3, the lowest cumulative value.
            EXPECT_EQ(DlgScale->EdMinValue->text(), "-3");
            Activate(DlgScale);
            // The radio button needs focus first, so that moving focus to the maximum box counts
            // as leaving the group and the box is refilled with 0.5.
            DlgScale->RbLogarithmic->setFocus();
            DlgScale->RbLogarithmic->click();
            DlgScale->EdMaxValue->setFocus();
            EXPECT_EQ(DlgScale->EdMinValue->text(), "0.5");
            DlgScale->CancelBtn->click();
        });
    });
}

TEST_F(ChartDialogs, LogarithmicAxisTakesEffectOnLeavingTheGroupAndSurvivesCancelAndUpdates)
{
    Show(file, false, [&] {
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0"});
        Scale(d().MIScaleY, [&] {
            Activate(DlgScale);
            DlgScale->RbLogarithmic->setFocus();
            DlgScale->RbLogarithmic->click();
            // The click alone does not change the chart; leaving the group does.
            EXPECT_FALSE(d().ChOutput->Axis(false).logarithmic);  // not yet
            DlgScale->EdMinValue->setFocus();
            EXPECT_TRUE(d().ChOutput->Axis(false).logarithmic);
            DlgScale->CancelBtn->click();
        });
        // Cancel does not undo a scale type already applied on leaving the group.
        EXPECT_TRUE(d().ChOutput->Axis(false).logarithmic);
        // The scale type reaches the chart's y axis itself, not only the stored settings.
        EXPECT_EQ(d().ChOutput->yAxis->scaleType(), QCPAxis::stLogarithmic);
        d().BtnUpdateChart->click();
        EXPECT_TRUE(d().ChOutput->Axis(false).logarithmic);
        // The range starts at 0, which a logarithmic axis cannot show: it
        // starts at the smallest value plotted (7) instead, with room for the
        // marker.
        EXPECT_EQ(d().ChOutput->Axis(false).minimum, 0);
        EXPECT_LT(d().ChOutput->yAxis->range().lower, 7);
        EXPECT_GT(d().ChOutput->yAxis->range().lower, 6);
        Scale(d().MIScaleY, [&] {
            // The reopened dialog reflects the logarithmic choice.
            EXPECT_TRUE(DlgScale->RbLogarithmic->isChecked());
            DlgScale->CancelBtn->click();
        });
        // The independent axis keeps its own, linear, setting.
        EXPECT_FALSE(d().ChOutput->Axis(true).logarithmic);
    });
}

// dezaplot --------------------------------------------------------------------

struct PlotRun {
    // status is the program's exit code, or -1 when it did not exit normally.
    int status;
    std::string out, err;
};

// Runs the dezaplot program through the shell, so callers quote paths with single quotes
// themselves. Its output and errors are redirected to files in the test folder and read back.
PlotRun RunDezaplot(const testsupport::TempDir& dir, const std::string& args)
{
    const std::string out = dir.File("plot.stdout"), err = dir.File("plot.stderr");
    // args are pasted in unchanged, after the program path.
    const std::string cmd = std::string(DEZAPLOT_PATH) + " " + args + " >" + out + " 2>" + err;
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status here; WIFEXITED fails when the program was stopped by a
    // signal, giving -1.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
}

// Counts the pixels of exactly one colour, ignoring alpha. For example, qRgb(255, 0, 0) is
// 0xffff0000 and masks to 0xff0000.
int CountPixels(const QImage& image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
    return n;
}

// A window manager keeps a dialog above the window it belongs to and brings
// that window up with it: the chart's dialogs must belong to the output
// window, or the main window comes up over the maximized chart with them.
TEST_F(ChartDialogs, TheChartsDialogsBelongToTheOutputWindow)
{
    // The main window is shown so that there is another window the dialogs could wrongly belong
    // to.
    MainForm->show();
    Show(file, false, [&] {
        QWindow* output = d().windowHandle();
        // The output window needs a native window for a dialog to name it as its parent.
        ASSERT_NE(output, nullptr);
        // The assertion inside the lambda ends only the lambda, and the check then goes on to the
        // next dialog.
        const auto belongs = [output](QDialog* dialog) {
            ASSERT_NE(dialog->windowHandle(), nullptr);
            EXPECT_EQ(dialog->windowHandle()->transientParent(), output) << dialog->objectName().toStdString();
        };
        Choose(d().MIDefineY, [&] {
            belongs(FmSeries);
            FmSeries->CancelBtn->click();
        });
        Scale(d().MIScaleY, [&] {
            belongs(DlgScale);
            DlgScale->CancelBtn->click();
        });
    });
}

TEST_F(ChartDialogs, DezaplotDrawsTheRequestedSeriesAtTheRequestedSize)
{
    const std::string png = dir.File("plot.png");
    // Two series by name, a PNG path and a size given as width by height.
    const PlotRun r = RunDezaplot(dir, "'" + file + "' --series 'Bacterial carbon @0,Dissolved Org Carbon @0' --png '" +
                                           png + "' --size 640x400");
    // On failure the program's error output is printed.
    ASSERT_EQ(r.status, 0) << r.err;
    const QImage image(QString::fromStdString(png));
    ASSERT_EQ(image.size(), QSize(640, 400));
    // Series 1 draws red squares, series 2 green circles; series 4's blue is
    // not there.
    EXPECT_GT(CountPixels(image, qRgb(255, 0, 0)), 20);
    // More than 20 pixels of each colour makes the count safe against stray antialiased pixels.
    EXPECT_GT(CountPixels(image, qRgb(0, 128, 0)), 20);
    EXPECT_EQ(CountPixels(image, qRgb(0, 0, 255)), 0);

    // Status 1 marks data that cannot be plotted; status 2 marks wrong arguments. message is
    // looked for within the error output.
    const struct {
        std::string args;
        int status;
        const char* message;
    } failures[] = {
        {"'" + file + "' --series 'No such' --png " + png, 1, "no series named 'No such'"},
        {"'" + file + "' --series Time --x Nothing --png " + png, 1, "no series named 'Nothing'"},
        {dir.File("missing.out") + " --series Time --png " + png, 1, "File not found"},
        {"'" + file + "' --series Time", 2, "--png is required"},
        {"'" + file + "' --series Time --as percent --png " + png, 2, "--as"},
        {"'" + file + "' --series Time --size 10x10 --png " + png, 2, "--size"},
        {"'" + file + "' --series a,b,c,d,e,f,g,h,i,j,k --png " + png, 2, "at most 10 series"},
        {"'" + file + "' --series 'Carbon in predator @0' --as relative --png " + dir.File("zero.png"), 1,
         "Cannot update chart. Invalid series."},
    };
    // The file is rewritten after the first plot: column 9 holds the row, 0 then 1, so "Carbon in
    // predator @0" starts at 0 and the last case's relative change fails. The other columns hold
    // 1.
    WriteOutputFile(file, {10, 20}, [](int row, int c) { return c == 9 ? row : 1.0; });
    for (const auto& f : failures) {
        // Each case runs on its own and is judged by its exit status and by its message appearing
        // anywhere in the error output.
        const PlotRun run = RunDezaplot(dir, f.args);
        EXPECT_EQ(run.status, f.status) << f.args;
        EXPECT_NE(run.err.find(f.message), std::string::npos) << f.args << ": " << run.err;
    }
}

}  // namespace
