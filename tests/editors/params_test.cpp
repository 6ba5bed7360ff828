// The parameter editor and the calculation time.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <initializer_list>

#include "editors/data.h"
#include "editors/params.h"
#include "editors/zelPageControl.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "model/equations.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "support/guitest.h"
#include "viewer/display.h"

using platform::MsgKind;
using platform::MsgResult;

namespace {

class ParamEditor : public testsupport::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        par = CopyExample("deza.par");
        drr = CopyExample("deza.drr");
        ChooseParam(par);
        ChooseDriver(drr);
        // stored is taken after both example files are chosen, so it holds the values read from
        // deza.par; tests compare ParamVars with it to show whether the editor stored anything.
        stored = ParamVars;
        // Starting unchanged with output ready lets each test see the editor's effect: OK is
        // expected to set ParamsChanged and clear OutputReady, while Cancel and Close leave both
        // as they are.
        ParamsChanged = false;
        OutputReady = true;
    }

    // Opens the editor from the Edit menu; the messages of its showing are
    // expected before `act` works it.
    void Open(std::function<void()> act, std::function<void()> expectOnShow = {})
    {
        // The expectation must be registered before the menu is triggered, because triggering
        // shows the modal dialog; the handler runs `act` inside it and returns the dialog's result
        // as its answer.
        dialogs->ExpectModal("FmParameter", [act](QDialog* d) {
            act();
            return d->result();
        });
        // Messages shown while the editor opens come before anything `act` causes, so they are
        // queued ahead of the trigger.
        if (expectOnShow) expectOnShow();
        MainForm->MIEditParam->trigger();
    }

    static platform::TStringGrid* Grid(int page) { return FmParameter->Page(page)->SgParams; }
    // The page and row of parameter `index` of ParamVars.
    static void Locate(int index, int& page, int& row)
    {
        // A page holds process k's parameters, which follow ParIndex(k) in ParamVars, so index
        // first+1..first+parameters maps to grid rows 1..parameters. For example, with ParIndex(k)
        // = 10 and 3 parameters, index 12 lands on row 2. Row 0 is the header.
        for (size_t p = 0; p < FmParameter->PageProcess.size(); ++p) {
            const int k = FmParameter->PageProcess[p];
            const int first = ParIndex(k);
            if (index > first && index <= first + ProcessVars[k].parameters) {
                page = static_cast<int>(p);
                row = index - first;
                return;
            }
        }
        FAIL() << "parameter " << index << " on no page";
    }
    static void SetValue(int index, const QString& text)
    {
        int page = 0, row = 0;
        Locate(index, page, row);
        // Column 2 holds the value; columns 0, 1 and 3 hold symbol, name and units.
        Grid(page)->SetCells(2, row, text);
    }
    static QString ValueText(int index)
    {
        int page = 0, row = 0;
        Locate(index, page, row);
        return Grid(page)->Cells(2, row);
    }
    // Update and Show All ask this before they store anything, and the answer decides whether they
    // go on. OK does not ask.
    void ExpectConfirmation(MsgResult answer = MsgResult::OK)
    {
        dialogs->ExpectMessage(MsgKind::Warning, "Previous parameter values will be lost if you proceed. Continue?",
                               answer);
    }

    std::string par, drr;
    paramarray stored;
};

