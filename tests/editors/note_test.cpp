// The driver editor: what it shows of a driver file, what it saves, and that
// no edit and no file is lost on the way out.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <vector>

#include <QAction>
#include <QPlainTextEdit>
#include <QApplication>
#include <QPushButton>
#include <QtTest/QTest>

#include "editors/note.h"
#include "files/fileio.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "support/guitest.h"

using platform::MsgKind;
using platform::MsgResult;
using testsupport::Pad;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The exact warning the tests expect when the memo holds unsaved edits and the user closes the
// editor or chooses another file. The scripted dialogs match on this text, so any change to the
// editor's wording fails every case that uses it.
const char* const EditsLost =
    "The changes you made to the drivers are about to be lost. Do you want to save the driver file before "
    "proceeding?";

// One data row as the driver reader returns it: the time, then the values of drivers 1 to numdrive
// in order.
struct DriverLine {
    double time;
    std::vector<double> values;
};

// Helpers for the tests below. They open the editor through the main menu, type into its memo,
// build the expected heading text and read driver files back through the same reader routines.
// Each check can then compare what the editor shows or writes with what the reader sees, not only
// with raw bytes.
class DriverEditor : public testsupport::GuiTest {
protected:
    // Opens the editor from the menu; `act` works it and gives its result.
    // `errors`: the error boxes shown while the editor fills itself.
    void Edit(std::function<int()> act, const std::vector<const char*>& errors = {})
    {
        // The expectations are queued before the menu item fires because the editor runs modally.
        // `act` runs inside the modal loop and its return value becomes the dialog's result. Error
        // boxes raised while the memo is filled come before `act` runs, so they must already be
        // expected then.
        dialogs->ExpectModal("FmNote", [act](QDialog*) { return act(); });
        for (const char* e : errors) dialogs->ExpectMessage(MsgKind::Error, e);
        MainForm->MIEditDrv->trigger();
    }
    // The memo separates lines with '\n'. Tests that compare with file text join the result with
    // "\r\n" again.
    static QStringList MemoLines() { return FmNote->MoDrivers->toPlainText().split('\n'); }
    // The user's typing at the end of the memo.
    static void TypeAtEnd(const QString& text)
    {
        // The cursor goes to the end so the typing appends. Each '\n' becomes a real Return key,
        // so "\n5 1 2 3 4 5 6" splits into "" and the row: no characters, then Return, then the
        // row typed on a new last line. Real key events mark the document modified, which is what
        // makes the editor ask before closing.
        FmNote->MoDrivers->moveCursor(QTextCursor::End);
        const QStringList lines = text.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0) QTest::keyClick(FmNote->MoDrivers, Qt::Key_Return);
            QTest::keyClicks(FmNote->MoDrivers, lines[i]);
        }
    }
    // Returns the dialog's result after the click. While the editor stays open this is still
    // QDialog::Rejected, as the cancelled save in the no-file test shows.
    static int Save()
    {
        FmNote->BtnSaveFile->click();
        return FmNote->result();
    }
    // Each text is padded by Pad to 26 characters, the editor's column width, with nothing between
    // columns. The seven columns of a driver row therefore make a 182-character line.
    static std::string Columns(const std::vector<std::string>& texts)
    {
        std::string line;
        for (const std::string& t : texts) line += Pad(t, 26);
        return line;
    }
    // The two heading lines the editor writes: "Time" and the driver names 1..numdrive, then the
    // time unit and the driver units. They are joined by one "\r\n" with no line end after the
    // second line.
    static std::string ModelHeader()
    {
        std::vector<std::string> names = {"Time"}, units = {ModelDef.timeunit};
        for (int i = 1; i <= ModelDef.numdrive; ++i) {
            names.push_back(DriverVars[i].name);
            units.push_back(DriverVars[i].units);
        }
        return Columns(names) + "\r\n" + Columns(units);
    }
    // Opens the file for reading (false, where the writer at 107 passes true) and reads into a
    // local drivearray, not DriverVars. It collects one DriverLine per row until ReadDriverLine
    // returns false, then closes the file so the next open by the editor or a test can succeed.
    static std::vector<DriverLine> ReadBack(const std::string& path)
    {
        std::vector<DriverLine> lines;
        drivearray drivers = DriverVars;
        OpenDriverFile(path, ModelDef.numdrive, drivers, false);
        double t = 0;
        while (ReadDriverLine(t, ModelDef.numdrive, drivers)) {
            lines.push_back({t, {}});
            for (int i = 1; i <= ModelDef.numdrive; ++i) lines.back().values.push_back(drivers[i].value);
        }
        CloseDriverFile();
        return lines;
    }
};

