// The state variable table and the process table.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <QtTest/QTest>

#include "editors/data.h"
#include "editors/params.h"
#include "files/numforms.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "support/guitest.h"

using platform::MsgKind;

namespace {

class StateTable : public testsupport::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        ChooseParam(CopyExample("deza.par"));
        before = StateVars;
        ParamsChanged = false;
        OutputReady = true;
    }

    platform::TStringGrid* grid() const { return DataForm->AdvStringGrid1; }

    // Types into a value cell as the user does, leaving the editor open.
    void TypeInto(int row, const QString& text)
    {
        grid()->SelectCell(4, row);
        grid()->editItem(grid()->item(row - 1, 4));
        auto* editor = qobject_cast<QLineEdit*>(grid()->indexWidget(grid()->currentIndex()));
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, text);
    }

    // Opens the state table from the Edit menu and works it with `act`.
    void Open(std::function<void()> act)
    {
        dialogs->ExpectModal("DataForm", [act](QDialog* d) {
            act();
            return d->result();
        });
        MainForm->MIEditStates->trigger();
    }

    statearray before;
};

TEST_F(StateTable, ShowsTheStatesAndStoresEditsOnOK)
{
    Open([&] {
        EXPECT_EQ(DataForm->windowTitle(), "State Variables");
        EXPECT_FALSE(ProcessMode);
        ASSERT_EQ(grid()->RowCount(), ModelDef.numstate + 1);
        const char* headings[] = {"HoldConstant?",        "Reset?",
                                  "State Symbol",         "State Variable Name",
                                  "State Variable Value", "State Variable Units"};
        for (int c = 0; c < 6; ++c) EXPECT_EQ(grid()->Cells(c, 0), headings[c]);
        EXPECT_TRUE(grid()->horizontalHeader()->font().bold());
        for (int i = 1; i <= ModelDef.numstate; ++i) {
            EXPECT_EQ(grid()->Cells(2, i).toStdString(), StateVars[i].symbol);
            EXPECT_EQ(grid()->Cells(3, i).toStdString(), StateVars[i].name);
            EXPECT_EQ(grid()->Cells(4, i).toStdString(), numforms::General(StateVars[i].value, 15));
            EXPECT_EQ(grid()->Cells(5, i).toStdString(), StateVars[i].units);
            // Only the value column can be selected.
            for (int c = 0; c < 6; ++c)
                EXPECT_EQ(bool(grid()->model()->flags(grid()->model()->index(i - 1, c)) & Qt::ItemIsSelectable),
                          c == 4);
        }
        // Columns widened to their contents, never narrowed; the heading row
        // as tall as row 1.
        EXPECT_EQ(grid()->ColWidth(0), 150);
        int widest = 0;
        for (int i = 1; i <= ModelDef.numstate; ++i)
            widest = std::max(widest, grid()->fontMetrics().horizontalAdvance(grid()->Cells(3, i)));
        EXPECT_GE(grid()->ColWidth(3), std::max(150, widest + 10));
        for (int i = 1; i <= ModelDef.numstate; ++i)  // no name cut
            EXPECT_GE(grid()->ColWidth(3),
                      grid()->itemDelegate()->sizeHint({}, grid()->model()->index(i - 1, 3)).width());
        EXPECT_EQ(grid()->RowHeight(0), grid()->RowHeight(1));
        // The value column, the one the user edits, whole in view as it opens.
        EXPECT_LE(grid()->columnViewportPosition(4) + grid()->ColWidth(4), grid()->viewport()->width());
        EXPECT_TRUE(DataForm->BtnOK->isVisible());
        EXPECT_EQ(DataForm->BtnCancel->text(), "&Cancel");

        TypeInto(1, "1e-3");  // the editor still open when OK is pressed
        DataForm->CheckBox(0, 2)->click();
        DataForm->CheckBox(1, 3)->click();
        QTest::mouseClick(DataForm->BtnOK, Qt::LeftButton);
    });
    EXPECT_EQ(StateVars[1].value, 0.001);
    EXPECT_TRUE(StateVars[2].holdconstant);
    EXPECT_TRUE(StateVars[3].reset);
    EXPECT_EQ(StateVars[4], before[4]);
    EXPECT_TRUE(ParamsChanged);
    EXPECT_FALSE(OutputReady);
    EXPECT_FALSE(MainForm->MIChart->isEnabled());  // the main window refreshed
}