TEST_F(ParamEditor, OnePageForEveryProcessWithParameters)
{
    ASSERT_EQ(ParamPages->PageCount(), 13);
    int covered = 0;
    for (int p = 0; p < ParamPages->PageCount(); ++p) {
        TzelTabSheet* page = FmParameter->Page(p);
        const int k = FmParameter->PageProcess[p];
        const Tprocessvariable& process = ProcessVars[k];
        EXPECT_GT(process.parameters, 0);
        // Process indices follow the state variables, so the first process page is named Ts1.
        EXPECT_EQ(page->objectName(), QString("Ts%1").arg(k - ModelDef.numstate));
        EXPECT_EQ(page->Caption().toStdString(), process.name);
        EXPECT_EQ(page->LblLeft->text().toStdString(), process.symbol);
        EXPECT_EQ(page->LblRight->text().toStdString(), process.units);
        const QColor tab[] = {QColor(0, 128, 0), QColor(0, 128, 128), QColor(128, 0, 0), QColor(0, 0, 128),
                              QColor(192, 192, 192)};
        // The tab colour is indexed by ptype 0..4, and only ptype 4 gets black text. Higher types
        // are not checked.
        if (process.ptype <= 4) {
            EXPECT_EQ(page->TabColor(), tab[process.ptype]) << p;
            EXPECT_EQ(page->TabFontColor(), process.ptype == 4 ? QColor(Qt::black) : QColor(Qt::white));
        }
        platform::TStringGrid* g = page->SgParams;
        // One header row plus one row per parameter.
        ASSERT_EQ(g->RowCount(), process.parameters + 1);
        EXPECT_EQ(g->Cells(2, 0), "Parameter Value");
        for (int j = 1; j <= process.parameters; ++j) {
            const Tparamvariable& param = ParamVars[ParIndex(k) + j];
            EXPECT_EQ(g->Cells(0, j).toStdString(), param.symbol);
            EXPECT_EQ(g->Cells(1, j).toStdString(), param.name);
            EXPECT_EQ(g->Cells(3, j).toStdString(), param.units);
            // The model has no header row, so grid row j is model row j-1. Only the value column
            // is selectable.
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(bool(g->model()->flags(g->model()->index(j - 1, c)) & Qt::ItemIsSelectable), c == 2);
            ++covered;
        }
    }
    EXPECT_EQ(covered, ModelDef.numparam);  // the pages together hold every parameter
    EXPECT_EQ(ParamPages->TabWidth(), 140);
}

TEST_F(ParamEditor, ShowingCalculatesTheProcessesAtTheCalculationTime)
{
    // A marker that the showing must overwrite, which proves the editor recalculated.
    ProcessVars[40].value = -99;
    Open([&] {
        EXPECT_EQ(FmParameter->windowTitle().toStdString(), "Parameters - File: " + par);
        EXPECT_EQ(FmParameter->BtnClose->text(), "&Cancel");
        // The same numbers as the model gives for the drivers in force at CalcTime.
        drivearray drivers = DriverVars;
        processarray expected = ProcessVars;
        OpenDriverFile(drr, ModelDef.numdrive, drivers, false);
        PrevDriverTime = NextDriverTime = 0;
        GetCurrentDrivers(drivers, CalcTime);
        CloseDriverFile();
        ComputeProcesses(drivers, ParamVars, StateVars, CalcTime, expected, false);
        EXPECT_EQ(ProcessVars, expected);
        EXPECT_NE(ProcessVars[40].value, -99);
        for (int p = 0; p < ParamPages->PageCount(); ++p) {
            const int k = FmParameter->PageProcess[p];
            // The label uses the same General formatting with 5 that the grid uses with 15.
            EXPECT_EQ(FmParameter->Page(p)->LblMiddle->text().toStdString(),
                      numforms::General(ProcessVars[k].value, 5));
        }
        for (int i = 1; i <= ModelDef.numparam; ++i)
            EXPECT_EQ(ValueText(i).toStdString(), numforms::General(ParamVars[i].value, 15));
        // Escape cancels. Showing alone calculates processes but stores no parameters, and output
        // stays ready.
        QTest::keyClick(FmParameter, Qt::Key_Escape);
    });
    EXPECT_EQ(ParamVars, stored);
    EXPECT_TRUE(OutputReady);
}