// Compares the doubles exactly: a save must give back the same values as the original, not merely
// close ones.
bool operator==(const DriverLine& a, const DriverLine& b) { return a.time == b.time && a.values == b.values; }

// Rows are written through the program's own writer, with extremes such as 1e100, 1e-300, a
// negative time and 2/3. They are then expected in the memo in their shortest form: 1.5e-3 as
// "0.0015", 1e100 as "1E100" and 2/3 cut to "0.6666666666667".
TEST_F(DriverEditor, AWrittenFileIsShownInWideColumnsWithShortestNumbersAndSavedToTheSameValues)
{
    const std::string path = dir.File("run.drr"), saved = dir.File("saved.drr");
    const std::vector<DriverLine> data = {
        {0, {1.5e-3, 15, 20, 5, 1, 0.6}},
        {-20000, {4e-3, -15, 1e100, 5, 1, 2.0 / 3}},
        {30000.5, {1e-300, 18, 16, 6, 1.2, 0}},
    };
    OpenDriverFile(path, ModelDef.numdrive, DriverVars, true);
    drivearray drivers = DriverVars;
    for (const DriverLine& l : data) {
        // Fills drivers 1 to 6 from each row's six values, matching the six driver columns after
        // Time in the expected memo.
        for (int i = 1; i <= 6; ++i) drivers[i].value = l.values[size_t(i - 1)];
        WriteDriverLine(l.time, ModelDef.numdrive, drivers);
    }
    CloseDriverFile();
    ChooseDriver(path);
    // The baseline is taken through the reader, because the editor rewrites the file in its own
    // column layout and so the bytes are not expected to match.
    const std::vector<DriverLine> original = ReadBack(path);
    // Both flags are set so the test can see that closing with OK after a save clears them
    // (checked at 132).
    RunReady = OutputReady = true;

    Edit([&] {
        EXPECT_EQ(FmNote->windowTitle().toStdString(), "Driver Variables - " + path);
        EXPECT_EQ(MemoLines().join("\r\n").toStdString(),
                  ModelHeader() + "\r\n" +  //
                      Columns({"0", "0.0015", "15", "20", "5", "1", "0.6"}) + "\r\n" +  //
                      Columns({"-20000", "0.004", "-15", "1E100", "5", "1", "0.6666666666667"}) + "\r\n" +
                      Columns({"30000.5", "1E-300", "18", "16", "6", "1.2", "0"}));
        // Filling the memo does not count as an edit, so Close would not ask about saving.
        EXPECT_FALSE(FmNote->MoDrivers->document()->isModified());
        // The save dialog answers with a different name, so the save also makes saved.drr the
        // current driver file.
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(saved));
        return Save();
    });
    EXPECT_EQ(dialogs->Shown().back().file.fileName.toStdString(), path);  // preset with the current file
    EXPECT_EQ(DriverFileName, saved);
    EXPECT_FALSE(NewDriverFile);
    EXPECT_FALSE(RunReady || OutputReady);  // closed with OK
    EXPECT_EQ(MainForm->DriverBox->text().toStdString(), saved);
    const std::string text = ReadFile(saved);
    EXPECT_EQ(text.substr(text.size() - 26), Pad("0", 26));  // no line end after the last line
    EXPECT_EQ(ReadBack(saved), original);
}

// The file brings its own headings, a tab-separated row and an all-zero line followed by one more
// row. The memo is expected to hold two model heading lines and the two rows before the zero line,
// four lines in all. The saved file ends with the row at time 10.
TEST_F(DriverEditor, ForeignHeadingsGiveWayToTheModelsAndDataAfterAZeroLineAreDropped)
{
    const std::string path = dir.File("foreign.drr");
    WriteFile(path,
              "Light Carbon Other\r\nW m-2\r\n"
              "0 1 2 3 4 5 6\r\n"
              "10\t1 1 1 1 1 1\r\n"
              "0 0 0 0 0 0 0\r\n"
              "20 9 9 9 9 9 9\r\n");
    ChooseDriver(path);
    Edit([&] {
        EXPECT_EQ(MemoLines().size(), 4);
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(path));
        return Save();
    });
    EXPECT_EQ(ReadFile(path), ModelHeader() + "\r\n" + Columns({"0", "1", "2", "3", "4", "5", "6"}) + "\r\n" +
                                  Columns({"10", "1", "1", "1", "1", "1", "1"}));
}