TEST_F(StateTable, CancelUndoesFlagsAndDropsValues)
{
    StateVars[2].holdconstant = true;
    before = StateVars;
    Open([&] {
        EXPECT_TRUE(DataForm->CheckBox(0, 2)->isChecked());
        TypeInto(1, "42");
        DataForm->CheckBox(0, 2)->click();  // untick: in the table at once
        DataForm->CheckBox(1, 5)->click();
        EXPECT_FALSE(StateVars[2].holdconstant);
        EXPECT_TRUE(StateVars[5].reset);
        QTest::keyClick(DataForm, Qt::Key_Escape);
    });
    EXPECT_EQ(StateVars, before);
    EXPECT_FALSE(ParamsChanged);
    EXPECT_TRUE(OutputReady);
}

TEST_F(StateTable, FrameCloseBoxStoresNoValueAndKeepsFlags)
{
    Open([&] {
        TypeInto(1, "42");
        grid()->CommitEdit();
        DataForm->CheckBox(0, 3)->click();
        DataForm->close();
    });
    EXPECT_EQ(StateVars[1].value, before[1].value);
    EXPECT_TRUE(StateVars[3].holdconstant);
    EXPECT_FALSE(ParamsChanged);
}

TEST_F(StateTable, ABadValueStoresNothingAndKeepsTheWindowOpen)
{
    Open([&] {
        grid()->SetCells(4, 1, "5");
        grid()->SetCells(4, 3, "abc");
        DataForm->CheckBox(1, 4)->click();
        dialogs->ExpectMessage(MsgKind::Error, "'abc' is not a valid floating point value");
        QTest::mouseClick(DataForm->BtnOK, Qt::LeftButton);
        EXPECT_TRUE(DataForm->isVisible());
        EXPECT_EQ(grid()->currentRow(), 2);
        EXPECT_EQ(grid()->currentColumn(), 4);
        EXPECT_EQ(StateVars[1].value, before[1].value);
        EXPECT_FALSE(ParamsChanged);
        EXPECT_TRUE(OutputReady);
        // Mended by the user, the same OK stores everything.
        grid()->SetCells(4, 3, " 7 ");
        QTest::mouseClick(DataForm->BtnOK, Qt::LeftButton);
        EXPECT_FALSE(DataForm->isVisible());
    });
    EXPECT_EQ(StateVars[1].value, 5.0);
    EXPECT_EQ(StateVars[3].value, 7.0);
    EXPECT_TRUE(StateVars[4].reset);
    EXPECT_TRUE(ParamsChanged);
}