TEST_F(ParamEditor, ShowingWithoutCalculation)
{
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::vector<QString> warnings;
    };
    const std::string missing = dir.File("gone.drr");
    const Case cases[] = {
        {"no driver file", [] { DriverFileName.clear(); }, {"No Driver File. Process values will not be calculated."}},
        {"just-created parameter file", [] { NewParamFile = true; }, {}},
        {"just-created driver file", [] { NewDriverFile = true; }, {}},
        {"driver file gone",
         [&] { DriverFileName = missing; },
         {"Cannot read driver file. File does not exist.",
          "Invalid Parameter. Process values will not be calculated."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a calculable state, so only c.setUp makes the difference.
        DriverFileName = drr;
        NewParamFile = NewDriverFile = false;
        c.setUp();
        // No calculation happens in any case, so this 0.25 survives and appears on the label as
        // "0.25".
        for (int k = 1; k <= ModelDef.numprocess; ++k) ProcessVars[k].value = 0.25;
        Open([] { FmParameter->BtnClose->click(); },
             [&] {
                 // When two messages appear, the first is an Error about the file and the second a
                 // Warning; a single message is a Warning.
                 for (size_t i = 0; i < c.warnings.size(); ++i)
                     dialogs->ExpectMessage(i == 0 && c.warnings.size() == 2 ? MsgKind::Error : MsgKind::Warning,
                                            c.warnings[i]);
             });
        // The values left by the last calculation are shown.
        EXPECT_EQ(ProcessVars[40].value, 0.25);
        EXPECT_EQ(FmParameter->Page(0)->LblMiddle->text(), "0.25");
    }
}

// The editor opens with the focus in the first value, ready for typing; Enter
// stores the cell and leaves the editor open.
TEST_F(ParamEditor, OpensReadyForTypingAndEnterStoresTheCellWithoutClosing)
{
    // The first parameter of page 0's process, shown in grid row 1, which is model row 0 (hence
    // currentRow 0).
    const int first = ParIndex(FmParameter->PageProcess[0]) + 1;
    Open([&] {
        platform::TStringGrid* g = ParamPages->ActivePage()->SgParams;
        EXPECT_EQ(ParamPages->ActivePage(), FmParameter->Page(0));
        EXPECT_EQ(FmParameter->focusWidget(), g);
        EXPECT_EQ(g->currentRow(), 0);
        EXPECT_EQ(g->currentColumn(), 2);
        // Keys are sent to QApplication::focusWidget, so the window must really be active for the
        // focus to be where a user's typing would go.
        FmParameter->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(FmParameter));
        // Each key to whatever has the focus, as the keyboard sends it.
        for (const char c : std::string("0.125")) QTest::keyClick(QApplication::focusWidget(), c);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_TRUE(FmParameter->isVisible());
        EXPECT_EQ(g->Cells(2, 1), "0.125");
        // The grid already shows 0.125, but ParamVars keeps its value until OK.
        EXPECT_EQ(ParamVars[first], stored[first]);  // stored by OK only
        // Enter on the cell itself does not close the editor either.
        EXPECT_EQ(QApplication::focusWidget(), g);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        EXPECT_TRUE(FmParameter->isVisible());
        QTest::mouseClick(FmParameter->BtnOK, Qt::LeftButton);
    });
    EXPECT_EQ(ParamVars[first].value, 0.125);
    EXPECT_TRUE(ParamsChanged);
}

// However small the user makes it, the editor keeps its buttons in view.
TEST_F(ParamEditor, ShrunkTheEditorKeepsItsButtons)
{
    Open([&] {
        // The size is far below the layout's natural size. Each button's rectangle, mapped into
        // dialog coordinates, must still lie inside the dialog.
        FmParameter->resize(50, 50);
        QApplication::processEvents();
        for (QPushButton* b :
             {FmParameter->BtnUpdateProc, FmParameter->BtnShowAllProcess, FmParameter->BtnOK, FmParameter->BtnClose}) {
            const QRect r(b->mapTo(FmParameter, QPoint(0, 0)), b->size());
            EXPECT_TRUE(FmParameter->rect().contains(r)) << b->objectName().toStdString();
        }
        FmParameter->BtnClose->click();
    });
}