// With no driver file chosen, the memo holds only the two heading lines. The typed "x" makes the
// document modified, so the cancelled save can be seen keeping the text. The Backspace removes the
// x again so the final save writes the headings alone.
TEST_F(DriverEditor, WithoutADriverFileSaveAsksForANameAndWritesTheHeadingsAlone)
{
    const std::string path = dir.File("fresh.drr");
    Edit([&] {
        EXPECT_EQ(FmNote->windowTitle(), "Driver Variables - No driver file selected");
        EXPECT_EQ(MemoLines().size(), 2);
        // Cancelling the file dialog goes back to the editor, text and all.
        TypeAtEnd("x");
        dialogs->ExpectFile("DlgSaveDriver", "");
        EXPECT_EQ(Save(), QDialog::Rejected);
        EXPECT_TRUE(FmNote->isVisible());
        EXPECT_TRUE(FmNote->MoDrivers->toPlainText().endsWith("x"));
        EXPECT_FALSE(textio::FileExists(path));
        QTest::keyClick(FmNote->MoDrivers, Qt::Key_Backspace);
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(path));
        return Save();
    });
    // With no current file, the save dialog is preset with an empty name.
    EXPECT_EQ(dialogs->Shown().back().file.fileName, "");
    // The saved file equals the two heading lines with no line end after them, and the reader
    // finds no data rows in it.
    EXPECT_EQ(ReadFile(path), ModelHeader());
    EXPECT_EQ(DriverFileName, path);
    EXPECT_TRUE(ReadBack(path).empty());
}

TEST_F(DriverEditor, ClosingWithEditsAsksWhetherToSaveThem)
{
    const std::string path = dir.File("run.drr");
    ChooseDriver(path);  // created with one line of zeros
    const std::string before = ReadFile(path);
    // How names the three ways out of the editor: the Close button, the Escape key and the
    // window's close box.
    enum How { Button, Escape, CloseBox };
    const struct {
        const char* what;
        bool edit;
        MsgResult answer;  // OK: no question
        How how;
        bool saved;
    } cases[] = {
        {"no edits", false, MsgResult::OK, Button, false},
        {"No", true, MsgResult::No, Button, false},
        {"Yes", true, MsgResult::Yes, Button, true},
        {"Escape, No", true, MsgResult::No, Escape, false},
        {"Escape, Yes", true, MsgResult::Yes, Escape, true},
        {"close box, No", true, MsgResult::No, CloseBox, false},
        {"close box, Yes", true, MsgResult::Yes, CloseBox, true},
    };
    // Each case starts from the same file bytes and with OutputReady set, so a save shows as
    // changed bytes and a cleared flag, and no save shows as neither.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, before);
        OutputReady = true;
        Edit([&] {
            if (c.edit) TypeAtEnd("\n5 1 2 3 4 5 6");
            // The question is expected only when something was typed. In the "no edits" case an
            // unexpected warning would make the scripted dialogs fail the test.
            if (c.answer != MsgResult::OK) dialogs->ExpectMessage(MsgKind::Warning, EditsLost, c.answer);
            if (c.saved) dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(path));
            switch (c.how) {
                case Button: FmNote->BtnClose->click(); break;
                case Escape: QTest::keyClick(FmNote, Qt::Key_Escape); break;
                case CloseBox: FmNote->close(); break;
            }
            // Every row of the table ends with the editor closed, whether or not the edits were
            // saved.
            EXPECT_FALSE(FmNote->isVisible());
            return FmNote->result();
        });
        if (c.saved) {
            EXPECT_EQ(ReadBack(path).size(), 1u);  // the created file's zero line ends its data
            // A file written on the way out is taken up like one from Save File.
            EXPECT_FALSE(OutputReady);
        } else {
            EXPECT_EQ(ReadFile(path), before);
            EXPECT_TRUE(OutputReady);
        }
    }
}