TEST_F(StateTable, ProcessModeListsEveryProcessReadOnly)
{
    for (int k = 1; k <= ModelDef.numprocess; ++k) ProcessVars[k].value = k * 0.5;
    DataForm->ShowProcess();
    EXPECT_TRUE(DataForm->isVisible());
    EXPECT_FALSE(DataForm->isModal());
    EXPECT_TRUE(ProcessMode);
    EXPECT_EQ(DataForm->windowTitle(), "Process Variables");
    EXPECT_TRUE(grid()->isColumnHidden(0));
    EXPECT_TRUE(grid()->isColumnHidden(1));
    EXPECT_FALSE(DataForm->BtnOK->isVisible());
    EXPECT_EQ(DataForm->BtnCancel->text(), "&Close");
    EXPECT_LE(grid()->columnViewportPosition(4) + grid()->ColWidth(4), grid()->viewport()->width());
    ASSERT_EQ(grid()->RowCount(), ModelDef.numprocess + 1);
    EXPECT_EQ(grid()->Cells(2, 0), "Process Symbol");
    EXPECT_EQ(grid()->Cells(5, 0), "Process Units");
    // The state derivatives first.
    EXPECT_EQ(grid()->Cells(3, 1).toStdString(), ProcessVars[1].name);
    EXPECT_EQ(grid()->Cells(3, ModelDef.numstate + 1).toStdString(), ProcessVars[ModelDef.numstate + 1].name);
    EXPECT_EQ(grid()->Cells(4, 3), "1.5");
    for (int r = 1; r < grid()->RowCount(); ++r)
        for (int c = 2; c < 6; ++c)
            EXPECT_FALSE(grid()->model()->flags(grid()->model()->index(r - 1, c)) & Qt::ItemIsSelectable);
    QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {},
                      grid()->visualRect(grid()->model()->index(2, 4)).center());
    EXPECT_TRUE(grid()->selectedItems().isEmpty());
    // Every row as tall as row 60.
    EXPECT_EQ(grid()->DefaultRowHeight(), grid()->RowHeight(60));

    ProcessVars[3].value = 2e-7;
    DataForm->UpdateProcess();
    EXPECT_EQ(grid()->Cells(4, 3), "2E-7");

    // The state table afterwards has its check boxes and columns back.
    QTest::mouseClick(DataForm->BtnCancel, Qt::LeftButton);
    EXPECT_FALSE(DataForm->isVisible());
    Open([&] {
        EXPECT_FALSE(grid()->isColumnHidden(0));
        ASSERT_NE(DataForm->CheckBox(0, ModelDef.numstate), nullptr);
        EXPECT_TRUE(DataForm->BtnOK->isVisible());
        QTest::mouseClick(DataForm->BtnOK, Qt::LeftButton);
    });
    EXPECT_EQ(StateVars, before);
}

// The process table shown beside the parameter editor becomes that window's
// dialog. The state table opened afterwards from the main window must be the
// main window's again: as the hidden editor's it was not modal (the main
// window took input) and a window manager let the main window cover it.
TEST_F(StateTable, StateTableAfterTheProcessTableIsTheMainWindowsModalDialogAgain)
{
    MainForm->show();
    FmParameter->setWindowModality(Qt::ApplicationModal);
    dialogs->ExpectMessage(MsgKind::Warning, "No Driver File. Process values will not be calculated.");
    FmParameter->show();
    DataForm->ShowProcess();
    ASSERT_EQ(DataForm->parentWidget(), FmParameter);
    FmParameter->hide();
    DataForm->hide();
    Open([&] {
        EXPECT_EQ(DataForm->parentWidget(), MainForm);
        ASSERT_NE(DataForm->windowHandle(), nullptr);
        EXPECT_EQ(DataForm->windowHandle()->transientParent(), MainForm->windowHandle());
        EXPECT_EQ(QGuiApplication::modalWindow(), DataForm->windowHandle());
        QTest::mouseClick(DataForm->BtnCancel, Qt::LeftButton);
    });
    FmParameter->setWindowModality(Qt::NonModal);
}

TEST_F(StateTable, NoStateVariablesShowsOnlyTheHeadings)
{
    ModelDef.numstate = 0;
    Open([&] {
        EXPECT_EQ(grid()->RowCount(), 1);
        EXPECT_EQ(grid()->Cells(3, 0), "State Variable Name");
        QTest::mouseClick(DataForm->BtnOK, Qt::LeftButton);
    });
    EXPECT_TRUE(ParamsChanged);
}

// However small the user makes it, the table keeps OK and Cancel in view.
TEST_F(StateTable, ShrunkTheTableKeepsItsButtons)
{
    Open([&] {
        DataForm->resize(20, 20);
        QApplication::processEvents();
        for (QPushButton* b : {DataForm->BtnOK, DataForm->BtnCancel}) {
            const QRect r(b->mapTo(DataForm, QPoint(0, 0)), b->size());
            EXPECT_TRUE(DataForm->rect().contains(r)) << b->objectName().toStdString();
        }
        DataForm->BtnCancel->click();
    });
}

}  // namespace