// Ctrl+Tab turns the pages from the value grid where the editor opens, and
// from its buttons.
TEST_F(ParamEditor, CtrlTabTurnsThePagesAsSoonAsTheEditorOpens)
{
    Open([&] {
        TzelTabSheet* first = ParamPages->ActivePage();
        ASSERT_NE(first, nullptr);
        // The list type is named because a braced list mixing QWidget* and QPushButton* would not
        // deduce one element type.
        for (QWidget* at :
             std::initializer_list<QWidget*>{FmParameter->focusWidget(), FmParameter->BtnOK, FmParameter->BtnClose}) {
            QTest::keyClick(at, Qt::Key_Tab, Qt::ControlModifier);
            EXPECT_NE(ParamPages->ActivePage(), first);
            // Ctrl+Shift+Tab goes back, leaving each widget on the first page for the next round.
            QTest::keyClick(at, Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
            EXPECT_EQ(ParamPages->ActivePage(), first);
        }
        FmParameter->BtnClose->click();
    });
}

TEST_F(ParamEditor, OKStoresEditedValues)
{
    Open([&] {
        // Exponent form is accepted: "1e-3" is stored as 0.001.
        SetValue(1, "1e-3");
        // An edit still open in its cell counts too.
        int page = 0, row = 0;
        // The last parameter sits on a later page. Its edit is left open in a QLineEdit,
        // uncommitted, and OK must commit it. Model row row-1 is used because of the header
        // offset.
        Locate(ModelDef.numparam, page, row);
        ParamPages->SetActivePage(FmParameter->Page(page));
        Grid(page)->SelectCell(2, row);
        Grid(page)->editItem(Grid(page)->item(row - 1, 2));
        auto* editor = qobject_cast<QLineEdit*>(Grid(page)->indexWidget(Grid(page)->currentIndex()));
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, "12.5");
        QTest::mouseClick(FmParameter->BtnOK, Qt::LeftButton);
    });
    EXPECT_EQ(ParamVars[1].value, 0.001);
    EXPECT_EQ(ParamVars[ModelDef.numparam].value, 12.5);
    EXPECT_EQ(ParamVars[2], stored[2]);
    EXPECT_TRUE(ParamsChanged);
    // Stored values make earlier output stale.
    EXPECT_FALSE(OutputReady);
}

TEST_F(ParamEditor, CancelAndTheCloseBoxDropUnstoredEdits)
{
    // Round 0 cancels with Escape; round 1 uses the close box through close().
    for (int how = 0; how < 2; ++how) {
        Open([&] {
            SetValue(1, "99");
            Grid(0)->SelectCell(2, 1);
            Grid(0)->editItem(Grid(0)->item(0, 2));  // left open, typed into
            QTest::keyClicks(Grid(0)->indexWidget(Grid(0)->currentIndex()), "7");
            if (how == 0)
                QTest::keyClick(FmParameter, Qt::Key_Escape);
            else
                FmParameter->close();
        });
        EXPECT_EQ(ParamVars, stored);
        EXPECT_FALSE(ParamsChanged);
        EXPECT_TRUE(OutputReady);
        // Reopening shows the stored values, not the dropped edit. OK then stores those same
        // values, so ParamVars still equals stored.
        Open([&] {
            EXPECT_EQ(ValueText(1).toStdString(), numforms::General(stored[1].value, 15));
            QTest::mouseClick(FmParameter->BtnOK, Qt::LeftButton);
        });
        EXPECT_EQ(ParamVars, stored);
        // The flags are reset so the next round's checks start clean.
        ParamsChanged = false;
        OutputReady = true;
    }
}

TEST_F(ParamEditor, ABadValueStoresNothingFromAnyButton)
{
    // Parameter 1's valid "7" must not be stored either: one bad cell stores nothing. The decimal
    // comma makes "1,5" unreadable.
    for (QPushButton* button : {FmParameter->BtnOK, FmParameter->BtnUpdateProc, FmParameter->BtnShowAllProcess}) {
        SCOPED_TRACE(button->objectName().toStdString());
        Open([&] {
            SetValue(1, "7");
            SetValue(ModelDef.numparam, "1,5");
            // Update and Show All ask first and read values afterwards, so the confirmation is
            // queued before the error.
            if (button != FmParameter->BtnOK) ExpectConfirmation();
            dialogs->ExpectMessage(MsgKind::Error, "'1,5' is not a valid floating point value");
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_TRUE(FmParameter->isVisible());
            EXPECT_FALSE(DataForm->isVisible());
            int page = 0, row = 0;
            Locate(ModelDef.numparam, page, row);
            // The editor moves to the bad cell: its page, model row row-1, value column.
            EXPECT_EQ(ParamPages->ActivePage(), FmParameter->Page(page));
            EXPECT_EQ(Grid(page)->currentRow(), row - 1);
            EXPECT_EQ(Grid(page)->currentColumn(), 2);
            EXPECT_EQ(ParamVars, stored);
            EXPECT_FALSE(ParamsChanged);
            FmParameter->BtnClose->click();
        });
        EXPECT_EQ(ParamVars, stored);
        EXPECT_FALSE(ParamsChanged);
    }
}