// Cancel in the question keeps the editor open with its edits, whichever way
// the user tried to close it or to choose another file.
TEST_F(DriverEditor, CancelInTheSaveQuestionKeepsTheEditorAndItsEdits)
{
    // A typed row is tried against all four ways of leaving the memo, each answered with Cancel.
    // Each attempt must leave the window open, the text unchanged and the modified flag set. A
    // final No closes without saving.
    const std::string path = dir.File("run.drr");
    ChooseDriver(path);
    const std::string before = ReadFile(path);
    Edit([&] {
        TypeAtEnd("\n5 1 2 3 4 5 6");
        const QString edited = FmNote->MoDrivers->toPlainText();
        const struct {
            const char* what;
            std::function<void()> act;
        } ways[] = {
            {"Close", [] { FmNote->BtnClose->click(); }},
            {"Escape", [] { QTest::keyClick(FmNote, Qt::Key_Escape); }},
            {"close box", [] { FmNote->close(); }},
            {"Choose File", [] { FmNote->BtnChooseFile->click(); }},
        };
        for (const auto& w : ways) {
            SCOPED_TRACE(w.what);
            dialogs->ExpectMessage(MsgKind::Warning, EditsLost, MsgResult::Cancel);
            w.act();
            EXPECT_TRUE(FmNote->isVisible());
            EXPECT_EQ(FmNote->MoDrivers->toPlainText(), edited);
            EXPECT_TRUE(FmNote->MoDrivers->document()->isModified());
        }
        dialogs->ExpectMessage(MsgKind::Warning, EditsLost, MsgResult::No);
        FmNote->BtnClose->click();
        return FmNote->result();
    });
    EXPECT_EQ(ReadFile(path), before);
    // The cancelled Choose File did not switch files: the driver file name is still the one chosen
    // at the start.
    EXPECT_EQ(DriverFileName, path);
}

// A valid header-only file is chosen first. The file is then removed or replaced, so the editor
// meets the fault only when it opens the file to fill the memo. For "missing" the memo keeps just
// the two headings. For "bad number" it keeps the headings and the row at time 0, three lines, and
// the row after the bad one is never read.
TEST_F(DriverEditor, FillingStopsAtAnErrorWithTheLinesReadSoFarAndTheFileClosed)
{
    const std::string path = dir.File("run.drr");
    const struct {
        const char* what;
        const char* content;  // nullptr: the file has gone
        std::vector<const char*> errors;
        int lines;
    } cases[] = {
        {"missing", nullptr, {"Cannot read driver file. File does not exist.", "I/O error 9"}, 2},
        {"bad number", "t\r\nu\r\n0 1 2 3 4 5 6\r\n10 1 x 1 1 1 1\r\n20 1 1 1 1 1 1\r\n", {"Invalid numeric input"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, "t\r\nu\r\n");
        ChooseDriver(path);
        if (c.content)
            WriteFile(path, c.content);
        else
            std::remove(path.c_str());
        Edit(
            [&] {
                EXPECT_EQ(MemoLines().size(), c.lines);
                FmNote->BtnClose->click();  // nothing to ask: the memo is as filled
                return FmNote->result();
            },
            c.errors);
        double t = 0;
        // If the editor had left the driver file open, this read would not throw. The expected
        // EInOutError shows that the failed fill closed the file.
        EXPECT_THROW(ReadDriverLine(t, ModelDef.numdrive, DriverVars), EInOutError) << "driver file left open";
    }
}

// Saving the drivers over the parameter file or the output file, under any
// name, would destroy it: refused like a failed write, the edits kept.
TEST_F(DriverEditor, SavingOverTheParameterOrTheOutputFileIsRefused)
{
    // The parameter file is reached three ways: by its own name and through a symbolic link. The
    // output file is reached through a "./" path. The refusal must therefore depend on which file
    // is meant, not on the spelling of its name.
    const std::string path = dir.File("run.drr"), par = CopyExample("deza.par"), out = dir.File("run.out");
    ChooseFiles(par, path, out);
    const std::string parBytes = ReadFile(par);
    ASSERT_EQ(symlink(par.c_str(), dir.File("params.link").c_str()), 0);
    const char* const isParam = "The driver file to save is the parameter file. Choose another file.";
    const char* const isOutput = "The driver file to save is the output file. Choose another file.";
    const struct {
        std::string target;
        const char* refusal;
    } cases[] = {{par, isParam}, {dir.File("params.link"), isParam}, {dir.File("./run.out"), isOutput}};
    Edit([&] {
        TypeAtEnd("\n100 1 2 3 4 5 6");
        const QString edited = FmNote->MoDrivers->toPlainText();
        // Each refused target leaves the window open, the text as typed and the current driver
        // file name unchanged.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(c.target));
            dialogs->ExpectMessage(MsgKind::Error, c.refusal);
            FmNote->BtnSaveFile->click();
            EXPECT_TRUE(FmNote->isVisible());
            EXPECT_EQ(FmNote->MoDrivers->toPlainText(), edited);
            EXPECT_EQ(DriverFileName, path);
        }
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(path));
        return Save();
    });
    EXPECT_EQ(ReadFile(par), parBytes);
    // The refused save never created the output file, and the parameter file keeps its bytes.
    EXPECT_FALSE(textio::FileExists(out));
    EXPECT_NE(ReadFile(path).find("100 1 2 3 4 5 6"), std::string::npos);
}

