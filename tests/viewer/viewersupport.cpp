/*
 * Test helpers for the output window: one selects list items by exact text, and the others queue
 * the in-window actions as the modal's handler before triggering the main form's Output menu.
 */
#include "viewer/viewersupport.h"

#include <QListWidget>

#include "shell/frontend.h"
#include "viewer/display.h"

namespace testsupport {

void SelectSeries(QListWidget* list, const std::vector<std::string>& names)
{
    // Clearing first leaves only the named items selected.
    list->clearSelection();
    for (const std::string& n : names) {
        const auto items = list->findItems(QString::fromStdString(n), Qt::MatchExactly);
        // A missing name fails and returns at once, leaving the earlier names selected.
        ASSERT_FALSE(items.isEmpty()) << n;
        for (QListWidgetItem* item : items) item->setSelected(true);
    }
}

void ViewerTest::Show(const std::string& file, bool table, const std::function<void()>& act, const char* loadError)
{
    FmDisplayData->OutputFileChanged(file);
    // Expectations must be queued before DisplayOutput, which blocks inside the modal and runs
    // `act` there.
    dialogs->ExpectModal("FmDisplayData", [act](QDialog*) {
        act();
        return int(QDialog::Accepted);
    });
    if (loadError) dialogs->ExpectMessage(platform::MsgKind::Error, loadError);
    MainForm->DisplayOutput(table ? MainForm->MITable : MainForm->MIChart);
}

void ViewerTest::ShowChart(const std::function<void()>& act)
{
    // No file change here, so the window reloads whatever file is current.
    dialogs->ExpectModal("FmDisplayData", [act](QDialog*) {
        act();
        return int(QDialog::Accepted);
    });
    MainForm->DisplayOutput(MainForm->MIChart);
}

}  // namespace testsupport