TEST_F(ParamEditor, UpdateAsksOnceKeepsValuesOnCloseAndRefreshesTheProcessTable)
{
    Open([&] {
        SetValue(1, "0.5");
        // Cancelling the question stores nothing, and the button still reads Cancel.
        ExpectConfirmation(MsgResult::Cancel);
        FmParameter->BtnUpdateProc->click();
        EXPECT_EQ(ParamVars, stored);
        EXPECT_EQ(FmParameter->BtnClose->text(), "&Cancel");

        ExpectConfirmation();
        FmParameter->BtnShowAllProcess->click();
        EXPECT_EQ(ParamVars[1].value, 0.5);
        EXPECT_TRUE(ParamsChanged);
        // Once values are stored, Cancel becomes Close, since they stay stored whatever follows.
        EXPECT_EQ(FmParameter->BtnClose->text(), "&Close");
        ASSERT_TRUE(DataForm->isVisible());
        EXPECT_TRUE(ProcessMode);
        // Column 4 of the data table, row numstate+1, is the first process.
        const QString before = DataForm->AdvStringGrid1->Cells(4, ModelDef.numstate + 1);

        // No second question in the same showing; the table follows.
        SetValue(1, "50");
        // The question was answered in this showing, so no confirmation is queued.
        FmParameter->BtnUpdateProc->click();
        EXPECT_EQ(ParamVars[1].value, 50.0);
        const int k = ModelDef.numstate + 1;
        EXPECT_EQ(DataForm->AdvStringGrid1->Cells(4, k).toStdString(), numforms::General(ProcessVars[k].value, 15));
        EXPECT_NE(DataForm->AdvStringGrid1->Cells(4, k), before);  // the first process uses parameter 1
        SetValue(2, "3");  // not stored: Close drops it
        FmParameter->BtnClose->click();
        EXPECT_FALSE(DataForm->isVisible());
    });
    EXPECT_EQ(ParamVars[1].value, 50.0);
    EXPECT_EQ(ParamVars[2], stored[2]);
    // Update stored values without clearing OutputReady; only OK clears it.
    EXPECT_TRUE(OutputReady);  // closed, not OK

    // The next showing asks again and shows the stored values.
    Open([&] {
        EXPECT_EQ(FmParameter->BtnClose->text(), "&Cancel");
        EXPECT_EQ(ValueText(1), "50");
        EXPECT_EQ(ValueText(2).toStdString(), numforms::General(stored[2].value, 15));
        ExpectConfirmation(MsgResult::Cancel);
        FmParameter->BtnUpdateProc->click();
        FmParameter->BtnClose->click();
    });
}

TEST_F(ParamEditor, CalculationTimeFromTheCalculateMenu)
{
    // ExpectInput queues the answer for the input dialog the menu shows.
    dialogs->ExpectInput("3600");
    MainForm->MICalTime->trigger();
    EXPECT_EQ(CalcTime, 3600.0);
    EXPECT_FALSE(OutputReady);
    EXPECT_TRUE(FmDisplayData->NeedsReload());
    ASSERT_FALSE(dialogs->Shown().empty());
    EXPECT_EQ(dialogs->Shown().back().caption, "Steady State Time");
    EXPECT_EQ(dialogs->Shown().back().text,
              "Enter the time from the driver file at which to calculate a steady state.");

    // Cancel and an unreadable answer change nothing.
    OutputReady = true;
    // The mark is cleared so the next check shows whether a failed answer sets it again.
    FmDisplayData->BtnCloseDisplayClick();  // clears the reload mark
    // The false answers the dialog as cancelled.
    dialogs->ExpectInput("", false);
    MainForm->MICalTime->trigger();
    dialogs->ExpectInput("an hour");
    dialogs->ExpectMessage(MsgKind::Error, "'an hour' is not a valid floating point value");
    MainForm->MICalTime->trigger();
    EXPECT_EQ(CalcTime, 3600.0);
    EXPECT_TRUE(OutputReady);
    EXPECT_FALSE(FmDisplayData->NeedsReload());

    // The editor calculates at the new time: the drivers of the line in force then.
    Open([] { FmParameter->BtnClose->click(); });
    drivearray drivers = DriverVars;
    // Drivers are read independently at 3600 and must equal what the editor left in DriverVars.
    OpenDriverFile(drr, ModelDef.numdrive, drivers, false);
    PrevDriverTime = NextDriverTime = 0;
    GetCurrentDrivers(drivers, 3600);
    CloseDriverFile();
    EXPECT_EQ(DriverVars, drivers);
}

}  // namespace