TEST_F(DriverEditor, AFailedSaveKeepsTheOldFileTheNameAndTheEditedText)
{
    const std::string path = dir.File("run.drr"), target = dir.File("other.drr");
    ChooseDriver(path);
    const std::string targetBefore = "old\r\ncontents\r\n";
    WriteFile(target, targetBefore);
    const QString typed = "\n100 1 2 3 4 5 6";

    // The OS calls of a clean save, counted.
    long calls = 0;
    Edit([&] {
        TypeAtEnd(typed);
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(target));
        // The seam is armed at LONG_MAX for this first save, which must succeed (the readback at
        // 351 relies on it). Calls() then gives the number of OS calls a complete save makes, and
        // that number bounds the fault loop below.
        textio::faultseam::Arm(LONG_MAX, ENOSPC);
        const int result = Save();
        calls = textio::faultseam::Calls();
        textio::faultseam::Disarm();
        return result;
    });
    ASSERT_GT(calls, 0);
    const std::string good = ReadFile(target);
    EXPECT_EQ(ReadBack(target).size(), 1u);

    // The successful save made the target current, so the name is set back to path. The loop
    // checks that no failed save switches it.
    DriverFileName = path;
    // The directory's entry count before the failing saves, to catch a temporary file left behind
    // by a save that stopped partway.
    const size_t files = testsupport::ListDir(dir.Path()).size();
    Edit([&] {
        TypeAtEnd(typed);
        const QString edited = FmNote->MoDrivers->toPlainText();
        // Each pass makes the nth OS call of the save fail: odd n with ENOSPC, which must read
        // "Disk full", and even n with EIO. For example, n = 1 fails the first call with a full
        // disk. The target is restored first so each failure is checked against the same old
        // contents.
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            WriteFile(target, targetBefore);
            const bool diskFull = n % 2 == 1;
            dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(target));
            dialogs->ExpectMessage(MsgKind::Error, diskFull ? "Disk full" : "I/O error 5");
            textio::faultseam::Arm(n, diskFull ? ENOSPC : EIO);
            FmNote->BtnSaveFile->click();
            textio::faultseam::Disarm();
            EXPECT_EQ(ReadFile(target), targetBefore);
            EXPECT_EQ(testsupport::ListDir(dir.Path()).size(), files) << "a temporary file was left behind";
            EXPECT_TRUE(FmNote->isVisible());
            EXPECT_EQ(FmNote->MoDrivers->toPlainText(), edited);
            EXPECT_EQ(DriverFileName, path);
        }
        // Saving on the way out fails the same way and keeps the window open.
        dialogs->ExpectMessage(MsgKind::Warning, EditsLost, MsgResult::Yes);
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(target));
        dialogs->ExpectMessage(MsgKind::Error, "Disk full");
        textio::faultseam::Arm(1, ENOSPC);
        FmNote->BtnClose->click();
        textio::faultseam::Disarm();
        EXPECT_TRUE(FmNote->isVisible());
        EXPECT_EQ(ReadFile(target), targetBefore);
        // The edits are still there to save once the disk has room.
        dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(target));
        return Save();
    });
    // The final save after all the failures gives the same bytes as the clean save counted at the
    // start.
    EXPECT_EQ(ReadFile(target), good);
    EXPECT_EQ(DriverFileName, target);
}

TEST_F(DriverEditor, ChoosingAnotherFileFromTheEditorShowsItAndAsksAboutEdits)
{
    const std::string first = dir.File("first.drr"), second = dir.File("second.drr");
    WriteFile(second, "a\r\nb\r\n0 1 1 1 1 1 1\r\n5 2 2 2 2 2 2\r\n");
    // Both answers are run from a freshly created first file. The edits are saved to it only with
    // Yes, and in both cases the editor ends up showing second.drr.
    for (const MsgResult answer : {MsgResult::No, MsgResult::Yes}) {
        SCOPED_TRACE(answer == MsgResult::Yes ? "Yes" : "No");
        std::remove(first.c_str());
        ChooseDriver(first);
        const std::string firstBefore = ReadFile(first);
        Edit([&] {
            TypeAtEnd("\n7 7 7 7 7 7 7");
            dialogs->ExpectMessage(MsgKind::Warning, EditsLost, answer);
            // Yes saves the edits where they came from, and the window stays for the choice.
            if (answer == MsgResult::Yes) dialogs->ExpectFile("DlgSaveDriver", QString::fromStdString(first));
            dialogs->ExpectFile("DlgOpenDriver", QString::fromStdString(second));
            FmNote->BtnChooseFile->click();
            EXPECT_TRUE(FmNote->isVisible());
            EXPECT_EQ(FmNote->windowTitle().toStdString(), "Driver Variables - " + second);
            // The second file's own two lines are shown as headings, followed by its two rows,
            // four lines in all. The memo is reloaded unmodified, so the Close that follows asks
            // nothing.
            EXPECT_EQ(MemoLines().size(), 4);
            EXPECT_FALSE(FmNote->MoDrivers->document()->isModified());
            FmNote->BtnClose->click();
            return FmNote->result();
        });
        EXPECT_EQ(DriverFileName, second);
        if (answer == MsgResult::Yes)
            EXPECT_EQ(ReadBack(first).size(), 1u);
        else
            EXPECT_EQ(ReadFile(first), firstBefore);
    }
}

TEST_F(DriverEditor, TheKeyboardGoesFromTheMemoToTheButtons)
{
    Edit([&] {
        std::vector<QString> order;
        QWidget* w = FmNote->MoDrivers;
        // Walks the focus chain from the memo all the way round the window. It keeps only widgets
        // that take focus from Tab, so labels and other widgets that Tab skips do not appear in
        // the order.
        do {
            if (w->focusPolicy() & Qt::TabFocus) order.push_back(w->objectName());
            w = w->nextInFocusChain();
        } while (w != FmNote->MoDrivers);
        EXPECT_EQ(order, (std::vector<QString>{"MoDrivers", "BtnChooseFile", "BtnSaveFile", "BtnClose"}));
        // Tab must move focus instead of inserting a tab character. The lines must not wrap, so
        // each 26-character-wide column stays on its row. A fixed-pitch font keeps the columns
        // aligned.
        EXPECT_TRUE(FmNote->MoDrivers->tabChangesFocus());
        EXPECT_EQ(FmNote->MoDrivers->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_TRUE(QFontInfo(FmNote->MoDrivers->font()).fixedPitch());
        return int(QDialog::Rejected);
    });
}

// However small the user makes it, the driver editor keeps its buttons in
// view.
TEST_F(DriverEditor, ShrunkTheEditorKeepsItsButtons)
{
    Edit([&] {
        // The size is far below anything usable. Processing events lets the layout react before
        // each button's rectangle, mapped into the dialog's coordinates, is checked to lie inside
        // the dialog.
        FmNote->resize(20, 20);
        QApplication::processEvents();
        for (QPushButton* b : {FmNote->BtnChooseFile, FmNote->BtnSaveFile, FmNote->BtnClose}) {
            const QRect r(b->mapTo(FmNote, QPoint(0, 0)), b->size());
            EXPECT_TRUE(FmNote->rect().contains(r)) << b->objectName().toStdString();
        }
        return int(QDialog::Rejected);
    });
}

}  // namespace
